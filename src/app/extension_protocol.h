// The messages between the program and its web-process extension (the module
// WebKit loads into the page's process, page_extension.cpp), and where the
// program looks for that module. GLib only: used by both processes and tested
// on its own.
//
// The page's bridge script hands each command call to a function the
// extension installed in the top frame's main script world; the extension
// sends it to the program as one user message and gives the answer back to
// the page: JSON as text, raw bytes as an ArrayBuffer over the message's own
// memory (no base64, no scheme request). The web process is less trusted than
// the program: the program checks every call from it exactly as it checks a
// call through the message handler (caller token, window, origin, access list).
#pragma once

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <glib.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillo::shell::extension {

// Name of the one message the extension sends to the program.
inline constexpr std::string_view kCallMessage = "quillo-call";
// Names of the program's replies: "ok" (a JSON text), "err" (an error text),
// "bytes" (a raw-bytes answer).
inline constexpr std::string_view kReplyOk = "ok";
inline constexpr std::string_view kReplyError = "err";
inline constexpr std::string_view kReplyBytes = "bytes";
// A larger raw-bytes answer travels in a sealed memory file instead: the
// reply's parameters "(th)" name its size and its index in the message's file
// list, and the extension maps it as the ArrayBuffer's memory. (Inside the
// message, bytes are copied into fresh memory three times on their way; page
// faults in fresh memory are what such copies cost most.)
inline constexpr std::string_view kReplyBytesFile = "bytes-file";
inline constexpr std::size_t kBytesFileFrom = 64 * 1024;
// The page global through which the extension hands its function to the
// bridge script, which takes it and deletes the global before any page script runs.
inline constexpr std::string_view kPageGlobal = "__QUILLO_EXTENSION__";
// The module's folder below the installation prefix (bin/quillo's parent).
inline constexpr std::string_view kModuleDir = "lib/quillo/web-extensions";

// One command call as the extension forwards it.
struct Call {
  std::string token;               // the caller token the bridge script holds
  std::string command;             // the command's name
  bool raw = false;                // a raw-body call: `text` holds its headers as a JSON object
  std::string text;                // JSON: the argument object; raw: the headers
  std::vector<std::uint8_t> body;  // raw calls: the body
};

// A raw body of this size or more travels in a sealed memory file (see
// kReplyBytesFile) instead of inside the message.
inline constexpr std::size_t kBodyFileFrom = 64 * 1024;
// The largest body a call may bring in a file.
inline constexpr std::size_t kMaxBodyFile = 64u << 20;

// The call's parameters (a floating GVariant of type "(ssbsayh)"): the body
// inside, or, with `file` >= 0, the index of the memory file holding it in
// the message's file list (and `body` empty).
GVariant* callParameters(std::string_view token, std::string_view command, bool raw, std::string_view text,
                         const void* body, std::size_t size, int file = -1);
// The call read back from a message's parameters and file list; nullopt when
// they are not of that type, the texts are not UTF-8, or a body file is
// missing, unreadable or larger than kMaxBodyFile.
std::optional<Call> readCall(GVariant* parameters, GUnixFDList* files = nullptr);

// Reply parameters: "(s)" for "ok" and "err" (the text made valid UTF-8, cut
// at a NUL); "ay" (wrapping `bytes` without a
// copy, taking the reference) for "bytes".
GVariant* textReply(std::string_view text);
GVariant* bytesReply(GBytes* bytes);

// A sealed memory file (size fixed, not writable) holding `size` bytes;
// -1 with errno set when it cannot be made.
int sealedMemoryFile(const void* data, std::size_t size);

// Where the program looks for its extension: <prefix>/lib/quillo/web-extensions,
// where the executable is <prefix>/bin/<name>. Only ever derived from the
// executable's own path (/proc/self/exe), never from the environment or the
// current folder.
std::filesystem::path moduleDirectory(const std::filesystem::path& executable);
// moduleDirectory() of the running executable; nullopt when /proc/self/exe
// cannot be read or the folder does not exist.
std::optional<std::filesystem::path> installedModuleDirectory();

}  // namespace quillo::shell::extension
