// A test and benchmark driver for the data-channel stack: one peer connection
// steered by JSON lines on stdin, reporting JSON lines on stdout. Used by the
// interop tests and benchmarks against Chromium; not part of the program.
//
// Commands: {"cmd":"channel","label":L} {"cmd":"local"}
//   {"cmd":"remote","description":{type,sdp}} {"cmd":"candidate","candidate":{candidate,sdpMid,sdpMLineIndex}}
//   {"cmd":"send","bytes":N,"size":S,"seed":K} {"cmd":"expect","bytes":N,"size":S,"seed":K,"verify":true}
//   {"cmd":"read","count":N} {"cmd":"watchEnd"} {"cmd":"closeChannel"} {"cmd":"close"} {"cmd":"stats"} {"cmd":"quit"}
// "stats" answers the CPU time used, the transports' counters and the
// association's windows sampled every 50 ms since the previous "stats".
// Events: candidate, state, signaling, description, channel, open, sent, received, end, stats, error.
#include <sys/resource.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "stack.h"

using namespace quillo::rtc;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Serialises every event line, since the command loop, the stack's callbacks and the worker
// threads all emit; std::endl flushes each line so the driver sees it at once.
std::mutex outMutex;
void emit(const json& j) {
  std::lock_guard lock(outMutex);
  std::cout << j.dump() << std::endl;
}

// Byte i of message n; the same formula runs in the browser.
inline std::uint8_t patternByte(std::uint32_t seed, std::uint32_t n, std::uint32_t i) {
  // Worked example: seed 0, message 1, byte 300 gives 0 + 131 + 2100 + 1 = 2232, truncated to 8
  // bits = 184. The i >> 8 term shifts each 256-byte block, so the pattern does not repeat every
  // 256 bytes.
  return static_cast<std::uint8_t>(seed + n * 131u + i * 7u + (i >> 8));
}

// Voluntary plus involuntary context switches of the whole process since it started; the count is
// cumulative, not reset by "stats".
long contextSwitches() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_nvcsw + ru.ru_nivcsw;
}

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // User plus system CPU time in seconds; both microsecond parts are added before dividing by 1e6.
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Copies every transport counter under a key of the same name, for the "stats" answer.
json statsJson(const TransportStats& s) {
  return {{"datagramsSent", s.datagramsSent},
          {"datagramsReceived", s.datagramsReceived},
          {"datagramBytesSent", s.datagramBytesSent},
          {"datagramBytesReceived", s.datagramBytesReceived},
          {"datagramSendCalls", s.datagramSendCalls},
          {"recordsSent", s.recordsSent},
          {"recordsReceived", s.recordsReceived},
          {"packetsSent", s.packetsSent},
          {"packetsReceived", s.packetsReceived},
          {"packetBytesSent", s.packetBytesSent},
          {"packetBytesReceived", s.packetBytesReceived},
          {"dataChunksSent", s.dataChunksSent},
          {"dataChunksReceived", s.dataChunksReceived},
          {"dataPacketsSent", s.dataPacketsSent},
          {"dataPacketsReceived", s.dataPacketsReceived},
          {"fullPacketsSent", s.fullPacketsSent},
          {"fullPacketsReceived", s.fullPacketsReceived},
          {"sacksSent", s.sacksSent},
          {"sacksReceived", s.sacksReceived},
          {"gapSacksSent", s.gapSacksSent},
          {"gapSacksReceived", s.gapSacksReceived},
          {"duplicateTsnsReported", s.duplicateTsnsReported},
          {"retransmittedChunks", s.retransmittedChunks},
          {"fastRetransmits", s.fastRetransmits},
          {"timerRetransmits", s.timerRetransmits},
          {"duplicateDataReceived", s.duplicateDataReceived},
          {"windowProbes", s.windowProbes},
          {"burstLimited", s.burstLimited},
          {"heartbeatsDemanded", s.heartbeatsDemanded},
          {"sctpTurnsOnWorker", s.sctpTurnsOnWorker},
          {"sctpTurnsOnLoop", s.sctpTurnsOnLoop},
          {"recordsOnLoop", s.recordsOnLoop},
          {"cwnd", s.cwnd},
          {"peerRwnd", s.peerRwnd},
          {"srttMs", s.srttMs},
          {"inFlightChunks", s.inFlightChunks},
          {"queuedChunks", s.queuedChunks},
          {"iceConnectedMs", s.iceConnectedMs},
          {"dtlsConnectedMs", s.dtlsConnectedMs},
          {"sctpUpMs", s.sctpUpMs}};
}

// Holds the peer connection and the one channel it uses. Each send, expect, read and watchEnd runs
// on its own thread kept in threads, and each first waits for the stream that appears when the
// channel opens.
struct Tool {
  std::shared_ptr<PeerConnection> pc;
  // Window samples ([ms, cwnd, peer rwnd, chunks in flight, smoothed RTT ms]) taken while the
  // channel is open.
  std::mutex sampleMutex;
  // Capped at 20000 samples: at one per 50 ms that is about 1000 s between two "stats" commands;
  // past the cap new samples are dropped until takeSamples clears the vector.
  std::vector<std::array<std::uint32_t, 5>> samples;
  // exchange returns the previous value, so only the first call starts a sampler thread; later
  // channel opens do nothing.
  std::atomic<bool> sampling{false};
  Clock::time_point sampleStart{};

  void startSampling() {
    if (sampling.exchange(true)) return;
    sampleStart = Clock::now();
    threads.emplace_back([this] {
      // The sampler never returns; it runs until main detaches it and ends the process.
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto st = pc->stats();
        // Milliseconds since sampling began, stored as the first of the five sample fields.
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sampleStart).count();
        std::lock_guard lock(sampleMutex);
        if (samples.size() < 20000)
          samples.push_back({std::uint32_t(ms), st.cwnd, st.peerRwnd, st.inFlightChunks, st.srttMs});
      }
    });
  }

  // Hands over and clears the samples, so each "stats" answer covers only the time since the
  // previous one.
  json takeSamples() {
    std::lock_guard lock(sampleMutex);
    json out = json::array();
    for (auto& x : samples) out.push_back({x[0], x[1], x[2], x[3], x[4]});
    samples.clear();
    return out;
  }

  // Guards channel, stream and remoteSetAt; cv wakes waitStream when the stream appears and send
  // when the buffered amount falls to the low mark.
  std::mutex mutex;
  std::condition_variable cv;
  std::shared_ptr<DataChannel> channel;
  std::shared_ptr<MessageStream> stream;
  Clock::time_point remoteSetAt{};
  std::vector<std::thread> threads;

  // The first channel wins: any later one, whether created here or announced by the peer, is
  // closed at once. Only announced channels produce a "channel" event.
  void adopt(std::shared_ptr<DataChannel> dc, bool announced) {
    {
      std::lock_guard lock(mutex);
      if (channel) {
        dc->close();
        return;
      }
      channel = dc;
    }
    if (announced) emit({{"event", "channel"}, {"label", dc->label()}});
    dc->onOpen([this, dc] {
      auto s = dc->takeStream();
      // The low mark of 256 KiB is below the 1 MiB ceiling send waits on, so a woken writer finds
      // room for several messages before it has to wait again.
      dc->setBufferedAmountLowThreshold(256 * 1024);
      dc->onBufferedAmountLow([this] { cv.notify_all(); });
      double ms = 0;
      {
        std::lock_guard lock(mutex);
        stream = s;
        // msSinceRemote stays 0 when no remote description has been set yet.
        if (remoteSetAt != Clock::time_point{})
          ms = std::chrono::duration<double, std::milli>(Clock::now() - remoteSetAt).count();
      }
      cv.notify_all();
      startSampling();
      emit({{"event", "open"}, {"msSinceRemote", ms}});
    });
  }

  // Waits at most 30 s; a null result means the channel never opened and callers report "no open
  // channel".
  std::shared_ptr<MessageStream> waitStream() {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, std::chrono::seconds(30), [this] { return stream != nullptr; });
    return stream;
  }

  // Splits bytes into messages of size bytes, the last one shorter: 150000 bytes at 61440 gives
  // 61440, 61440 and 27120. fill comes from the command's "verify" field and decides whether the
  // pattern is written.
  void send(std::uint64_t bytes, std::size_t size, std::uint32_t seed, bool fill) {
    threads.emplace_back([this, bytes, size, seed, fill] {
      auto s = waitStream();
      if (!s) return emit({{"event", "error"}, {"message", "no open channel"}});
      // The clock starts once the stream is open, so the reported seconds exclude connection
      // setup.
      auto start = Clock::now();
      std::vector<std::uint8_t> msg;
      std::uint64_t sent = 0;
      std::uint32_t n = 0;
      try {
        while (sent < bytes) {
          std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(size, bytes - sent));
          msg.resize(len);
          if (fill)
            for (std::uint32_t i = 0; i < len; ++i) msg[i] = patternByte(seed, n, i);
          // Back-pressure as the page does it: above 1 MiB wait for the low mark.
          {
            std::unique_lock lock(mutex);
            // The predicate is checked under the tool's mutex; the buffered-amount-low callback
            // and the open handler notify cv to recheck it.
            cv.wait_for(lock, std::chrono::seconds(60), [&] { return channel->bufferedAmount() <= 1024 * 1024; });
          }
          // A false result means the 60 s deadline passed before the message was taken.
          if (!s->write(msg, Clock::now() + std::chrono::seconds(60)))
            return emit({{"event", "error"}, {"message", "write timed out"}});
          sent += len;
          ++n;
        }
      } catch (const Error& e) {
        return emit({{"event", "error"}, {"message", e.what()}});
      }
      double secs = std::chrono::duration<double>(Clock::now() - start).count();
      emit({{"event", "sent"}, {"bytes", sent}, {"seconds", secs}});
    });
  }

  // Reads until the byte count is reached or the channel ends. Each message must be binary and
  // exactly the size the sender's split gives, and when verify is set it must match the pattern.
  // The first mismatch stops the loop.
  void expect(std::uint64_t bytes, std::size_t size, std::uint32_t seed, bool verify) {
    threads.emplace_back([this, bytes, size, seed, verify] {
      auto s = waitStream();
      if (!s) return emit({{"event", "error"}, {"message", "no open channel"}});
      std::vector<std::uint8_t> buf(65536);
      std::uint64_t got = 0;
      std::uint32_t n = 0;
      Clock::time_point first{};
      bool ok = true;
      try {
        while (got < bytes) {
          auto r = s->read(buf);
          if (r.status == MessageStream::ReadStatus::End) break;
          // The throughput clock starts at the first message, so time spent waiting for the sender
          // is not counted.
          if (first == Clock::time_point{}) first = Clock::now();
          std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, bytes - got));
          // want mirrors send's split: with 150000 bytes at 61440 the third message must be 27120
          // bytes.
          if (r.status != MessageStream::ReadStatus::Binary || r.size != want) ok = false;
          if (verify && ok)
            for (std::uint32_t i = 0; i < r.size; ++i)
              if (buf[i] != patternByte(seed, n, i)) {
                ok = false;
                break;
              }
          got += r.size;
          ++n;
          if (!ok) break;
        }
      } catch (const Error& e) {
        return emit({{"event", "error"}, {"message", e.what()}});
      }
      // Seconds from the first message to the end; 0 when nothing arrived.
      double secs = first == Clock::time_point{} ? 0 : std::chrono::duration<double>(Clock::now() - first).count();
      // messages counts every read message, including one that failed a check; ok also needs the
      // full byte count, so an early End reports false.
      emit({{"event", "received"}, {"bytes", got}, {"messages", n}, {"ok", ok && got == bytes}, {"seconds", secs}});
    });
  }

  // Reports the kind and size of each of the next `count` messages.
  void readSome(int count) {
    // text carries up to the first 64 bytes of any message, binary ones included. Read errors are
    // reported as "readError", not "error".
    threads.emplace_back([this, count] {
      auto s = waitStream();
      if (!s) return emit({{"event", "error"}, {"message", "no open channel"}});
      std::vector<std::uint8_t> buf(65536);
      try {
        for (int i = 0; i < count; ++i) {
          auto r = s->read(buf);
          const char* kind = r.status == MessageStream::ReadStatus::Binary ? "binary"
                             : r.status == MessageStream::ReadStatus::Text ? "text"
                                                                           : "end";
          emit({{"event", "message"},
                {"kind", kind},
                {"size", r.size},
                {"text", std::string(buf.begin(),
                                     buf.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(r.size, 64)))}});
          if (r.status == MessageStream::ReadStatus::End) break;
        }
      } catch (const Error& e) {
        emit({{"event", "readError"}, {"message", e.what()}});
      }
    });
  }

  // Counts any messages left after the transfers until End. A read error also ends the loop, and
  // "end" is still emitted.
  void watchEnd() {
    threads.emplace_back([this] {
      auto s = waitStream();
      if (!s) return;
      // Only used after the transfers: reads until the channel ends.
      std::vector<std::uint8_t> buf(65536);
      std::size_t extra = 0;
      try {
        for (;;) {
          auto r = s->read(buf);
          if (r.status == MessageStream::ReadStatus::End) break;
          ++extra;
        }
      } catch (const Error&) {
      }
      emit({{"event", "end"}, {"extraMessages", extra}});
    });
  }
};

// The browser's form carries a "candidate:" prefix that the stack's Candidate holds without; the
// local-candidate handler in main adds it back. A missing or non-string sdpMid, or a non-numeric
// sdpMLineIndex, stays unset.
Candidate candidateFrom(const json& j) {
  Candidate c;
  std::string line = j.value("candidate", "");
  if (line.rfind("candidate:", 0) == 0) line = line.substr(10);
  c.candidate = line;
  if (j.contains("sdpMid") && j["sdpMid"].is_string()) c.sdpMid = j["sdpMid"].get<std::string>();
  if (j.contains("sdpMLineIndex") && j["sdpMLineIndex"].is_number())
    c.sdpMLineIndex = j["sdpMLineIndex"].get<std::uint16_t>();
  return c;
}

}  // namespace

// Loopback candidates are allowed unless "--no-loopback" is given. All callbacks are set before
// "ready", so no event is lost.
int main(int argc, char** argv) {
  Configuration config;
  config.allowLoopback = true;
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--no-loopback") config.allowLoopback = false;
  Tool tool;
  tool.pc = createPeerConnection(config);
  tool.pc->onLocalCandidate([](Candidate c) {
    emit({{"event", "candidate"},
          {"candidate",
           {{"candidate", "candidate:" + c.candidate},
            {"sdpMid", c.sdpMid ? json(*c.sdpMid) : json(nullptr)},
            {"sdpMLineIndex", c.sdpMLineIndex ? json(*c.sdpMLineIndex) : json(nullptr)}}}});
  });
  // Reports ms since the remote description was set, or 0 before that.
  tool.pc->onStateChange([&tool](PeerState s) {
    double ms = 0;
    {
      std::lock_guard lock(tool.mutex);
      if (tool.remoteSetAt != Clock::time_point{})
        ms = std::chrono::duration<double, std::milli>(Clock::now() - tool.remoteSetAt).count();
    }
    emit({{"event", "state"}, {"state", toString(s)}, {"msSinceRemote", ms}});
  });
  tool.pc->onSignalingStateChange([](SignalingState s) { emit({{"event", "signaling"}, {"state", toString(s)}}); });
  tool.pc->onDataChannel([&](std::shared_ptr<DataChannel> dc) { tool.adopt(std::move(dc), true); });
  emit({{"event", "ready"}});

  std::string line;
  // One JSON command per line. Any exception from parsing or handling becomes an "error" event
  // with the first 200 characters of the line, and the loop goes on. Unknown command names are
  // ignored.
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    json cmd;
    try {
      cmd = json::parse(line);
      std::string name = cmd.at("cmd");
      if (name == "channel") {
        // The label defaults to "data".
        tool.adopt(tool.pc->createDataChannel(cmd.value("label", "data")), false);
      } else if (name == "local") {
        tool.pc->setLocalDescription();
        auto d = *tool.pc->localDescription();
        emit({{"event", "description"}, {"description", {{"type", d.type}, {"sdp", d.sdp}}}});
      } else if (name == "remote") {
        {
          std::lock_guard lock(tool.mutex);
          // Stamped before setRemoteDescription, so the open and state timings include applying
          // the description.
          tool.remoteSetAt = Clock::now();
        }
        tool.pc->setRemoteDescription(Description{cmd["description"]["type"], cmd["description"]["sdp"]});
        emit({{"event", "remoteSet"}});
      } else if (name == "candidate") {
        tool.pc->addRemoteCandidate(candidateFrom(cmd["candidate"]));
      } else if (name == "send") {
        // "bytes" is required; if it is missing, the null value fails to convert and the command
        // ends as an error event. size defaults to 61440, seed to 0 and verify to true.
        tool.send(cmd["bytes"], cmd.value("size", 61440), cmd.value("seed", 0), cmd.value("verify", true));
      } else if (name == "expect") {
        tool.expect(cmd["bytes"], cmd.value("size", 61440), cmd.value("seed", 0), cmd.value("verify", true));
      } else if (name == "read") {
        tool.readSome(cmd.value("count", 1));
      } else if (name == "watchEnd") {
        tool.watchEnd();
      } else if (name == "closeChannel") {
        std::shared_ptr<DataChannel> dc;
        {
          std::lock_guard lock(tool.mutex);
          // The channel is copied under the lock and closed outside it, so close callbacks can
          // take the mutex.
          dc = tool.channel;
        }
        if (dc) dc->close();
        emit({{"event", "channelClosed"}});
      } else if (name == "close") {
        tool.pc->close();
        emit({{"event", "closed"}});
      } else if (name == "stats") {
        emit({{"event", "stats"},
              {"cpuSeconds", cpuSeconds()},
              {"contextSwitches", contextSwitches()},
              {"transport", statsJson(tool.pc->stats())},
              {"samples", tool.takeSamples()}});
      } else if (name == "quit") {
        // End of input also leaves the loop.
        break;
      }
    } catch (const std::exception& e) {
      emit({{"event", "error"}, {"message", e.what()}, {"cmd", line.substr(0, 200)}});
    }
  }
  tool.pc->close();
  // The worker threads may be blocked in reads or sleeping in the sampler, so they are detached,
  // not joined.
  for (auto& t : tool.threads) t.detach();
  emit({{"event", "bye"}, {"cpuSeconds", cpuSeconds()}});
  // _Exit skips destructors, so detached threads still touching tool cannot race its teardown;
  // every event line was already flushed by std::endl.
  std::_Exit(0);
}
