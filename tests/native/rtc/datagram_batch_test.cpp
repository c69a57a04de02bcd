// A burst of datagrams handed to the kernel together: how a burst is cut into
// messages (runs of one size, a shorter last one, the kernel's limits), that
// a flush sends every datagram once and in order whatever the socket answers
// (part of a burst taken, segmentation refused, no room, a failure), and that
// a real UDP socket receives the datagrams one by one as they were added.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "datagram_batch.h"

namespace quillo::rtc {
namespace {

// Content depends on both index and position, so any reordering, duplication or splice shows up in
// the byte comparisons.
std::vector<std::uint8_t> datagram(std::size_t size, std::size_t index) {
  std::vector<std::uint8_t> d(size);
  for (std::size_t i = 0; i < size; ++i) d[i] = static_cast<std::uint8_t>(index * 31 + i);
  return d;
}

std::vector<std::vector<std::uint8_t>> datagrams(const std::vector<std::size_t>& sizes) {
  std::vector<std::vector<std::uint8_t>> out;
  for (std::size_t i = 0; i < sizes.size(); ++i) out.push_back(datagram(sizes[i], i));
  return out;
}

std::vector<std::size_t> repeat(std::size_t size, std::size_t times) { return std::vector<std::size_t>(times, size); }

std::vector<std::size_t> join(std::initializer_list<std::vector<std::size_t>> parts) {
  std::vector<std::size_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// ---- cutting a burst into messages ----

struct Run {
  // Expected run: segment size, number of datagrams, and total bytes. The offset is not stored but
  // checked as the running sum.
  std::size_t segment, count, bytes;
};

struct PlanCase {
  std::string name;
  std::vector<std::size_t> sizes;
  bool segmentation;
  std::vector<Run> runs;
};

class BatchPlan : public ::testing::TestWithParam<PlanCase> {};

TEST_P(BatchPlan, CutsTheBurstIntoRuns) {
  const PlanCase& c = GetParam();
  DatagramBatch batch;
  batch.setSegmentation(c.segmentation);
  for (const auto& d : datagrams(c.sizes)) batch.add(d);
  auto runs = batch.runs();
  ASSERT_EQ(runs.size(), c.runs.size());
  // Runs must tile the buffer: each begins where the previous one ended, and each stays within the
  // kernel limits.
  std::size_t offset = 0;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(runs[i].offset, offset) << "run " << i;
    EXPECT_EQ(runs[i].segment, c.runs[i].segment) << "run " << i;
    EXPECT_EQ(runs[i].count, c.runs[i].count) << "run " << i;
    EXPECT_EQ(runs[i].bytes, c.runs[i].bytes) << "run " << i;
    EXPECT_LE(runs[i].count, DatagramBatch::kMaxSegments);
    EXPECT_LE(runs[i].bytes, DatagramBatch::kMaxRunBytes);
    offset += runs[i].bytes;
  }
}

// Traces: in {1249,1249,700} the shorter last datagram joins the run, giving 2*1249+700 bytes. In
// {1249,700,1249,1249} the 700 closes its run (1949 bytes), so the next two form a new one. In
// {80,1249,...} a larger datagram cannot join an 80-byte run; the 80 after the 1249s joins as the
// short last one (2578), and the final 80 stands alone. Seventy 100-byte datagrams split 64 plus
// 6. Sixty of 1249 split 48 plus 12 on the byte limit. Without segmentation each datagram is its
// own run.
INSTANTIATE_TEST_SUITE_P(
    Cases, BatchPlan,
    ::testing::Values(
        PlanCase{"EqualSizesMakeOneRun", repeat(1249, 5), true, {{1249, 5, 5 * 1249}}},
        PlanCase{"AShorterLastOneEndsTheRun", {1249, 1249, 700}, true, {{1249, 3, 2 * 1249 + 700}}},
        PlanCase{"NothingFollowsAShorterOne", {1249, 700, 1249, 1249}, true, {{1249, 2, 1949}, {1249, 2, 2498}}},
        PlanCase{
            "ALargerOneStartsANewRun", {80, 1249, 1249, 80, 80}, true, {{80, 1, 80}, {1249, 3, 2578}, {80, 1, 80}}},
        PlanCase{"AtMostTheKernelsSegmentsPerRun", repeat(100, 70), true, {{100, 64, 6400}, {100, 6, 600}}},
        PlanCase{"AtMostSoManyBytesPerRun", repeat(1249, 60), true, {{1249, 48, 48 * 1249}, {1249, 12, 12 * 1249}}},
        PlanCase{"OneDatagramPerMessageWithoutSegmentation",
                 {1249, 1249, 700},
                 false,
                 {{1249, 1, 1249}, {1249, 1, 1249}, {700, 1, 700}}},
        PlanCase{"NothingHeldNothingSent", {}, true, {}}),
    [](const auto& info) { return info.param.name; });

// ---- flushing through a sink that answers as told ----

// Records what reached the "wire": each datagram and how it went.
struct FakeSink : DatagramSink {
  enum class Via { Message, Segmented, Ordinary };
  struct Sent {
    std::vector<std::uint8_t> bytes;
    Via via;
  };
  // One answer per send call: a count of runs to take (0: all offered), or -errno.
  std::deque<int> answers;
  std::vector<Sent> wire;
  std::vector<std::size_t> offered;  // runs offered per call
  bool segmentedSeen = false;

  // Splits each taken run back into `count` datagrams of `segment` bytes, with the last one
  // possibly shorter. For example, {1249, 3, 3198} becomes 1249, 1249 and 700. A run of more than
  // one is marked Segmented, and a single is marked Message.
  int send(std::span<const std::uint8_t> bytes, std::span<const DatagramRun> runs) override {
    offered.push_back(runs.size());
    int answer = 0;
    if (!answers.empty()) {
      answer = answers.front();
      answers.pop_front();
    }
    if (answer < 0) return answer;
    std::size_t take = answer == 0 ? runs.size() : std::min<std::size_t>(answer, runs.size());
    for (std::size_t i = 0; i < take; ++i) {
      const auto& r = runs[i];
      for (std::size_t k = 0, at = 0; k < r.count; ++k, at += r.segment) {
        std::size_t size = std::min(r.segment, r.bytes - at);
        auto part = bytes.subspan(r.offset + at, size);
        wire.push_back({{part.begin(), part.end()}, r.count > 1 ? Via::Segmented : Via::Message});
      }
    }
    return static_cast<int>(take);
  }
  // The ordinary path the batch falls back to, one datagram per call.
  void sendOne(std::span<const std::uint8_t> d) override { wire.push_back({{d.begin(), d.end()}, Via::Ordinary}); }
};

using Via = FakeSink::Via;

struct FlushCase {
  std::string name;
  std::vector<std::size_t> sizes;
  std::vector<int> answers;
  DatagramBatch::Flushed result;
  bool segmentationAfter;
  std::vector<Via> via;  // per datagram, in order
  std::size_t calls;     // send calls made
};

class BatchFlush : public ::testing::TestWithParam<FlushCase> {};

// Whatever the sink answers, the batch ends empty, and the wire holds exactly the added datagrams
// in order. `via` records which path each one took.
TEST_P(BatchFlush, SendsEveryDatagramOnceInOrder) {
  const FlushCase& c = GetParam();
  DatagramBatch batch;
  auto sent = datagrams(c.sizes);
  for (const auto& d : sent) batch.add(d);
  FakeSink sink;
  sink.answers.assign(c.answers.begin(), c.answers.end());
  EXPECT_EQ(batch.flush(sink), c.result);
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(batch.segmentation(), c.segmentationAfter);
  EXPECT_EQ(sink.offered.size(), c.calls);
  ASSERT_EQ(sink.wire.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sink.wire[i].bytes, sent[i]) << "datagram " << i;
    EXPECT_EQ(sink.wire[i].via, c.via[i]) << "datagram " << i;
  }
}

// Short aliases so each expected path fits on one row of the table.
const auto S = Via::Segmented;
const auto M = Via::Message;
const auto O = Via::Ordinary;

// Traces: {60,1249,1249,100,40} is offered as three runs and taken one per call over 3 calls.
// -EINVAL on a segmented offer, or -EIO, turns segmentation off and resends as single messages.
// -EAGAIN and -ENOBUFS send the refused run through sendOne and keep segmentation on; -EINTR
// retries the same offer. -EPERM reports Failed and sends the rest the ordinary way. -EINVAL when
// no run is segmented is a plain failure, so segmentation stays on.
INSTANTIATE_TEST_SUITE_P(
    Cases, BatchFlush,
    ::testing::Values(
        FlushCase{"AllInOneCall", {1249, 1249, 1249, 60}, {}, DatagramBatch::Flushed::Sent, true, {S, S, S, S}, 1},
        FlushCase{"MixedSizesInOneCall", {60, 1249, 1249, 60}, {}, DatagramBatch::Flushed::Sent, true, {M, S, S, S}, 1},
        FlushCase{"PartTakenTheRestNext",
                  {60, 1249, 1249, 100, 40},
                  {1, 1, 0},
                  DatagramBatch::Flushed::Sent,
                  true,
                  {M, S, S, S, M},
                  3},
        FlushCase{"SegmentationRefusedSendsSingles",
                  {1249, 1249, 700, 60},
                  {-EINVAL},
                  DatagramBatch::Flushed::Sent,
                  false,
                  {M, M, M, M},
                  2},
        FlushCase{"SegmentationIoErrorSendsSingles",
                  {60, 1249, 1249},
                  {1, -EIO},
                  DatagramBatch::Flushed::Sent,
                  false,
                  {M, M, M},
                  3},
        FlushCase{"NoRoomGoesTheOrdinaryWay",
                  {60, 1249, 1249, 2000},
                  {1, -EAGAIN, 0},
                  DatagramBatch::Flushed::Sent,
                  true,
                  {M, O, O, M},
                  3},
        FlushCase{"NoBuffersGoesTheOrdinaryWay",
                  {60, 80},
                  {-ENOBUFS, -ENOBUFS},
                  DatagramBatch::Flushed::Sent,
                  true,
                  {O, O},
                  2},
        FlushCase{"InterruptedIsTriedAgain", {1249, 1249}, {-EINTR, 0}, DatagramBatch::Flushed::Sent, true, {S, S}, 2},
        FlushCase{"AFailureLeavesTheRestToTheOrdinaryWay",
                  {60, 1249, 1249, 80},
                  {1, -EPERM},
                  DatagramBatch::Flushed::Failed,
                  true,
                  {M, O, O, O},
                  2},
        FlushCase{
            "EinvalOnASingleDatagramIsAFailure", {60, 80}, {-EINVAL}, DatagramBatch::Flushed::Failed, true, {O, O}, 1}),
    [](const auto& info) { return info.param.name; });

// Once refused, segmentation stays off, so the next three equal datagrams are planned as three
// runs, not one.
TEST(BatchFlush, SegmentationStaysOffOnceRefused) {
  DatagramBatch batch;
  FakeSink sink;
  for (const auto& d : datagrams(repeat(1249, 3))) batch.add(d);
  sink.answers = {-EINVAL};
  batch.flush(sink);
  for (const auto& d : datagrams(repeat(1249, 3))) batch.add(d);
  EXPECT_EQ(batch.runs().size(), 3u);
  sink.wire.clear();
  batch.flush(sink);
  ASSERT_EQ(sink.wire.size(), 3u);
  for (const auto& s : sink.wire) EXPECT_EQ(s.via, Via::Message);
}

// The batch reports full at exactly kMaxDatagrams; an empty datagram added after that is dropped
// and not counted.
TEST(BatchFlush, FullAfterSoManyDatagrams) {
  DatagramBatch batch;
  for (std::size_t i = 0; i + 1 < DatagramBatch::kMaxDatagrams; ++i) batch.add(datagram(100, i));
  EXPECT_FALSE(batch.full());
  batch.add(datagram(100, 0));
  EXPECT_TRUE(batch.full());
  batch.add({});  // nothing to send: not held
  EXPECT_EQ(batch.size(), DatagramBatch::kMaxDatagrams);
}

// ---- a real UDP socket ----

struct Udp {
  int fd = -1;
  sockaddr_in address{};
  // A nonblocking loopback socket bound to port 0. getsockname reads back the assigned port so
  // that another socket can address it.
  Udp() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  }
  ~Udp() { close(fd); }
  // Reads until recv fails, which on this nonblocking socket means the queue is empty. The
  // 70000-byte buffer exceeds any UDP payload, so no datagram is cut short.
  std::vector<std::vector<std::uint8_t>> receiveAll() {
    std::vector<std::vector<std::uint8_t>> out;
    std::vector<std::uint8_t> buf(70000);
    for (;;) {
      ssize_t n = recv(fd, buf.data(), buf.size(), 0);
      if (n < 0) break;
      out.emplace_back(buf.begin(), buf.begin() + n);
    }
    return out;
  }
};

TEST(UdpSocketSink, DeliversEachDatagramAsSentInOneCall) {
  Udp from, to;
  std::vector<std::vector<std::uint8_t>> ordinary;
  // The callback is the ordinary fallback; here it must stay unused, because the socket accepts
  // every message.
  auto sink = UdpSocketSink::open(from.fd, reinterpret_cast<sockaddr*>(&to.address), sizeof to.address,
                                  [&](std::span<const std::uint8_t> d) { ordinary.emplace_back(d.begin(), d.end()); });
  ASSERT_TRUE(sink);
  DatagramBatch batch;
  // The batch follows whatever the socket reported it supports, so without kernel segmentation
  // each datagram becomes its own message.
  batch.setSegmentation(sink->segmentation());
  // Mixes the run rules: equal datagrams ending in a shorter one, smaller ones after it, and a
  // long stretch past the per-run byte limit.
  auto sent = datagrams(join({repeat(1249, 20), {300}, repeat(80, 3), repeat(1249, 50)}));
  for (const auto& d : sent) batch.add(d);
  EXPECT_EQ(batch.flush(*sink), DatagramBatch::Flushed::Sent);
  EXPECT_TRUE(ordinary.empty());
  // Four messages (three of them segmented) in one call; without the
  // kernel's segmentation, one message per datagram.
  if (sink->segmentation()) {
    EXPECT_EQ(sink->calls(), 1u);
  }
  auto received = to.receiveAll();
  ASSERT_EQ(received.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(received[i], sent[i]) << "datagram " << i;
}

// After the caller closes its descriptor, and possibly hands the same number to a TCP socket, the
// sink must still deliver to the original address.
TEST(UdpSocketSink, OutlivesTheOwnersDescriptor) {
  Udp to;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  auto sink = UdpSocketSink::open(fd, reinterpret_cast<sockaddr*>(&to.address), sizeof to.address,
                                  [](std::span<const std::uint8_t>) {});
  ASSERT_TRUE(sink);
  close(fd);
  int other = socket(AF_INET, SOCK_STREAM, 0);  // may take the closed number
  DatagramBatch batch;
  batch.add(datagram(100, 1));
  EXPECT_EQ(batch.flush(*sink), DatagramBatch::Flushed::Sent);
  auto received = to.receiveAll();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], datagram(100, 1));
  close(other);
}

// open refuses a TCP socket, an IPv6 socket given an IPv4 address, a -1 descriptor and an address
// one byte short. It accepts only the matching IPv4 UDP socket with the full address length.
TEST(UdpSocketSink, OnlyForAUdpSocketOfTheAddressFamily) {
  Udp to;
  auto none = [](std::span<const std::uint8_t>) {};
  auto* address = reinterpret_cast<sockaddr*>(&to.address);
  int tcp = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_FALSE(UdpSocketSink::open(tcp, address, sizeof to.address, none));
  close(tcp);
  int udp6 = socket(AF_INET6, SOCK_DGRAM, 0);
  if (udp6 >= 0) {
    EXPECT_FALSE(UdpSocketSink::open(udp6, address, sizeof to.address, none));
    close(udp6);
  }
  EXPECT_FALSE(UdpSocketSink::open(-1, address, sizeof to.address, none));
  EXPECT_FALSE(UdpSocketSink::open(to.fd, address, sizeof to.address - 1, none));
  EXPECT_TRUE(UdpSocketSink::open(to.fd, address, sizeof to.address, none));
}

}  // namespace
}  // namespace quillo::rtc
