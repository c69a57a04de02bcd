#include "client_message.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace quillo::server {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the string literal starting at `at` (one past its closing
// quote); `escaped` tells whether it holds a backslash.
std::size_t endOfString(std::string_view text, std::size_t at, bool& escaped) {
  escaped = false;
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      escaped = true;
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

}  // namespace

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
  bool expectKey = false;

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
      if (depth == 1 && expectKey) {
        key = text.substr(i + 1, end >= i + 2 ? end - i - 2 : 0);
        if (escaped) unclear = true;
        if (key == "type") ++typeCount;
        if (key == "signal") ++signalCount;
        expectKey = false;
      } else if (depth == 1 && valueStart == i && key == "type" && escaped) {
        unclear = true;
      }
      i = end - 1;
      continue;
    }
    if (c == ':' && depth == 1) {
      std::size_t v = i + 1;
      while (v < text.size() && isSpace(text[v])) ++v;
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
      deepest = std::max(deepest, ++depth);
      continue;
    }
    if ((c == '}' || c == ']') && depth > 0) {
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
  if (!nlohmann::json::accept(text)) return out;
  if (unclear || typeCount > 1 || signalCount > 1) {
    out.kind = ClientMessage::Kind::unclear;
    return out;
  }
  if (typeValue.size() < 2 || typeValue.front() != '"') return out;
  out.type = typeValue.substr(1, typeValue.size() - 2);
  if (out.type == "signal") {
    if (signalValue.empty() || signalValue.front() != '{') return out;
    out.kind = ClientMessage::Kind::signal;
    out.signal = signalValue;
    return out;
  }
  out.kind = ClientMessage::Kind::other;
  return out;
}

}  // namespace quillo::server
