/*
 * Implements one data channel as a three-state machine (Connecting, Open, Closed) guarded by one
 * mutex, with readable_ for read() waiting on the inbox and writable_ for write() waiting on
 * send-queue room. The connection drives it through assignStream, opened, received, sent,
 * remoteReset and ended. Calls to the host and to user callbacks are made after the mutex is
 * released. The number of received bytes waiting decides when the host's reading is paused and
 * resumed.
 */
#include "data_channel.h"

#include <utility>

namespace quillo::rtc {

namespace dcep {

// Builds a DATA_CHANNEL_OPEN message: type, channel type, two-byte priority, four-byte reliability
// parameter, then the big-endian label and protocol lengths and both strings. A 5-byte label with
// an empty protocol gives 12 + 5 = 17 bytes.
std::vector<std::uint8_t> open(const std::string& label, const std::string& protocol) {
  std::vector<std::uint8_t> m;
  m.push_back(Open);
  m.push_back(0x00);  // reliable, ordered
  m.push_back(0x01);  // priority 256 ("normal")
  m.push_back(0x00);
  for (int i = 0; i < 4; ++i) m.push_back(0);  // reliability parameter
  m.push_back(static_cast<std::uint8_t>(label.size() >> 8));
  m.push_back(static_cast<std::uint8_t>(label.size()));
  m.push_back(static_cast<std::uint8_t>(protocol.size() >> 8));
  m.push_back(static_cast<std::uint8_t>(protocol.size()));
  m.insert(m.end(), label.begin(), label.end());
  m.insert(m.end(), protocol.begin(), protocol.end());
  return m;
}

std::optional<std::string> parseOpen(const std::vector<std::uint8_t>& m) {
  if (m.size() < 12 || m[0] != Open) return std::nullopt;
  // The lengths sit at bytes 8 to 11 after the fixed header. The total must match exactly, so a
  // message with extra or missing bytes is rejected.
  std::size_t labelLen = (std::size_t(m[8]) << 8) | m[9];
  std::size_t protocolLen = (std::size_t(m[10]) << 8) | m[11];
  if (12 + labelLen + protocolLen != m.size()) return std::nullopt;
  return std::string(m.begin() + 12, m.begin() + 12 + static_cast<std::ptrdiff_t>(labelLen));
}

}  // namespace dcep

DataChannelImpl::DataChannelImpl(std::weak_ptr<ChannelHost> host, std::string label)
    : host_(std::move(host)), label_(std::move(label)) {}

void DataChannelImpl::onOpen(std::function<void()> callback) {
  std::unique_lock lock(mutex_);
  // When the channel is already open, the callback runs at once on the caller's thread, after
  // unlocking so that it may call back into the channel. Otherwise it replaces any callback stored
  // earlier.
  if (state_ == State::Open) {
    lock.unlock();
    if (callback) callback();
    return;
  }
  openCallback_ = std::move(callback);
}

std::shared_ptr<MessageStream> DataChannelImpl::takeStream() {
  std::lock_guard lock(mutex_);
  if (state_ != State::Open) throw Error("data channel is not open");
  if (streamTaken_) throw Error("data channel is already in raw message mode");
  streamTaken_ = true;
  return std::static_pointer_cast<MessageStream>(shared_from_this());
}

std::size_t DataChannelImpl::bufferedAmount() const {
  std::lock_guard lock(mutex_);
  return buffered_;
}

void DataChannelImpl::setBufferedAmountLowThreshold(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  threshold_ = bytes;
}

void DataChannelImpl::onBufferedAmountLow(std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  lowCallback_ = std::move(callback);
}

void DataChannelImpl::close() {
  std::optional<std::uint16_t> reset;
  bool resume = false;
  {
    std::lock_guard lock(mutex_);
    // If the inbox had paused the host's reading, close drops the queued messages and resumes
    // reading, since no read() will drain them. This also lets a repeated close go ahead just to
    // resume.
    resume = std::exchange(readingPaused_, false);
    if (resume) {
      inbox_.clear();
      inboxBytes_ = 0;
    }
    if (state_ == State::Closed && resetSent_ && !resume) return;
    state_ = State::Closed;
    openCallback_ = nullptr;
    if (stream_ && !resetSent_) {
      resetSent_ = true;
      reset = stream_;
    }
  }
  readable_.notify_all();
  writable_.notify_all();
  auto host = host_.lock();
  if (host && resume) host->pauseReading(false);
  if (host && reset) host->resetStream(*reset);
}

MessageStream::ReadResult DataChannelImpl::read(std::span<std::uint8_t> buffer) {
  std::unique_lock lock(mutex_);
  // Messages still queued are delivered after close. End comes only once the inbox is empty and
  // the state is Closed.
  readable_.wait(lock, [this] { return !inbox_.empty() || state_ == State::Closed; });
  if (inbox_.empty()) return {ReadStatus::End, 0};
  Message m = std::move(inbox_.front());
  inbox_.pop_front();
  inboxBytes_ -= m.data.size();
  if (readingPaused_ && inboxBytes_ <= kInboxLow) {
    readingPaused_ = false;
    if (auto host = host_.lock()) host->pauseReading(false);
  }
  // The message is already off the inbox when this throws, and the channel is closed first.
  if (m.data.size() > buffer.size()) {
    lock.unlock();
    close();
    throw Error("message too large: " + std::to_string(m.data.size()) + " bytes");
  }
  std::copy(m.data.begin(), m.data.end(), buffer.begin());
  return {m.status, m.data.size()};
}

bool DataChannelImpl::write(std::span<const std::uint8_t> message, std::chrono::steady_clock::time_point deadline) {
  if (message.size() > kMaxMessage) throw Error("message too large");
  // An empty message travels as one byte under its own PPID.
  std::size_t wire = message.empty() ? 1 : message.size();
  std::unique_lock lock(mutex_);
  // An empty queue admits a message of any size. Closing also ends the wait, and a closed channel
  // throws even when the deadline has passed.
  bool room = writable_.wait_until(
      lock, deadline, [&] { return state_ != State::Open || buffered_ == 0 || buffered_ + wire <= kSendQueueLimit; });
  if (state_ != State::Open) throw Error("data channel is closed");
  if (!room) return false;
  auto host = host_.lock();
  if (!host || !stream_) throw Error("data channel is closed");
  // buffered_ counts wire bytes, so an empty message adds 1, matching the one byte sent. sent()
  // later subtracts what SCTP took.
  buffered_ += wire;
  std::uint16_t stream = *stream_;
  lock.unlock();
  if (message.empty())
    host->sendOnStream(stream, ppid::BinaryEmpty, {0});
  else
    host->sendOnStream(stream, ppid::Binary, std::vector<std::uint8_t>(message.begin(), message.end()));
  return true;
}

void DataChannelImpl::assignStream(std::uint16_t stream) {
  std::lock_guard lock(mutex_);
  stream_ = stream;
}

std::optional<std::uint16_t> DataChannelImpl::stream() const {
  std::lock_guard lock(mutex_);
  return stream_;
}

bool DataChannelImpl::isOpen() const {
  std::lock_guard lock(mutex_);
  return state_ == State::Open;
}

void DataChannelImpl::opened() {
  std::function<void()> callback;
  {
    std::lock_guard lock(mutex_);
    // Only the first opened() while Connecting takes effect; after a close the open callback never
    // runs.
    if (state_ != State::Connecting) return;
    state_ = State::Open;
    callback = std::move(openCallback_);
    openCallback_ = nullptr;
  }
  writable_.notify_all();
  if (callback) callback();
}

void DataChannelImpl::received(std::uint32_t type, std::vector<std::uint8_t> data) {
  Message m;
  switch (type) {
    case ppid::Binary:
      m.status = ReadStatus::Binary;
      break;
    case ppid::String:
      m.status = ReadStatus::Text;
      break;
    case ppid::BinaryEmpty:
      m.status = ReadStatus::Binary;
      data.clear();
      break;
    case ppid::StringEmpty:
      m.status = ReadStatus::Text;
      data.clear();
      break;
    default:
      return;  // not a data-channel payload
  }
  m.data = std::move(data);
  bool pause = false;
  {
    std::lock_guard lock(mutex_);
    // Data for a closed channel is dropped. Crossing kInboxHigh pauses the host once, and read()
    // resumes it at or below kInboxLow.
    if (state_ == State::Closed) return;
    inboxBytes_ += m.data.size();
    inbox_.push_back(std::move(m));
    if (!readingPaused_ && inboxBytes_ > kInboxHigh) pause = readingPaused_ = true;
  }
  if (pause)
    if (auto host = host_.lock()) host->pauseReading(true);
  readable_.notify_one();
}

void DataChannelImpl::remoteReset() {
  // The peer has closed its side: answer with ours, as browsers do.
  close();
}

void DataChannelImpl::ended() {
  {
    std::lock_guard lock(mutex_);
    state_ = State::Closed;
    resetSent_ = true;
    openCallback_ = nullptr;
  }
  readable_.notify_all();
  writable_.notify_all();
}

void DataChannelImpl::sent(std::size_t bytes) {
  std::function<void()> low;
  {
    std::lock_guard lock(mutex_);
    std::size_t before = buffered_;
    // buffered_ is clamped at zero when more is reported than was counted. The low callback fires
    // only on a downward crossing. For example, with threshold 1000 and buffered 1500, sent(600)
    // leaves 900 and fires; a further sent that leaves 400 does not fire again.
    buffered_ = bytes > buffered_ ? 0 : buffered_ - bytes;
    if (before > threshold_ && buffered_ <= threshold_) low = lowCallback_;
  }
  writable_.notify_all();
  if (low)
    if (auto host = host_.lock()) host->runCallback(std::move(low));
}

}  // namespace quillo::rtc
