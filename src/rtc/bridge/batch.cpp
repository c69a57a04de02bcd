/*
 * Turns batches to and from frames and reads the peer header's connection number. split decodes
 * each little-endian length prefix and returns views into the caller's batch, and appendFrame
 * writes the same layout.
 */
#include "batch.h"

namespace quillo::rtc::batch {

const char* message(SplitError error) {
  switch (error) {
    case SplitError::CutOffLength:
      return "cut-off frame length";
    case SplitError::BadLength:
      return "bad frame length";
    case SplitError::None:
      break;
  }
  return "";
}

SplitResult split(std::span<const std::uint8_t> batch) {
  SplitResult result;
  std::size_t pos = 0;
  const std::size_t size = batch.size();
  while (pos < size) {
    // Fewer than 4 bytes left where a length should start means the batch was cut off.
    if (size - pos < kLengthSize) {
      result.frames.clear();
      result.error = SplitError::CutOffLength;
      return result;
    }
    // Lowest byte first: bytes 05 00 00 00 give a length of 5.
    const std::uint32_t n = std::uint32_t(batch[pos]) | (std::uint32_t(batch[pos + 1]) << 8) |
                            (std::uint32_t(batch[pos + 2]) << 16) | (std::uint32_t(batch[pos + 3]) << 24);
    pos += kLengthSize;
    // pos never exceeds size here, so size - pos cannot underflow; a 5-byte length with 3 bytes
    // left is rejected.
    if (n == 0 || n > kMaxFrame || n > size - pos) {
      result.frames.clear();
      result.error = SplitError::BadLength;
      return result;
    }
    // The frames point into the caller's batch, which must outlive the result.
    result.frames.push_back(batch.subspan(pos, n));
    pos += n;
  }
  return result;
}

void appendFrame(std::vector<std::uint8_t>& batch, std::span<const std::uint8_t> frame) {
  const auto n = static_cast<std::uint32_t>(frame.size());
  const std::uint8_t prefix[4] = {std::uint8_t(n), std::uint8_t(n >> 8), std::uint8_t(n >> 16), std::uint8_t(n >> 24)};
  batch.insert(batch.end(), prefix, prefix + 4);
  batch.insert(batch.end(), frame.begin(), frame.end());
}

std::optional<std::uint32_t> parsePeerHeader(std::string_view value) {
  for (char c : value) {
    // Every byte is checked before the sign is stripped, so " 7" and "7\n" fail.
    if (c < 0x21 || c > 0x7e) return std::nullopt;
  }
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + std::uint64_t(c - '0');
    // Checking after each digit keeps n within 64 bits: "4294967296" fails on its last digit.
    if (n > 0xffffffffull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

}  // namespace quillo::rtc::batch
