#include "instance_message.h"

#include <array>

namespace quillo::server {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// How many bytes each byte takes in a JSON string: 1 as it is, 2 for the
// short escapes, 6 for \u00XX.
constexpr auto kEscapedSize = [] {
  std::array<unsigned char, 256> sizes{};
  for (int c = 0; c < 256; ++c) sizes[c] = c < 0x20 ? 6 : 1;
  for (const unsigned char c : {'"', '\\', '\b', '\f', '\n', '\r', '\t'}) sizes[c] = 2;
  return sizes;
}();

// As a JSON library writes a string's content: quotes, backslashes and
// control characters escaped, everything else (UTF-8 included) as it is.
// Sized first, then written in place: a signal's text has many quotes.
void appendEscaped(std::string& out, std::string_view text) {
  std::size_t size = 0;
  for (const char c : text) size += kEscapedSize[static_cast<unsigned char>(c)];
  if (size == text.size()) {
    out.append(text);
    return;
  }
  const std::size_t at = out.size();
  out.resize(at + size);
  char* to = out.data() + at;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (kEscapedSize[c] == 1) {
      *to++ = ch;
      continue;
    }
    *to++ = '\\';
    switch (c) {
      case '"':
      case '\\':
        *to++ = ch;
        break;
      case '\b':
        *to++ = 'b';
        break;
      case '\f':
        *to++ = 'f';
        break;
      case '\n':
        *to++ = 'n';
        break;
      case '\r':
        *to++ = 'r';
        break;
      case '\t':
        *to++ = 't';
        break;
      default:
        *to++ = 'u';
        *to++ = '0';
        *to++ = '0';
        *to++ = kHex[c >> 4];
        *to++ = kHex[c & 15];
    }
  }
}

bool take(std::string_view& in, std::string_view word) {
  if (in.substr(0, word.size()) != word) return false;
  in.remove_prefix(word.size());
  return true;
}

// A JSON string's content up to its closing quote (consumed). Only the short
// escapes are read here; a \u escape sends the message to the full parser.
// Written in place: the content is never longer than its text.
std::optional<std::string> takeString(std::string_view& in) {
  std::string out(in.size(), '\0');
  char* to = out.data();
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '"') {
      out.resize(static_cast<std::size_t>(to - out.data()));
      in.remove_prefix(i + 1);
      return out;
    }
    if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
    if (c != '\\') {
      *to++ = c;
      continue;
    }
    if (++i == in.size()) return std::nullopt;
    switch (in[i]) {
      case '"':
      case '\\':
      case '/':
        *to++ = in[i];
        break;
      case 'b':
        *to++ = '\b';
        break;
      case 'f':
        *to++ = '\f';
        break;
      case 'n':
        *to++ = '\n';
        break;
      case 'r':
        *to++ = '\r';
        break;
      case 't':
        *to++ = '\t';
        break;
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string writeInstanceFrame(bool end, std::string_view room, bool creatorSide, const std::string* frame) {
  std::string out;
  out.reserve(40 + room.size() + (frame ? frame->size() + frame->size() / 4 : 0));
  out += end ? R"({"t":"end","r":")" : R"({"t":"frame","r":")";
  appendEscaped(out, room);
  out += creatorSide ? R"(","to":"c")" : R"(","to":"j")";
  if (frame) {
    out += R"(,"f":")";
    appendEscaped(out, *frame);
    out += '"';
  }
  out += '}';
  return out;
}

std::optional<InstanceFrame> readInstanceFrame(std::string_view in) {
  InstanceFrame m;
  if (take(in, R"({"t":"frame","r":")")) {
    m.end = false;
  } else if (take(in, R"({"t":"end","r":")")) {
    m.end = true;
  } else {
    return std::nullopt;
  }
  auto room = takeString(in);
  if (!room) return std::nullopt;
  m.room = std::move(*room);
  if (take(in, R"(,"to":"c")")) {
    m.creatorSide = true;
  } else if (!take(in, R"(,"to":"j")")) {
    return std::nullopt;
  }
  if (take(in, R"(,"f":")")) {
    m.frame = takeString(in);
    if (!m.frame) return std::nullopt;
  }
  if (in != "}") return std::nullopt;
  return m;
}

}  // namespace quillo::server
