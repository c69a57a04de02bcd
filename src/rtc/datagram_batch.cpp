/*
 * Collects datagrams into one byte vector plus a list of their sizes. At flush time it groups them
 * into runs, which the sink sends as segmented messages through sendmmsg. It falls back to sendOne
 * per datagram when the kernel refuses a run or has no room. segmentation_ records whether
 * segmented messages may be tried, and flush turns it off for good once the kernel rejects a
 * multi-datagram run.
 */
#include "datagram_batch.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace quillo::rtc {

void DatagramBatch::add(std::span<const std::uint8_t> datagram) {
  // Empty datagrams are skipped, so every entry in sizes_ is at least 1.
  if (datagram.empty()) return;
  bytes_.insert(bytes_.end(), datagram.begin(), datagram.end());
  sizes_.push_back(datagram.size());
}

std::vector<DatagramRun> DatagramBatch::runs() const {
  std::vector<DatagramRun> out;
  std::size_t offset = 0;
  for (std::size_t size : sizes_) {
    if (segmentation_ && !out.empty()) {
      DatagramRun& run = out.back();
      // A run takes datagrams of its size until one is shorter, which ends it.
      bool open = run.bytes == run.segment * run.count;
      if (open && size <= run.segment && run.count < kMaxSegments && run.bytes + size <= kMaxRunBytes) {
        run.bytes += size;
        ++run.count;
        offset += size;
        continue;
      }
    }
    out.push_back(DatagramRun{offset, size, size, 1});
    offset += size;
  }
  return out;
}

namespace {

// The datagrams of a run, one run each.
void split(const DatagramRun& run, std::vector<DatagramRun>& out) {
  for (std::size_t k = 0, at = 0; k < run.count; ++k, at += run.segment) {
    // The last piece takes what remains, so a run of 3200 bytes with segment 1200 splits into
    // 1200, 1200 and 800.
    std::size_t size = std::min(run.segment, run.bytes - at);
    out.push_back(DatagramRun{run.offset + at, size, size, 1});
  }
}

}  // namespace

DatagramBatch::Flushed DatagramBatch::flush(DatagramSink& sink) {
  std::vector<DatagramRun> plan = runs();
  std::span<const std::uint8_t> bytes(bytes_);
  auto oneByOne = [&](const DatagramRun& run) {
    std::vector<DatagramRun> singles;
    split(run, singles);
    for (const auto& d : singles) sink.sendOne(bytes.subspan(d.offset, d.bytes));
  };
  Flushed result = Flushed::Sent;
  std::size_t i = 0;
  while (i < plan.size()) {
    std::span<const DatagramRun> rest(plan.data() + i, plan.size() - i);
    int taken = sink.send(bytes, rest);
    if (taken > 0) {
      i += std::min<std::size_t>(static_cast<std::size_t>(taken), rest.size());
      continue;
    }
    // A zero return, which takes no run, is treated like a full socket.
    int error = taken < 0 ? -taken : EAGAIN;
    if (error == EINTR) continue;
    // Only a run of several datagrams can be refused for segmentation. The rest of the plan, this
    // run included, is rebuilt as single-datagram runs and retried through the sink.
    if (plan[i].count > 1 && (error == EINVAL || error == EIO)) {
      // The kernel does not segment here: one datagram per message from now on.
      segmentation_ = false;
      std::vector<DatagramRun> singles;
      for (const auto& run : rest) split(run, singles);
      plan = std::move(singles);
      i = 0;
      continue;
    }
    // No room in the socket (the ordinary way drops what does not fit, as it
    // always did), or a failure the ordinary way is left to meet.
    oneByOne(plan[i++]);
    if (error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS) continue;
    while (i < plan.size()) oneByOne(plan[i++]);
    result = Flushed::Failed;
  }
  bytes_.clear();
  sizes_.clear();
  return result;
}

std::unique_ptr<UdpSocketSink> UdpSocketSink::open(int fd, const sockaddr* to, socklen_t toLength,
                                                   std::function<void(std::span<const std::uint8_t>)> fallback) {
  if (fd < 0 || !to || !fallback) return nullptr;
  if (to->sa_family == AF_INET) {
    if (toLength < sizeof(sockaddr_in)) return nullptr;
  } else if (to->sa_family == AF_INET6) {
    if (toLength < sizeof(sockaddr_in6)) return nullptr;
  } else {
    return nullptr;
  }
  if (toLength > sizeof(sockaddr_storage)) return nullptr;
  int value = 0;
  socklen_t length = sizeof value;
  // SO_TYPE and SO_PROTOCOL must both show a UDP datagram socket, and the local address family
  // must match the destination's.
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &length) != 0 || value != SOCK_DGRAM) return nullptr;
  length = sizeof value;
  if (getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &value, &length) != 0 || value != IPPROTO_UDP) return nullptr;
  sockaddr_storage local{};
  socklen_t localLength = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 || local.ss_family != to->sa_family)
    return nullptr;
  // The sink owns and closes the duplicate; F_DUPFD_CLOEXEC keeps it out of programs started with
  // exec.
  int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return nullptr;
  std::unique_ptr<UdpSocketSink> sink(new UdpSocketSink);
  sink->fd_ = own;
  std::memcpy(&sink->to_, to, toLength);
  sink->toLength_ = toLength;
  sink->fallback_ = std::move(fallback);
  // Kernels that know UDP_SEGMENT answer for it (the socket's own segment
  // size, 0); older ones refuse the option, and would ignore the message's.
  length = sizeof value;
  sink->segmentation_ = getsockopt(own, SOL_UDP, UDP_SEGMENT, &value, &length) == 0;
  return sink;
}

UdpSocketSink::~UdpSocketSink() {
  if (fd_ >= 0) ::close(fd_);
}

int UdpSocketSink::send(std::span<const std::uint8_t> bytes, std::span<const DatagramRun> runs) {
  constexpr std::size_t kMaxMessages = 64;
  constexpr std::size_t kControl = CMSG_SPACE(sizeof(std::uint16_t));
  std::size_t n = std::min(runs.size(), kMaxMessages);
  if (n == 0) return 0;
  mmsghdr messages[kMaxMessages];
  iovec parts[kMaxMessages];
  alignas(cmsghdr) unsigned char control[kMaxMessages][kControl];
  std::memset(messages, 0, sizeof(mmsghdr) * n);
  for (std::size_t i = 0; i < n; ++i) {
    const DatagramRun& run = runs[i];
    // A run outside bytes, or with a segment too large for the 16-bit option, fails the whole call
    // with -EINVAL before anything is sent.
    if (run.offset + run.bytes > bytes.size() || run.segment > 0xffff) return -EINVAL;
    parts[i].iov_base = const_cast<std::uint8_t*>(bytes.data() + run.offset);
    parts[i].iov_len = run.bytes;
    msghdr& h = messages[i].msg_hdr;
    h.msg_name = &to_;
    h.msg_namelen = toLength_;
    h.msg_iov = &parts[i];
    h.msg_iovlen = 1;
    if (run.count > 1) {
      std::memset(control[i], 0, kControl);
      h.msg_control = control[i];
      h.msg_controllen = kControl;
      cmsghdr* c = CMSG_FIRSTHDR(&h);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      std::uint16_t segment = static_cast<std::uint16_t>(run.segment);
      std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
    }
  }
  ++calls_;
  // MSG_DONTWAIT makes a full socket answer EAGAIN instead of blocking. The result is the number
  // of messages taken, or -errno.
  int sent = sendmmsg(fd_, messages, static_cast<unsigned>(n), MSG_DONTWAIT);
  return sent < 0 ? -errno : sent;
}

}  // namespace quillo::rtc
