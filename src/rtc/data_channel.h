// A data channel on one SCTP stream pair: DCEP open/ack, binary, text and
// empty-message PPIDs, the raw message stream (an inbox read whole messages at
// a time, and writes held back while the send queue is full), buffered amount
// and its low threshold.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "stack.h"

namespace quillo::rtc {

namespace ppid {
constexpr std::uint32_t Dcep = 50;
constexpr std::uint32_t String = 51;
constexpr std::uint32_t Binary = 53;
constexpr std::uint32_t StringEmpty = 56;
constexpr std::uint32_t BinaryEmpty = 57;
}  // namespace ppid

namespace dcep {
constexpr std::uint8_t Ack = 0x02;
constexpr std::uint8_t Open = 0x03;
std::vector<std::uint8_t> open(const std::string& label, const std::string& protocol);
// The label of a DATA_CHANNEL_OPEN message, or nothing when it is malformed.
std::optional<std::string> parseOpen(const std::vector<std::uint8_t>& message);
}  // namespace dcep

// What a channel needs from its connection.
class ChannelHost {
 public:
  virtual ~ChannelHost() = default;
  virtual void sendOnStream(std::uint16_t stream, std::uint32_t ppid, std::vector<std::uint8_t> data) = 0;
  virtual void resetStream(std::uint16_t stream) = 0;
  virtual void runCallback(std::function<void()> fn) = 0;
  virtual void pauseReading(bool paused) = 0;
};

class DataChannelImpl final : public DataChannel,
                              public MessageStream,
                              public std::enable_shared_from_this<DataChannelImpl> {
 public:
  // Writes wait while this many bytes are queued and not yet taken by SCTP.
  static constexpr std::size_t kSendQueueLimit = 1024 * 1024;
  static constexpr std::size_t kMaxMessage = 65536;
  // Received bytes waiting for read(): above the high mark the connection
  // stops taking data from SCTP (so the sender is slowed by flow control),
  // below the low mark it takes again.
  static constexpr std::size_t kInboxHigh = 2 * 1024 * 1024;
  static constexpr std::size_t kInboxLow = 512 * 1024;

  DataChannelImpl(std::weak_ptr<ChannelHost> host, std::string label);

  // DataChannel
  std::string label() const override { return label_; }
  void onOpen(std::function<void()> callback) override;
  std::shared_ptr<MessageStream> takeStream() override;
  std::size_t bufferedAmount() const override;
  void setBufferedAmountLowThreshold(std::size_t bytes) override;
  void onBufferedAmountLow(std::function<void()> callback) override;
  void close() override;

  // MessageStream
  ReadResult read(std::span<std::uint8_t> buffer) override;
  bool write(std::span<const std::uint8_t> message, std::chrono::steady_clock::time_point deadline) override;

  // From the connection.
  void assignStream(std::uint16_t stream);
  std::optional<std::uint16_t> stream() const;
  void opened();  // runs the open callback
  void received(std::uint32_t ppid, std::vector<std::uint8_t> data);
  void remoteReset();            // the peer closed its side
  void ended();                  // the connection is gone
  void sent(std::size_t bytes);  // bytes that left the queue
  bool isOpen() const;

 private:
  enum class State { Connecting, Open, Closed };
  struct Message {
    ReadStatus status;
    std::vector<std::uint8_t> data;
  };

  std::weak_ptr<ChannelHost> host_;
  const std::string label_;
  mutable std::mutex mutex_;
  std::condition_variable readable_, writable_;
  State state_ = State::Connecting;
  std::optional<std::uint16_t> stream_;
  bool resetSent_ = false;
  bool streamTaken_ = false;
  std::deque<Message> inbox_;
  std::size_t inboxBytes_ = 0;
  bool readingPaused_ = false;
  std::size_t buffered_ = 0;
  std::size_t threshold_ = 0;
  std::function<void()> openCallback_;
  std::function<void()> lowCallback_;
};

}  // namespace quillo::rtc
