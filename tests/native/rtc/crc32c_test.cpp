// The SCTP checksum: usrsctp leaves it to us on the packets it sends (and
// does not check it on those it is given), so every packet that leaves an
// association must carry the CRC-32C of its bytes, stored least significant
// byte first, or a browser drops it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string_view>
#include <vector>

#include "crc32c.h"
#include "pair.h"
#include "records.h"
#include "sctp_params.h"
#include "sctp_transport.h"

namespace quillo::rtc {
namespace {

using testing::waitFor;

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Crc32c, CheckValues) {
  for (auto* f : {&crc32c, &crc32cPortable}) {
    EXPECT_EQ(f(bytes("123456789")), 0xe3069283u);
    EXPECT_EQ(f(bytes("")), 0u);
    std::vector<std::uint8_t> zeros(32, 0), ones(32, 0xff);
    EXPECT_EQ(f(zeros), 0x8a9136aau);
    EXPECT_EQ(f(ones), 0x62a8ab43u);
  }
}

// The instruction's path (where the processor has it) against the tables,
// for every length up to a few words and the packet sizes, at every
// alignment.
TEST(Crc32c, BothWaysAgreeAtEveryLengthAndAlignment) {
  std::mt19937 random(7);
  std::vector<std::uint8_t> data(1300 + 8);
  for (auto& b : data) b = static_cast<std::uint8_t>(random());
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 72; ++n) lengths.push_back(n);
  for (std::size_t n : {127, 128, 129, 1199, 1200, 1201, 1300}) lengths.push_back(n);
  for (std::size_t offset = 0; offset < 8; ++offset)
    for (std::size_t n : lengths) {
      std::span<const std::uint8_t> part(data.data() + offset, n);
      ASSERT_EQ(crc32c(part), crc32cPortable(part)) << "length " << n << " at offset " << offset;
    }
}

// The stored checksum is over the packet with its field zero, whatever the
// field held before; a packet shorter than the common header is not touched.
TEST(Crc32c, SealsTheCommonHeader) {
  std::vector<std::uint8_t> packet(60);
  for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<std::uint8_t>(i * 13 + 1);
  sealSctpChecksum(packet);
  auto zeroed = packet;
  std::memset(zeroed.data() + 8, 0, 4);
  std::uint32_t sum = crc32cPortable(zeroed);
  EXPECT_EQ(packet[8], sum & 0xff);
  EXPECT_EQ(packet[9], (sum >> 8) & 0xff);
  EXPECT_EQ(packet[10], (sum >> 16) & 0xff);
  EXPECT_EQ(packet[11], sum >> 24);
  std::vector<std::uint8_t> shorter(11, 0x5a), before = shorter;
  sealSctpChecksum(shorter);
  EXPECT_EQ(shorter, before);
}

// Every packet two associations send each other, from INIT to the ABORT of
// the close, carries a correct checksum.
TEST(Crc32c, EveryPacketAnAssociationSendsIsSealed) {
  struct End {
    std::unique_ptr<SctpTransport> sctp;
    std::atomic<bool> connected{false};
    std::atomic<int> messages{0};
  } a, b;
  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> packets;
  bool cut = false;
  auto wire = [&](End& self, End& other) {
    SctpTransport::Callbacks c;
    c.send = [&, other = &other](std::span<const std::uint8_t> p) {
      std::lock_guard lock(mutex);
      packets.emplace_back(p.begin(), p.end());
      if (!cut && other->sctp) other->sctp->input(std::vector<std::uint8_t>(p.begin(), p.end()), true);
    };
    c.connected = [&self] { self.connected = true; };
    c.message = [&self](std::uint16_t, std::uint32_t, std::vector<std::uint8_t>) { ++self.messages; };
    return c;
  };
  ASSERT_TRUE(testing::associate(a, b, wire));
  for (int i = 0; i < 20; ++i) a.sctp->send(1, 53, std::vector<std::uint8_t>(1 + i * 700, std::uint8_t(i)));
  ASSERT_TRUE(waitFor([&] { return b.messages == 20; }));
  a.sctp->close();  // an ABORT
  {
    std::lock_guard lock(mutex);
    cut = true;
  }
  a.sctp.reset();
  b.sctp.reset();
  std::lock_guard lock(mutex);
  ASSERT_GT(packets.size(), 20u);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    auto& p = packets[i];
    ASSERT_GE(p.size(), 12u);
    std::uint32_t stored = p[8] | (p[9] << 8) | (p[10] << 16) | (std::uint32_t(p[11]) << 24);
    std::memset(p.data() + 8, 0, 4);
    ASSERT_EQ(stored, crc32cPortable(p)) << "packet " << i << " of " << packets.size() << ", chunk type "
                                         << int(p.size() > 12 ? p[12] : -1);
  }
}

}  // namespace
}  // namespace quillo::rtc
