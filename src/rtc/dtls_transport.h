// DTLS transport over the ICE transport: OpenSSL DTLS 1.2 with memory BIOs,
// a fresh self-signed P-256 certificate per connection, the peer's
// certificate checked against the fingerprint of its description, the
// client or server role from a=setup, retransmission timers and close_notify.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "event_loop.h"

namespace quillo::rtc {

// A key pair and its self-signed certificate; made fresh for each connection.
class Certificate {
 public:
  Certificate();
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;
  X509* x509() const { return cert_; }
  EVP_PKEY* key() const { return key_; }
  const std::vector<std::uint8_t>& sha256() const { return sha256_; }

 private:
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  std::vector<std::uint8_t> sha256_;
};

// The digest of a certificate with an SDP fingerprint algorithm name ("sha-256").
std::vector<std::uint8_t> certificateDigest(X509* cert, const std::string& algorithm);

class DtlsTransport : public std::enable_shared_from_this<DtlsTransport> {
 public:
  // OpenSSL's process-wide set-up (its configuration, providers and DTLS
  // method tables), done by the first transport if not before.
  static void prepareLibrary();
  enum class State { New, Connecting, Connected, Failed, Closed };
  struct Callbacks {
    std::function<void(std::span<const std::uint8_t>)> send;  // a datagram for the ICE transport
    std::function<void(State)> state;
    std::function<void(std::vector<std::uint8_t>)> data;  // one decrypted record (an SCTP packet)
  };

  DtlsTransport(EventLoop& loop, std::shared_ptr<Certificate> certificate, Callbacks callbacks);
  ~DtlsTransport();

  // Starts the handshake once the role and the peer's fingerprint are known.
  void start(bool client, std::string fingerprintAlgorithm, std::vector<std::uint8_t> fingerprint);
  // A datagram from the ICE transport; held until start() if it comes early.
  void receive(std::span<const std::uint8_t> packet);
  // Encrypts and sends one record; false when the handshake has not finished.
  bool send(std::span<const std::uint8_t> data);
  // Sends close_notify; idempotent.
  void close();
  State state() const;

  // Application-data records sent and received since the handshake.
  std::uint64_t recordsSent() const { return recordsSent_.load(std::memory_order_relaxed); }
  std::uint64_t recordsReceived() const { return recordsReceived_.load(std::memory_order_relaxed); }

 private:
  friend int verifyPeer(int, X509_STORE_CTX*);
  void handshakeStep(std::unique_lock<std::mutex>& lock, std::vector<State>& changes);
  void readRecords(std::vector<std::vector<std::uint8_t>>& records, std::vector<State>& changes);
  void armTimer();
  void onTimer();
  void setState(State s, std::vector<State>& changes);
  void flushOutgoing(std::vector<std::vector<std::uint8_t>>& out);
  void finish(std::unique_lock<std::mutex>& lock, std::vector<State>& changes,
              std::vector<std::vector<std::uint8_t>>& records);

 public:
  // Filled by the BIO while the lock is held.
  std::vector<std::vector<std::uint8_t>> outgoing_;
  bool fingerprintMatches(X509* cert) const;

 private:
  EventLoop& loop_;
  std::shared_ptr<Certificate> certificate_;
  Callbacks callbacks_;
  mutable std::mutex mutex_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;
  bool started_ = false;
  bool client_ = false;
  State state_ = State::New;
  std::string fpAlgorithm_;
  std::vector<std::uint8_t> fingerprint_;
  std::vector<std::vector<std::uint8_t>> early_;
  guint timer_ = 0;
  std::atomic<std::uint64_t> recordsSent_{0}, recordsReceived_{0};
};

}  // namespace quillo::rtc
