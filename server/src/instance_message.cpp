#include "instance_message.h"

namespace quillo::server {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// As a JSON library writes a string's content: quotes, backslashes and
// control characters escaped, everything else (UTF-8 included) as it is.
void appendEscaped(std::string& out, std::string_view text) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, start, i - start);
    start = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(text, start, std::string_view::npos);
}

bool take(std::string_view& in, std::string_view word) {
  if (in.substr(0, word.size()) != word) return false;
  in.remove_prefix(word.size());
  return true;
}

// A JSON string's content up to its closing quote (consumed). Only the short
// escapes are read here; a \u escape sends the message to the full parser.
std::optional<std::string> takeString(std::string_view& in) {
  std::string out;
  out.reserve(in.size());
  std::size_t start = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '"') {
      out.append(in, start, i - start);
      in.remove_prefix(i + 1);
      return out;
    }
    if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
    if (c != '\\') continue;
    out.append(in, start, i - start);
    if (++i == in.size()) return std::nullopt;
    switch (in[i]) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      default:
        return std::nullopt;
    }
    start = i + 1;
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
