/*
 * Tests the batch layout, where each frame is preceded by its length as four little-endian bytes.
 * split turns a batch into views over its frames in order, or reports an error and then gives no
 * frames; appendFrame writes one frame in the same layout. parsePeerHeader reads the connection
 * number from a header text.
 */
#include "rtc/bridge/batch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillo::rtc::batch {
namespace {

using Bytes = std::vector<std::uint8_t>;

// le(0x10203) gives 03 02 01 00, low byte first.
Bytes le(std::uint32_t n) {
  return {std::uint8_t(n), std::uint8_t(n >> 8), std::uint8_t(n >> 16), std::uint8_t(n >> 24)};
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes fill(std::size_t n, std::uint8_t v) { return Bytes(n, v); }

struct SplitCase {
  const char* name;
  Bytes batch;
  SplitError error;
  std::vector<std::size_t> sizes;  // frame sizes on success
};

// A length must be 1 to 65536 and fit in the bytes left; a remainder of one to three bytes, too
// short for a length, is CutOffLength; on any error no frames are given, even if earlier ones were
// valid.
TEST(BatchSplit, FrameLengthCases) {
  const std::vector<SplitCase> cases = {
      {"empty batch holds no frames", {}, SplitError::None, {}},
      {"one byte frame", cat({le(1), {0x42}}), SplitError::None, {1}},
      {"1, 65536 and 10 bytes",
       cat({le(1), {7}, le(65536), fill(65536, 1), le(10), fill(10, 2)}),
       SplitError::None,
       {1, 65536, 10}},
      {"length 0", cat({le(1), {7}, le(0)}), SplitError::BadLength, {}},
      {"length 65537", cat({le(65537), fill(65537, 3)}), SplitError::BadLength, {}},
      {"length past the end", cat({le(5), fill(4, 3)}), SplitError::BadLength, {}},
      {"length 0xffffffff", cat({le(0xffffffffu), fill(8, 3)}), SplitError::BadLength, {}},
      {"1 stray byte", cat({le(2), {1, 2}, {9}}), SplitError::CutOffLength, {}},
      {"2 stray bytes", cat({le(2), {1, 2}, {9, 9}}), SplitError::CutOffLength, {}},
      {"3 stray bytes", cat({le(2), {1, 2}, {9, 9, 9}}), SplitError::CutOffLength, {}},
      {"only 3 bytes", {1, 0, 0}, SplitError::CutOffLength, {}},
      {"valid frames then a bad length",
       cat({le(3), {1, 2, 3}, le(3), {1, 2, 3}, le(70000)}),
       SplitError::BadLength,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SplitResult result = split(c.batch);
    EXPECT_EQ(result.error, c.error);
    std::vector<std::size_t> sizes;
    for (auto f : result.frames) sizes.push_back(f.size());
    EXPECT_EQ(sizes, c.sizes);
  }
}

// The frames are views over the batch's own bytes, so their content is copied out for comparison.
TEST(BatchSplit, FramesPointAtTheirBytesInOrder) {
  const Bytes batch = cat({le(2), {0xaa, 0xbb}, le(1), {0xcc}, le(3), {1, 2, 3}});
  const SplitResult result = split(batch);
  ASSERT_EQ(result.error, SplitError::None);
  ASSERT_EQ(result.frames.size(), 3u);
  EXPECT_EQ(Bytes(result.frames[0].begin(), result.frames[0].end()), (Bytes{0xaa, 0xbb}));
  EXPECT_EQ(Bytes(result.frames[1].begin(), result.frames[1].end()), (Bytes{0xcc}));
  EXPECT_EQ(Bytes(result.frames[2].begin(), result.frames[2].end()), (Bytes{1, 2, 3}));
}

TEST(BatchSplit, AppendFrameWritesLittleEndianLength) {
  Bytes out;
  // 0x10203 is 66051 bytes; the four length bytes come first, low byte first, then the body.
  appendFrame(out, fill(0x10203, 5));
  ASSERT_EQ(out.size(), 4u + 0x10203u);
  EXPECT_EQ(out[0], 0x03);
  EXPECT_EQ(out[1], 0x02);
  EXPECT_EQ(out[2], 0x01);
  EXPECT_EQ(out[3], 0x00);
  EXPECT_EQ(message(SplitError::CutOffLength), std::string("cut-off frame length"));
  EXPECT_EQ(message(SplitError::BadLength), std::string("bad frame length"));
}

// A decimal with at most one leading '+', leading zeros allowed, up to 4294967295; "-0",
// whitespace, a NUL, hex and non-ASCII text are refused.
TEST(PeerHeader, Cases) {
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {"0", 0u},
      {"7", 7u},
      {"+7", 7u},
      {"007", 7u},
      {"4294967295", 4294967295u},
      {"+4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"1 ", std::nullopt},
      {" 1", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"1a", std::nullopt},
      {"0x10", std::nullopt},
      {"1\t", std::nullopt},
      {std::string("1\0", 2), std::nullopt},
      {"\xc3\xa9", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE("header \"" + text + "\"");
    EXPECT_EQ(parsePeerHeader(text), expected);
  }
}

}  // namespace
}  // namespace quillo::rtc::batch
