// What the tests of the SCTP transport's hand-over feed it and name their
// cases by.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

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

}  // namespace quillo::rtc::testing
