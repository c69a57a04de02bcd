// What a page's message to the service says, read without building it as a
// document: most messages are "signal"s, which go on to the other end with
// their `signal` value's own text, so parsing each into a tree and writing it
// out again is wasted work.
#pragma once

#include <cstddef>
#include <string_view>

namespace quillo::server {

// The parts of a message the service looks at.
struct ClientMessage {
  enum class Kind {
    ignored,  // not valid JSON, not an object, too deep, or no "type" string
    signal,   // "signal" whose `signal` is an object: `signal` holds its text
    other,    // any other "type" (`type` holds it): read the whole message
    unclear,  // valid, but written so that reading it needs the whole parser
              // (an escaped top-level key or type, or a key given twice)
  };
  Kind kind = Kind::ignored;
  std::string_view type;
  std::string_view signal;
};

// How deeply arrays and objects may nest in a message (they nest three
// levels).
inline constexpr std::size_t kMaxMessageNesting = 16;

// Whether `text` is one JSON value with nothing but white space around it,
// judged as nlohmann's json::accept judges it (well-formed UTF-8 in strings,
// paired surrogates in escapes, numbers that are finite as doubles, a byte
// order mark allowed at the start), without building anything.
bool isJson(std::string_view text);

// Reads `text`. The message is checked to be valid JSON as a whole; the views
// point into `text`.
ClientMessage readClientMessage(std::string_view text);

}  // namespace quillo::server
