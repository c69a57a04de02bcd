// Batches: frames laid end to end, each a 4-byte little-endian length and its
// bytes. The same layout carries frames to the page (rtc_recv) and from it
// (rtc_send).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quillo::rtc::batch {

inline constexpr std::size_t kMaxFrame = 65536;         // largest frame, either way
inline constexpr std::size_t kMaxSendBatch = 4u << 20;  // largest batch given to rtc_send
inline constexpr std::size_t kLengthSize = 4;

enum class SplitError { None, CutOffLength, BadLength };

// The page's text for a split failure.
const char* message(SplitError error);

struct SplitResult {
  SplitError error = SplitError::None;
  std::vector<std::span<const std::uint8_t>> frames;  // views into the batch; empty on error
};

// Splits a whole batch into its frames before anything is sent. Each frame must
// hold 1 to kMaxFrame bytes and fit in what is left of the batch; fewer than 4
// bytes where a length should start is a cut-off length. On any error no frame
// is returned.
SplitResult split(std::span<const std::uint8_t> batch);

// Appends one frame (length prefix and bytes) to a batch.
void appendFrame(std::vector<std::uint8_t>& batch, std::span<const std::uint8_t> frame);

// Reads a connection number from the "x-rtc-peer" header: decimal digits with an
// optional leading "+", visible ASCII only, at most 4294967295.
std::optional<std::uint32_t> parsePeerHeader(std::string_view value);

}  // namespace quillo::rtc::batch
