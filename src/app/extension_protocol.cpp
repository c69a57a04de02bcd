#include "app/extension_protocol.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace quillo::shell::extension {

namespace {
constexpr const char* kCallType = "(ssbsayh)";

// The whole of a memory file another process sent, read into memory; nullopt
// when it cannot be read or is larger than `limit`. Read, never mapped: the
// sender cannot pull pages away under a reader of a mapping.
std::optional<std::vector<std::uint8_t>> readFile(int fd, std::size_t limit) {
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
      static_cast<std::uint64_t>(info.st_size) > limit) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> out(static_cast<std::size_t>(info.st_size));
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  return out;
}
}  // namespace

GVariant* callParameters(std::string_view token, std::string_view command, bool raw, std::string_view text,
                         const void* body, std::size_t size, int file) {
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, size ? body : "", size, 1);
  // Texts are the caller's, checked to be UTF-8 without NUL (readCall refuses others).
  const std::string t(token), c(command), x(text);
  return g_variant_new("(ssbs@ayh)", t.c_str(), c.c_str(), raw ? TRUE : FALSE, x.c_str(), bytes,
                       static_cast<gint32>(file < 0 ? -1 : file));
}

std::optional<Call> readCall(GVariant* parameters, GUnixFDList* files) {
  if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(kCallType))) return std::nullopt;
  // A serialised variant from another process may be in non-normal form;
  // g_variant_get_* then hand out defaults, never read out of bounds.
  Call call;
  GVariant* token = g_variant_get_child_value(parameters, 0);
  GVariant* command = g_variant_get_child_value(parameters, 1);
  GVariant* raw = g_variant_get_child_value(parameters, 2);
  GVariant* text = g_variant_get_child_value(parameters, 3);
  GVariant* body = g_variant_get_child_value(parameters, 4);
  GVariant* file = g_variant_get_child_value(parameters, 5);
  const gint32 fileIndex = g_variant_get_handle(file);
  g_variant_unref(file);
  call.token = g_variant_get_string(token, nullptr);
  call.command = g_variant_get_string(command, nullptr);
  call.raw = g_variant_get_boolean(raw);
  call.text = g_variant_get_string(text, nullptr);
  gsize size = 0;
  const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(body, &size, 1));
  if (size) call.body.assign(data, data + size);
  for (GVariant* v : {token, command, raw, text, body}) g_variant_unref(v);
  for (const std::string* s : {&call.token, &call.command, &call.text}) {
    if (!g_utf8_validate(s->data(), static_cast<gssize>(s->size()), nullptr)) return std::nullopt;
  }
  if (fileIndex >= 0) {
    if (!call.body.empty() || !files || fileIndex >= g_unix_fd_list_get_length(files)) return std::nullopt;
    const int fd = g_unix_fd_list_get(files, fileIndex, nullptr);
    if (fd < 0) return std::nullopt;
    auto body = readFile(fd, kMaxBodyFile);
    close(fd);
    if (!body) return std::nullopt;
    call.body = std::move(*body);
  }
  return call;
}

GVariant* textReply(std::string_view text) {
  // A GVariant text is UTF-8 without NUL characters.
  std::string t(text.substr(0, text.find('\0')));
  gchar* valid = g_utf8_make_valid(t.data(), static_cast<gssize>(t.size()));
  GVariant* v = g_variant_new("(s)", valid);
  g_free(valid);
  return v;
}

GVariant* bytesReply(GBytes* bytes) { return g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes, TRUE); }

int sealedMemoryFile(const void* data, std::size_t size) {
  const int fd = memfd_create("quillo-answer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  // write(), not a mapping: the kernel fills the file's pages without a page
  // fault per page in this process.
  const auto* p = static_cast<const char*>(data);
  std::size_t left = size;
  while (left > 0) {
    const ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int saved = n < 0 ? errno : EIO;
      close(fd);
      errno = saved;
      return -1;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

std::filesystem::path moduleDirectory(const std::filesystem::path& executable) {
  return executable.parent_path().parent_path() / std::string(kModuleDir);
}

std::optional<std::filesystem::path> installedModuleDirectory() {
  std::error_code error;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || !executable.is_absolute()) return std::nullopt;
  auto directory = moduleDirectory(executable);
  if (!std::filesystem::is_directory(directory, error)) return std::nullopt;
  return directory;
}

}  // namespace quillo::shell::extension
