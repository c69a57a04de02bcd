// The messages that carry a frame from one instance to another through Redis:
// {"t":"frame"|"end","r":<room>,"to":"c"|"j","f":<the frame's text>}, written
// and read here by hand, since for a chat that crosses instances turning
// every signal into a JSON tree and back was a large part of the cost. The
// text is exactly what a JSON library writes, so every instance reads every
// other's; anything not in this form is left to the full parser.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillo::server {

struct InstanceFrame {
  bool end = false;  // "end": the last frame, then the socket closes
  std::string room;
  bool creatorSide = false;  // "to":"c"
  std::optional<std::string> frame;
};

// `frame` may be absent for "end" (close without a last frame).
std::string writeInstanceFrame(bool end, std::string_view room, bool creatorSide, const std::string* frame);

// The message read, or nothing when it is not in the written form (the
// caller then parses it in full).
std::optional<InstanceFrame> readInstanceFrame(std::string_view message);

}  // namespace quillo::server
