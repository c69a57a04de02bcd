// Datagrams sent a burst at a time. usrsctp hands its packets over one by one
// (all that a SACK frees, a whole window at the start), DTLS seals each into a
// datagram; sent one by one, each costs a system call, and the kernel's part
// is then two thirds of the stack's CPU. A DatagramBatch holds the datagrams of one
// burst and gives them to the kernel together: each run of datagrams of one
// size (its last may be shorter) as one UDP GSO message (UDP_SEGMENT: the
// kernel cuts it into the datagrams), and all messages of a flush in one
// sendmmsg. Nothing is reordered: runs are consecutive and go in order.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace quillo::rtc {

// One message of a flush: `count` datagrams of `segment` bytes (the last may
// be shorter) laid end to end at `offset` of the batch's bytes.
struct DatagramRun {
  std::size_t offset = 0, bytes = 0, segment = 0, count = 0;
  bool operator==(const DatagramRun&) const = default;
};

// Where a flush goes: a UDP socket, or a fake in tests.
class DatagramSink {
 public:
  virtual ~DatagramSink() = default;
  // Hands runs to the kernel in one call, a run of more than one datagram as
  // one segmented message. Returns how many runs from the front were taken,
  // or -errno when not even the first was.
  virtual int send(std::span<const std::uint8_t> bytes, std::span<const DatagramRun> runs) = 0;
  // One datagram the ordinary way (through the ICE agent).
  virtual void sendOne(std::span<const std::uint8_t> datagram) = 0;
};

class DatagramBatch {
 public:
  // The kernel's limit on segments per message (UDP_MAX_SEGMENTS), and a run's
  // bytes kept well below what one UDP message with its headers may carry.
  static constexpr std::size_t kMaxSegments = 64, kMaxRunBytes = 60000;
  // A burst this long goes out without waiting for its end.
  static constexpr std::size_t kMaxDatagrams = 256;

  void add(std::span<const std::uint8_t> datagram);
  bool empty() const { return sizes_.empty(); }
  bool full() const { return sizes_.size() >= kMaxDatagrams; }
  std::size_t size() const { return sizes_.size(); }

  // Whether runs go as segmented messages: off from the start when the socket
  // does not offer it, and for good once the kernel refused one (EINVAL, EIO:
  // a kernel without it, a device or path that cannot take it).
  bool segmentation() const { return segmentation_; }
  void setSegmentation(bool on) { segmentation_ = on; }

  // The messages the held datagrams make.
  std::vector<DatagramRun> runs() const;

  enum class Flushed {
    Sent,    // everything went to the sink (a run the socket had no room for went datagram by datagram through sendOne)
    Failed,  // the socket failed otherwise: what it did not take went through sendOne; leave it
  };
  // Sends everything held, in order, and empties the batch.
  Flushed flush(DatagramSink& sink);

 private:
  std::vector<std::uint8_t> bytes_;
  std::vector<std::size_t> sizes_;
  bool segmentation_ = true;
};

// A sink over a UDP socket, sending to one address. It keeps a duplicate of
// the socket's descriptor, so the descriptor it writes to stays that socket
// whatever its owner does with its own.
class UdpSocketSink : public DatagramSink {
 public:
  // Null when `fd` is not a UDP socket of the address's family.
  static std::unique_ptr<UdpSocketSink> open(int fd, const sockaddr* to, socklen_t toLength,
                                             std::function<void(std::span<const std::uint8_t>)> fallback);
  ~UdpSocketSink() override;
  UdpSocketSink(const UdpSocketSink&) = delete;
  UdpSocketSink& operator=(const UdpSocketSink&) = delete;

  // Whether the kernel takes segmented UDP messages on this socket.
  bool segmentation() const { return segmentation_; }
  // sendmmsg calls made.
  std::uint64_t calls() const { return calls_; }

  int send(std::span<const std::uint8_t> bytes, std::span<const DatagramRun> runs) override;
  void sendOne(std::span<const std::uint8_t> datagram) override { fallback_(datagram); }

 private:
  UdpSocketSink() = default;
  int fd_ = -1;
  sockaddr_storage to_{};
  socklen_t toLength_ = 0;
  bool segmentation_ = false;
  std::uint64_t calls_ = 0;
  std::function<void(std::span<const std::uint8_t>)> fallback_;
};

}  // namespace quillo::rtc
