// When the transport asks the peer for an immediate answer: only for the
// first DATA packet after a retransmission timeout, whether that packet
// resends a chunk or is the first after a quiet spell, once per timeout.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "timeout_nudge.h"

namespace quillo::rtc {
namespace {

using namespace std::chrono_literals;

struct Packet {
  std::uint32_t tsn;
  int atMs;                // when it goes
  std::uint32_t timeouts;  // usrsctp's count of timeouts by then
  bool nudge;              // expected answer
  bool countRead;          // whether the count should have been read
};

struct Case {
  std::string name;
  std::uint32_t timeoutsAtStart;
  std::vector<Packet> packets;
};

class TimeoutNudgeTest : public ::testing::TestWithParam<Case> {};

TEST_P(TimeoutNudgeTest, AnswersEachPacket) {
  const Case& c = GetParam();
  TimeoutNudge nudge(c.timeoutsAtStart);
  const auto start = TimeoutNudge::Clock::time_point{} + 1h;
  for (std::size_t i = 0; i < c.packets.size(); ++i) {
    const Packet& p = c.packets[i];
    bool read = false;
    bool answer = nudge.onData(p.tsn, start + std::chrono::milliseconds(p.atMs), [&] {
      read = true;
      return p.timeouts;
    });
    EXPECT_EQ(answer, p.nudge) << c.name << ", packet " << i;
    EXPECT_EQ(read, p.countRead) << c.name << ", packet " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TimeoutNudgeTest,
    ::testing::Values(
        // The first packet of a connection follows a quiet spell: the count is
        // read, and timeouts of an earlier connection do not count.
        Case{"steady flow", 7, {{1, 0, 7, false, true}, {2, 1, 7, false, false}, {3, 2, 7, false, false}}},
        Case{"fast retransmit, no timeout",
             0,
             {{10, 0, 0, false, true}, {11, 1, 0, false, false}, {10, 5, 0, false, true}, {12, 6, 0, false, false}}},
        Case{"resent after a timeout, once",
             0,
             {{10, 0, 0, false, true},
              {11, 1, 0, false, false},
              {10, 300, 1, true, true},
              {11, 301, 1, false, true},
              {12, 302, 1, false, false}}},
        // A timeout whose chunks were acknowledged before they could be resent:
        // the next new chunk after the quiet spell is the lone one.
        Case{"new chunk after a quiet spell and a timeout",
             0,
             {{10, 0, 0, false, true}, {11, 260, 1, true, true}, {12, 261, 1, false, false}}},
        Case{"quiet spell without a timeout", 3, {{10, 0, 3, false, true}, {11, 60, 3, false, true}}},
        Case{"49 ms is not quiet", 0, {{10, 0, 0, false, true}, {11, 49, 5, false, false}, {12, 99, 5, true, true}}},
        Case{"a second timeout nudges again",
             0,
             {{10, 0, 0, false, true}, {10, 300, 1, true, true}, {10, 900, 2, true, true}, {11, 901, 2, false, false}}},
        // TSNs are serial numbers: after the wrap a new chunk is still new, and
        // one from before the wrap is a resend.
        Case{"TSN wrap",
             0,
             {{0xfffffffe, 0, 0, false, true},
              {0xffffffff, 1, 0, false, false},
              {0, 2, 0, false, false},
              {1, 3, 0, false, false},
              {0xffffffff, 4, 1, true, true}}}),
    [](const ::testing::TestParamInfo<Case>& info) {
      std::string name;
      for (char ch : info.param.name) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });

}  // namespace
}  // namespace quillo::rtc
