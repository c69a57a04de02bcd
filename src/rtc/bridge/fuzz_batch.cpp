// libFuzzer target for the batch reader: any byte string either splits into
// frames that re-encode to exactly the same bytes, or fails with one of the
// two length errors and yields no frame.
#include "batch.h"

#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillo::rtc::batch;
  const std::span<const std::uint8_t> input(data, size);
  const SplitResult result = split(input);
  if (result.error != SplitError::None) {
    if (!result.frames.empty()) std::abort();
    return 0;
  }
  std::vector<std::uint8_t> again;
  for (auto frame : result.frames) {
    if (frame.empty() || frame.size() > kMaxFrame) std::abort();
    if (frame.data() < data || frame.data() + frame.size() > data + size) std::abort();
    appendFrame(again, frame);
  }
  if (again.size() != size) std::abort();
  for (std::size_t i = 0; i < size; ++i) {
    if (again[i] != data[i]) std::abort();
  }
  // The header reader must not read past its text.
  (void)parsePeerHeader(std::string_view(reinterpret_cast<const char*>(data), size < 32 ? size : 32));
  return 0;
}
