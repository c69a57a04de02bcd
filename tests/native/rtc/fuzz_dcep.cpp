// libFuzzer target for the reader of a data channel's OPEN message: no input
// may crash it; what it accepts is a whole message whose label and protocol
// lengths add up, and writing that label and protocol again gives the same
// message apart from the channel type, priority and reliability fields. Any
// label and protocol written by the writer read back as that label.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "data_channel.h"

using namespace quillo::rtc;

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz-dcep: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> message(data, data + size);
  if (const auto label = dcep::parseOpen(message)) {
    check(size >= 12 && message[0] == dcep::Open, "accepted a message that is not an OPEN");
    const std::size_t protocolLength = (std::size_t(message[10]) << 8) | message[11];
    check(12 + label->size() + protocolLength == size, "label and protocol do not fill the message");
    const std::string protocol(message.end() - static_cast<std::ptrdiff_t>(protocolLength), message.end());
    const auto again = dcep::open(*label, protocol);
    check(again.size() == size, "re-encoded to another length");
    check(again[0] == message[0], "re-encoded another message type");
    for (std::size_t i = 8; i < size; ++i) check(again[i] == message[i], "re-encoded other bytes");
  }
  // The writer's messages always read back.
  const std::size_t half = size / 2;
  if (half <= 0xffff && size - half <= 0xffff) {
    const std::string label(data, data + half);
    const std::string protocol(data + half, data + size);
    const auto read = dcep::parseOpen(dcep::open(label, protocol));
    check(read && *read == label, "a written OPEN did not read back");
  }
  return 0;
}
