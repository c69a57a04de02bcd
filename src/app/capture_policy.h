// Which capture requests of the program's own page are allowed: the
// microphone alone (voice messages). Camera and screen capture are refused,
// since calls are not offered where the page has no peer connection of its own.
#pragma once

namespace quillo::app {

constexpr bool allowsCapture(bool audio, bool video, bool display) { return audio && !video && !display; }

}  // namespace quillo::app
