/*
 * Decides what a client's message is without building a JSON tree. readClientMessage makes one raw
 * pass over the text, tracking bracket depth and the text spans of the top-level "type" and
 * "signal" values. It then has JsonCheck validate the whole text and returns views into the
 * original text. JsonCheck is a recursive-descent validator that builds nothing and follows the
 * acceptance rules the header describes. endOfString is shared by both, so that quotes, brackets
 * and commas inside strings never count as structure. Callers must keep the text alive while they
 * use the returned views.
 */
#include "client_message.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace quillo::server {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the string literal starting at `at` (one past its closing
// quote); `escaped` tells whether it holds a backslash.
std::size_t endOfString(std::string_view text, std::size_t at, bool& escaped) {
  // For an unterminated literal the returned end is text.size(), so a caller's `i = end - 1` still
  // ends its loop.
  escaped = false;
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      escaped = true;
      // Steps over the escaped character, so a backslash-quote does not end the literal.
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

// A recursive descent over the text; depth is bounded by the caller's limit.
class JsonCheck {
 public:
  explicit JsonCheck(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()) {}

  bool whole() {
    // A byte order mark may open the text, as the library allows.
    if (end_ - p_ >= 3 && p_[0] == 0xef && p_[1] == 0xbb && p_[2] == 0xbf) p_ += 3;
    if (!value(0)) return false;
    space();
    // The library reads a NUL byte as the end of the text.
    return p_ == end_ || *p_ == 0;
  }

 private:
  // The validator's own nesting limit. readClientMessage refuses anything deeper than
  // kMaxMessageNesting before it gets here; this limit bounds the recursion of isJson on its own.
  static constexpr int kDeepest = 64;

  void space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0) return false;
    p_ += w.size();
    return true;
  }

  bool value(int depth) {
    space();
    // Empty text, or text that ends right after a comma or colon, fails here.
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        // Depth grows only on entering an object or array, and each of them checks it against
        // kDeepest before reading on.
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"':
        return string();
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        // Anything else must be a number; number() rejects stray characters, including a closing
        // bracket left after a trailing comma.
        return number();
    }
  }

  bool object(int depth) {
    if (depth > kDeepest) return false;
    ++p_;
    space();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      space();
      // Keys must be strings. After a comma, a closing brace fails here, so trailing commas in
      // objects are refused.
      if (p_ == end_ || *p_ != '"' || !string()) return false;
      space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      if (!value(depth)) return false;
      space();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
    }
  }

  bool array(int depth) {
    if (depth > kDeepest) return false;
    ++p_;
    space();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      // After a comma, value() runs again, so "[1,]" fails when the number reader meets the ']'.
      if (!value(depth)) return false;
      space();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
    }
  }

  // Four hexadecimal digits of a \u escape.
  bool hex4(unsigned& out) {
    // Four bytes must remain before any are read; out builds the code unit digit by digit, e.g.
    // "00e9" gives 0xe9.
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const unsigned char c = *p_++;
      unsigned d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return false;
      }
      out = out * 16 + d;
    }
    return true;
  }

  // Accepts one continuation byte in [lo, hi]. The defaults are the full 0x80–0xbf range; the
  // narrower bounds passed below keep out overlong forms, surrogate code points and values above
  // U+10FFFF, as UTF-8 defines.
  bool continuation(unsigned char lo = 0x80, unsigned char hi = 0xbf) {
    if (p_ == end_ || *p_ < lo || *p_ > hi) return false;
    ++p_;
    return true;
  }

  // A string: no control characters, only JSON's escapes (a high surrogate
  // followed by a low one), and well-formed UTF-8.
  bool string() {
    ++p_;
    while (p_ < end_) {
      const unsigned char c = *p_++;
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c == '\\') {
        if (p_ == end_) return false;
        const unsigned char e = *p_++;
        if (e == 'u') {
          unsigned u = 0;
          if (!hex4(u)) return false;
          if (u >= 0xdc00 && u <= 0xdfff) return false;
          if (u >= 0xd800 && u <= 0xdbff) {
            if (!word("\\u") || !hex4(u) || u < 0xdc00 || u > 0xdfff) return false;
          }
        } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
          return false;
        }
        continue;
      }
      if (c < 0x80) continue;
      bool ok = false;
      // Lead bytes 0x80–0xc1 and 0xf5–0xff match no branch, so ok stays false and the string is
      // refused.
      if (c >= 0xc2 && c <= 0xdf) {
        ok = continuation();
      } else if (c == 0xe0) {
        ok = continuation(0xa0) && continuation();
      } else if ((c >= 0xe1 && c <= 0xec) || c == 0xee || c == 0xef) {
        ok = continuation() && continuation();
      } else if (c == 0xed) {
        ok = continuation(0x80, 0x9f) && continuation();
      } else if (c == 0xf0) {
        ok = continuation(0x90) && continuation() && continuation();
      } else if (c >= 0xf1 && c <= 0xf3) {
        ok = continuation() && continuation() && continuation();
      } else if (c == 0xf4) {
        ok = continuation(0x80, 0x8f) && continuation() && continuation();
      }
      if (!ok) return false;
    }
    // Reaching the end of the text without a closing quote fails.
    return false;
  }

  static bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

  // A number in JSON's grammar whose value is finite as a double (the
  // library refuses one that overflows, such as 1e400).
  bool number() {
    const unsigned char* start = p_;
    // Follows JSON's grammar: no leading plus, and a single leading zero takes no further digits
    // (a digit after it is left for the caller to reject). A digit must follow both '.' and the
    // exponent marker.
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (digit(*p_)) {
      while (p_ < end_ && digit(*p_)) ++p_;
    } else {
      return false;
    }
    bool plain = true;
    if (p_ < end_ && *p_ == '.') {
      plain = false;
      ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      plain = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    const auto length = static_cast<std::size_t>(p_ - start);
    // Short integers are finite; anything else is read as a double.
    if (plain && length <= 18) return true;
    const std::string text(reinterpret_cast<const char*>(start), length);
    return std::isfinite(std::strtod(text.c_str(), nullptr));
  }

  const unsigned char* p_;
  const unsigned char* end_;
};

}  // namespace

bool isJson(std::string_view text) { return JsonCheck(text).whole(); }

ClientMessage readClientMessage(std::string_view text) {
  ClientMessage out;
  // One pass over the text for its depth and the spans of the top-level
  // members. It trusts the text to be JSON, which the library checks after.
  std::size_t depth = 0;
  std::size_t deepest = 0;
  int typeCount = 0;
  int signalCount = 0;
  bool unclear = false;
  bool topLevelObject = false;
  std::string_view typeValue;
  std::string_view signalValue;
  std::string_view key;  // the top-level key whose value comes next
  std::size_t valueStart = std::string_view::npos;
  // expectKey says the next string at depth 1 is a key. The opening brace sets it, and so does
  // each top-level comma.
  bool expectKey = false;

  // Closes the pending top-level value at `end` (the caller has already trimmed trailing space)
  // and keeps it only under the key type or signal. A repeated key overwrites the earlier span,
  // but the counts catch that case.
  auto endValue = [&](std::size_t end) {
    if (valueStart == std::string_view::npos) return;
    const auto value = text.substr(valueStart, end - valueStart);
    if (key == "type") {
      typeValue = value;
    } else if (key == "signal") {
      signalValue = value;
    }
    valueStart = std::string_view::npos;
  };

  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (isSpace(c)) continue;
    if (c == '"') {
      bool escaped = false;
      const std::size_t end = endOfString(text, i, escaped);
      // Keys are compared as raw text, and an escaped key could spell "type" differently, so any
      // escape in a top-level key marks the message unclear.
      if (depth == 1 && expectKey) {
        key = text.substr(i + 1, end >= i + 2 ? end - i - 2 : 0);
        if (escaped) unclear = true;
        if (key == "type") ++typeCount;
        if (key == "signal") ++signalCount;
        expectKey = false;
      } else if (depth == 1 && valueStart == i && key == "type" && escaped) {
        unclear = true;
      }
      // Resumes right after the closing quote, skipping everything inside the string.
      i = end - 1;
      continue;
    }
    if (c == ':' && depth == 1) {
      std::size_t v = i + 1;
      while (v < text.size() && isSpace(text[v])) ++v;
      // The value begins at the first non-space character after the colon.
      valueStart = v;
      continue;
    }
    if (c == ',' && depth == 1) {
      std::size_t end = i;
      while (end > 0 && isSpace(text[end - 1])) --end;
      endValue(end);
      expectKey = true;
      continue;
    }
    if (c == '{' || c == '[') {
      if (depth == 0) {
        topLevelObject = c == '{';
        expectKey = true;
      }
      // Both braces and brackets count toward depth; deepest keeps the maximum reached.
      deepest = std::max(deepest, ++depth);
      continue;
    }
    if ((c == '}' || c == ']') && depth > 0) {
      // Returning to depth 0 closes the last top-level value, which has no comma after it.
      if (--depth == 0) {
        std::size_t end = i;
        while (end > 0 && isSpace(text[end - 1])) --end;
        endValue(end);
      }
      continue;
    }
  }
  // Far deeper messages are refused before the library reads them.
  if (deepest > kMaxMessageNesting || !topLevelObject) return out;
  // The whole text is validated only now. The scan above assumed JSON, so its findings are used
  // only for text that passes.
  if (!isJson(text)) return out;
  if (unclear || typeCount > 1 || signalCount > 1) {
    out.kind = ClientMessage::Kind::unclear;
    return out;
  }
  // type must be a JSON string; a value such as 5 or null leaves the message ignored.
  if (typeValue.size() < 2 || typeValue.front() != '"') return out;
  out.type = typeValue.substr(1, typeValue.size() - 2);
  // E.g. {"type":"signal","signal":{"a":1}} gives typeValue "\"signal\"" and signalValue {"a":1},
  // so kind becomes signal and signal views that object's text.
  if (out.type == "signal") {
    // Without an object as the signal value, the result stays ignored even though out.type is
    // already set.
    if (signalValue.empty() || signalValue.front() != '{') return out;
    out.kind = ClientMessage::Kind::signal;
    out.signal = signalValue;
    return out;
  }
  out.kind = ClientMessage::Kind::other;
  return out;
}

}  // namespace quillo::server
