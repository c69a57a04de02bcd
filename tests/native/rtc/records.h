// What the tests of the SCTP transport's hand-over feed it and name their
// cases by, and how they start an association between two transports.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pair.h"
#include "sctp_params.h"
#include "sctp_transport.h"

namespace quillo::rtc::testing {

// A record the counters can read: a 12-byte common header of zeros, then a
// producer number and a sequence number.
inline std::vector<std::uint8_t> record(std::uint32_t producer, std::uint32_t seq) {
  std::vector<std::uint8_t> r(20, 0);
  std::memcpy(r.data() + 12, &producer, 4);
  std::memcpy(r.data() + 16, &seq, 4);
  return r;
}

// Message i from one side of an association: from a single chunk to many
// packets, numbered in its first bytes, filled by number and side.
inline std::vector<std::uint8_t> numberedMessage(std::uint32_t i, std::uint8_t side) {
  std::vector<std::uint8_t> m(1 + (i * 977) % 20000, static_cast<std::uint8_t>(i * 31 + side));
  std::memcpy(m.data(), &i, std::min<std::size_t>(4, m.size()));
  return m;
}

// A parameterised case's name as a test name (letters and digits kept).
struct CaseName {
  template <typename Info>
  std::string operator()(const Info& info) const {
    std::string name;
    for (char ch : info.param.name) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
  }
};

// Makes each end's transport (`sctp`) from `wire(self, other)`'s callbacks,
// starts both, and answers whether both reported `connected` in time.
template <typename End, typename Wire>
bool associate(End& a, End& b, Wire wire) {
  a.sctp = std::make_unique<SctpTransport>(wire(a, b));
  b.sctp = std::make_unique<SctpTransport>(wire(b, a));
  a.sctp->start(sctp::kPort, sctp::kPort, sctp::kMaxMessageSize);
  b.sctp->start(sctp::kPort, sctp::kPort, sctp::kMaxMessageSize);
  return waitFor([&] { return a.connected && b.connected; });
}

}  // namespace quillo::rtc::testing
