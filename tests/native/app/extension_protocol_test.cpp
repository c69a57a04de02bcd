// The messages between the program and its web-process extension: calls read
// back exactly as sent, anything else from the (less trusted) web process
// refused, body files read with their limit, and where the program looks for
// the extension.
#include "app/extension_protocol.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

using namespace quillo::shell::extension;

namespace {

// Takes the floating reference, as a message does.
GVariant* owned(GVariant* v) { return g_variant_ref_sink(v); }

GUnixFDList* filesWith(int fd) {
  GUnixFDList* list = g_unix_fd_list_new();
  g_unix_fd_list_append(list, fd, nullptr);
  close(fd);
  return list;
}

}  // namespace

TEST(ExtensionCall, ReadsBackWhatWasSent) {
  const std::vector<std::uint8_t> body = {0, 1, 2, 255, 0};
  struct Case {
    bool raw;
    std::string text;
    std::vector<std::uint8_t> body;
  } cases[] = {
      {false, R"({"id":3})", {}},
      {true, R"({"x-rtc-peer":"7"})", body},
      {true, "{}", {}},
  };
  for (const auto& c : cases) {
    GVariant* v = owned(callParameters("tok", "rtc_send", c.raw, c.text, c.body.data(), c.body.size()));
    auto call = readCall(v);
    g_variant_unref(v);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->token, "tok");
    EXPECT_EQ(call->command, "rtc_send");
    EXPECT_EQ(call->raw, c.raw);
    EXPECT_EQ(call->text, c.text);
    EXPECT_EQ(call->body, c.body);
  }
}

TEST(ExtensionCall, RefusesParametersOfAnyOtherForm) {
  const char* bad[] = {"('tok', 'c', false, '{}', @ay [])",            // the old form, without the file index
                       "('tok', 'c', 'no', '{}', @ay [], handle -1)",  // a text where the flag belongs
                       "('tok', 'c')", "'tok'"};
  for (const char* text : bad) {
    GVariant* v = owned(g_variant_parse(nullptr, text, nullptr, nullptr, nullptr));
    ASSERT_NE(v, nullptr) << text;
    EXPECT_FALSE(readCall(v)) << text;
    g_variant_unref(v);
  }
  EXPECT_FALSE(readCall(nullptr));
  // Texts that are not UTF-8 (a serialised variant from another process is
  // not checked by GLib until read).
  GVariant* good = owned(callParameters("tok", "cmd", false, "{}", nullptr, 0));
  std::vector<char> bytes(g_variant_get_size(good));
  g_variant_store(good, bytes.data());
  g_variant_unref(good);
  auto at = std::string(bytes.begin(), bytes.end()).find("cmd");
  ASSERT_NE(at, std::string::npos);
  bytes[at] = static_cast<char>(0xff);
  GVariant* forged =
      owned(g_variant_new_from_data(G_VARIANT_TYPE("(ssbsayh)"), bytes.data(), bytes.size(), FALSE, nullptr, nullptr));
  auto call = readCall(forged);
  // GLib hands out an invalid text as an empty one (which the program refuses
  // as a malformed call), or the check here refuses the call; the bad byte
  // never comes through as part of a command.
  EXPECT_TRUE(!call || call->command.empty());
  g_variant_unref(forged);
}

TEST(ExtensionCall, BodyInASealedFile) {
  std::vector<std::uint8_t> body(kBodyFileFrom + 3);
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 7);
  const int fd = sealedMemoryFile(body.data(), body.size());
  ASSERT_GE(fd, 0);
  // Sealed: neither writable nor able to change size.
  EXPECT_LT(write(fd, "x", 1), 0);
  EXPECT_NE(ftruncate(fd, 1), 0);
  GUnixFDList* files = filesWith(fd);
  GVariant* v = owned(callParameters("tok", "rtc_send", true, "{}", nullptr, 0, 0));
  auto call = readCall(v, files);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->body, body);
  // The file index must name a file of the message, and a body file comes
  // alone (never beside bytes inside the message).
  EXPECT_FALSE(readCall(v, nullptr));
  GVariant* past = owned(callParameters("tok", "rtc_send", true, "{}", nullptr, 0, 1));
  EXPECT_FALSE(readCall(past, files));
  const std::uint8_t inside[] = {1};
  GVariant* both = owned(callParameters("tok", "rtc_send", true, "{}", inside, 1, 0));
  EXPECT_FALSE(readCall(both, files));
  for (GVariant* x : {v, past, both}) g_variant_unref(x);
  g_object_unref(files);
}

TEST(ExtensionCall, BodyFileLargerThanTheLimitIsRefused) {
  const int fd = memfd_create("big", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kMaxBodyFile) + 1), 0);  // sparse: nothing is written
  GUnixFDList* files = filesWith(fd);
  GVariant* v = owned(callParameters("tok", "rtc_send", true, "{}", nullptr, 0, 0));
  EXPECT_FALSE(readCall(v, files));
  g_variant_unref(v);
  g_object_unref(files);
}

TEST(ExtensionReply, TextsAreValidUtf8) {
  struct Case {
    std::string in, out;
  } cases[] = {{"no such connection", "no such connection"},
               {std::string("a\0b", 3), "a"},
               {"caf\xc3\xa9", "caf\xc3\xa9"},
               {"bad \xff", "bad \xef\xbf\xbd"}};
  for (const auto& c : cases) {
    GVariant* v = owned(textReply(c.in));
    const char* text = nullptr;
    g_variant_get(v, "(&s)", &text);
    EXPECT_EQ(std::string(text), c.out);
    g_variant_unref(v);
  }
}

TEST(ExtensionReply, BytesWithoutACopy) {
  static const char data[] = "abc";
  GBytes* bytes = g_bytes_new_static(data, 3);
  GVariant* v = owned(bytesReply(bytes));
  EXPECT_TRUE(g_variant_is_of_type(v, G_VARIANT_TYPE_BYTESTRING));
  gsize size = 0;
  EXPECT_EQ(g_variant_get_fixed_array(v, &size, 1), static_cast<const void*>(data));
  EXPECT_EQ(size, 3u);
  g_variant_unref(v);
}

TEST(ExtensionModule, FolderBesideTheExecutablesPrefix) {
  EXPECT_EQ(moduleDirectory("/usr/bin/quillo"), "/usr/lib/quillo/web-extensions");
  EXPECT_EQ(moduleDirectory("/home/a/.local/share/quillo/bin/quillo"),
            "/home/a/.local/share/quillo/lib/quillo/web-extensions");
  // This test program runs from the build tree's bin/ (with the extension
  // built beside it under lib/), like the program itself.
  const auto found = installedModuleDirectory();
  if (found) {
    EXPECT_TRUE(found->is_absolute());
    EXPECT_EQ(found->filename(), "web-extensions");
  }
}
