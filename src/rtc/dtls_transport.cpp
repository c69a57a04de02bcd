/*
 * Runs a DTLS endpoint on OpenSSL without a socket. Incoming datagrams are written into a memory
 * BIO, and each write OpenSSL makes goes through a custom BIO into outgoing_ as one packet. Every
 * entry point works under mutex_, collecting state changes and decrypted records, and ends in
 * finish. finish unlocks, then sends the packets and reports the changes and records through the
 * callbacks. While Connecting, an event-loop timer drives retransmission. The peer is accepted
 * only if its leaf certificate's digest equals the expected fingerprint.
 */
#include "dtls_transport.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>

#include "stack.h"

namespace quillo::rtc {

namespace {

constexpr int kMtu = 1200;

// Each write from OpenSSL becomes one outgoing packet. Returning the full length means OpenSSL
// never sees a partial write.
int bioWrite(BIO* bio, const char* data, int len) {
  auto* self = static_cast<DtlsTransport*>(BIO_get_data(bio));
  if (len > 0) self->outgoing_.emplace_back(data, data + len);
  return len;
}

long bioCtrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    // The MTU query answers kMtu, matching SSL_set_mtu and DTLS_set_link_mtu below. Pending counts
    // are zero because this BIO holds nothing.
    case BIO_CTRL_DGRAM_QUERY_MTU:
      return kMtu;
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING:
      return 0;
    default:
      return 0;
  }
}

int bioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* writeMethod() {
  // One BIO_METHOD serves the whole process; it is created on first use and never freed.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quillo dtls writer");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

// Retransmission: start at 100 ms rather than OpenSSL's second, doubling to 3 s.
unsigned int timerCallback(SSL*, unsigned int previous) {
  // Values are microseconds: 100000 first, then doubling (100, 200, 400, 800, 1600 ms) until
  // capped at 3 s.
  if (previous == 0) return 100000;
  return std::min(previous * 2, 3000000u);
}

std::string lastError() {
  unsigned long e = ERR_get_error();
  if (!e) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace

std::vector<std::uint8_t> certificateDigest(X509* cert, const std::string& algorithm) {
  const EVP_MD* md = nullptr;
  if (algorithm == "sha-256")
    md = EVP_sha256();
  else if (algorithm == "sha-384")
    md = EVP_sha384();
  else if (algorithm == "sha-512")
    md = EVP_sha512();
  else if (algorithm == "sha-1")
    md = EVP_sha1();
  // An unknown algorithm name or a failed digest gives an empty vector, which fingerprintMatches
  // treats as no match.
  if (!md) return {};
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!X509_digest(cert, md, buf, &len)) return {};
  return {buf, buf + len};
}

Certificate::Certificate() {
  key_ = EVP_EC_gen("P-256");
  if (!key_) throw Error("cannot make a DTLS key: " + lastError());
  cert_ = X509_new();
  X509_set_version(cert_, 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert_));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert_), -86400);
  X509_gmtime_adj(X509_getm_notAfter(cert_), 30L * 86400);
  X509_set_pubkey(cert_, key_);
  X509_NAME* name = X509_get_subject_name(cert_);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("quillo"), -1, -1, 0);
  X509_set_issuer_name(cert_, name);
  if (!X509_sign(cert_, key_, EVP_sha256())) throw Error("cannot sign the DTLS certificate: " + lastError());
  sha256_ = certificateDigest(cert_, "sha-256");
}

Certificate::~Certificate() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

int verifyPeer(int, X509_STORE_CTX* store) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self = static_cast<DtlsTransport*>(SSL_get_app_data(ssl));
  // Only the leaf matters: it must be the certificate the description named.
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  return cert && self->fingerprintMatches(cert) ? 1 : 0;
}

bool DtlsTransport::fingerprintMatches(X509* cert) const {
  auto digest = certificateDigest(cert, fpAlgorithm_);
  return !digest.empty() && digest == fingerprint_;
}

void DtlsTransport::prepareLibrary() {
  SSL_CTX* ctx = SSL_CTX_new(DTLS_method());
  if (ctx) {
    SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384");
    SSL_CTX_free(ctx);
  }
}

DtlsTransport::DtlsTransport(EventLoop& loop, std::shared_ptr<Certificate> certificate, Callbacks callbacks)
    : loop_(loop), certificate_(std::move(certificate)), callbacks_(std::move(callbacks)) {
  ctx_ = SSL_CTX_new(DTLS_method());
  if (!ctx_) throw Error("cannot create the DTLS context");
  SSL_CTX_set_min_proto_version(ctx_, DTLS1_2_VERSION);
  SSL_CTX_set_cipher_list(ctx_,
                          "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384:"
                          "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384");
  SSL_CTX_set1_groups_list(ctx_, "X25519:P-256:P-384");
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verifyPeer);
  SSL_CTX_set_read_ahead(ctx_, 1);
  // OpenSSL does not query the MTU itself, so the fixed kMtu set below governs record size.
  SSL_CTX_set_options(ctx_, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  if (SSL_CTX_use_certificate(ctx_, certificate_->x509()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx_, certificate_->key()) != 1)
    throw Error("cannot use the DTLS certificate");
  ssl_ = SSL_new(ctx_);
  // The app data lets verifyPeer find this transport from the SSL handle, just as the write BIO's
  // data does for bioWrite.
  SSL_set_app_data(ssl_, this);
  rbio_ = BIO_new(BIO_s_mem());
  // An empty read BIO returns -1 with retry set, so SSL calls report WANT_READ instead of end of
  // file.
  BIO_set_mem_eof_return(rbio_, -1);
  BIO* wbio = BIO_new(writeMethod());
  BIO_set_data(wbio, this);
  SSL_set_bio(ssl_, rbio_, wbio);
  SSL_set_mtu(ssl_, kMtu);
  DTLS_set_link_mtu(ssl_, kMtu);
  DTLS_set_timer_cb(ssl_, timerCallback);
}

DtlsTransport::~DtlsTransport() {
  // The timer is cancelled before ssl_ is freed. The scheduled callback holds only a weak pointer
  // and does nothing once this object is gone.
  loop_.cancel(timer_);
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
}

DtlsTransport::State DtlsTransport::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void DtlsTransport::setState(State s, std::vector<State>& changes) {
  if (state_ == s) return;
  state_ = s;
  changes.push_back(s);
}

void DtlsTransport::flushOutgoing(std::vector<std::vector<std::uint8_t>>& out) { out.swap(outgoing_); }

void DtlsTransport::finish(std::unique_lock<std::mutex>& lock, std::vector<State>& changes,
                           std::vector<std::vector<std::uint8_t>>& records) {
  std::vector<std::vector<std::uint8_t>> out;
  flushOutgoing(out);
  lock.unlock();
  for (auto& p : out) callbacks_.send(p);
  // Connected is reported before the records read in the same step, and every other change after
  // them. A listener therefore learns of the connection before its first data, and of a close or
  // failure after the last data.
  for (auto s : changes)
    if (s == State::Connected && callbacks_.state) callbacks_.state(s);
  for (auto& r : records) callbacks_.data(std::move(r));
  for (auto s : changes)
    if (s != State::Connected && callbacks_.state) callbacks_.state(s);
}

void DtlsTransport::start(bool client, std::string algorithm, std::vector<std::uint8_t> fingerprint) {
  std::unique_lock lock(mutex_);
  if (started_) return;
  started_ = true;
  client_ = client;
  fpAlgorithm_ = std::move(algorithm);
  fingerprint_ = std::move(fingerprint);
  std::vector<State> changes;
  std::vector<std::vector<std::uint8_t>> records;
  setState(State::Connecting, changes);
  if (client)
    SSL_set_connect_state(ssl_);
  else
    SSL_set_accept_state(ssl_);
  // Only the client sends first. The server waits for the peer's flight, which may already be held
  // in early_.
  if (client) handshakeStep(lock, changes);
  auto early = std::move(early_);
  early_.clear();
  for (auto& p : early) {
    // Packets that arrived before start are replayed in order, each one run through the handshake
    // or read just as receive would handle it.
    BIO_write(rbio_, p.data(), static_cast<int>(p.size()));
    if (state_ == State::Connecting) handshakeStep(lock, changes);
    if (state_ == State::Connected) readRecords(records, changes);
  }
  finish(lock, changes, records);
}

void DtlsTransport::handshakeStep(std::unique_lock<std::mutex>&, std::vector<State>& changes) {
  int r = SSL_do_handshake(ssl_);
  // On completion the timer stops and the peer certificate is compared once more. No certificate,
  // or a mismatch, gives Failed rather than Connected.
  if (r == 1) {
    loop_.cancel(timer_);
    timer_ = 0;
    X509* peer = SSL_get1_peer_certificate(ssl_);
    bool ok = peer && fingerprintMatches(peer);
    X509_free(peer);
    setState(ok ? State::Connected : State::Failed, changes);
    return;
  }
  int err = SSL_get_error(ssl_, r);
  // Waiting for the peer is normal mid-handshake, and the timer is rearmed from OpenSSL's current
  // timeout.
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
    armTimer();
    return;
  }
  // Any other error clears this thread's OpenSSL error queue and fails the transport.
  ERR_clear_error();
  loop_.cancel(timer_);
  timer_ = 0;
  setState(State::Failed, changes);
}

void DtlsTransport::readRecords(std::vector<std::vector<std::uint8_t>>& records, std::vector<State>& changes) {
  // 16384 bytes is the largest plaintext a record carries, and each successful SSL_read yields one
  // record.
  std::uint8_t buf[16384 + 256];
  for (;;) {
    int n = SSL_read(ssl_, buf, sizeof buf);
    if (n > 0) {
      recordsReceived_.fetch_add(1, std::memory_order_relaxed);
      records.emplace_back(buf, buf + n);
      continue;
    }
    int err = SSL_get_error(ssl_, n);
    // A close_notify from the peer gives Closed. A want-read or want-write result means the BIO is
    // drained and nothing changes.
    if (err == SSL_ERROR_ZERO_RETURN) {
      setState(State::Closed, changes);
    } else if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      ERR_clear_error();
      setState(State::Failed, changes);
    }
    return;
  }
}

void DtlsTransport::armTimer() {
  struct timeval tv {};
  if (DTLSv1_get_timeout(ssl_, &tv) != 1) return;
  loop_.cancel(timer_);
  // Truncating to milliseconds could fire early, so 1 ms is added: a timeout of 0 s and 250000 µs
  // gives 251 ms.
  auto ms = std::chrono::milliseconds(tv.tv_sec * 1000 + tv.tv_usec / 1000 + 1);
  std::weak_ptr<DtlsTransport> weak = weak_from_this();
  timer_ = loop_.schedule(ms, [weak] {
    if (auto self = weak.lock()) self->onTimer();
  });
}

void DtlsTransport::onTimer() {
  std::unique_lock lock(mutex_);
  timer_ = 0;
  if (state_ != State::Connecting) return;
  std::vector<State> changes;
  std::vector<std::vector<std::uint8_t>> records;
  // DTLSv1_handle_timeout retransmits the last flight into outgoing_, which finish then sends. A
  // negative result fails the handshake.
  if (DTLSv1_handle_timeout(ssl_) < 0)
    setState(State::Failed, changes);
  else
    armTimer();
  finish(lock, changes, records);
}

void DtlsTransport::receive(std::span<const std::uint8_t> packet) {
  // DTLS records start with a content type of 20 to 63.
  if (packet.empty() || packet[0] < 20 || packet[0] > 63) return;
  std::unique_lock lock(mutex_);
  if (!started_) {
    // Before start, up to 32 packets are kept for replay; later ones are dropped.
    if (early_.size() < 32) early_.emplace_back(packet.begin(), packet.end());
    return;
  }
  if (state_ != State::Connecting && state_ != State::Connected) return;
  std::vector<State> changes;
  std::vector<std::vector<std::uint8_t>> records;
  BIO_write(rbio_, packet.data(), static_cast<int>(packet.size()));
  if (state_ == State::Connecting) handshakeStep(lock, changes);
  if (state_ == State::Connected)
    readRecords(records, changes);
  else
    (void)BIO_reset(rbio_);
  finish(lock, changes, records);
}

bool DtlsTransport::send(std::span<const std::uint8_t> data) {
  std::unique_lock lock(mutex_);
  if (state_ != State::Connected) return false;
  // Writing is refused unless the state is Connected. A failed SSL_write still runs finish, so
  // anything placed in outgoing_ is sent.
  int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
  std::vector<State> changes;
  std::vector<std::vector<std::uint8_t>> records;
  if (n <= 0) {
    ERR_clear_error();
    finish(lock, changes, records);
    return false;
  }
  recordsSent_.fetch_add(1, std::memory_order_relaxed);
  finish(lock, changes, records);
  return true;
}

void DtlsTransport::close() {
  std::unique_lock lock(mutex_);
  loop_.cancel(timer_);
  timer_ = 0;
  if (state_ == State::Connected) SSL_shutdown(ssl_);
  std::vector<State> changes;
  std::vector<std::vector<std::uint8_t>> records;
  if (state_ != State::Failed) setState(State::Closed, changes);
  // Our own close is not reported back to us.
  changes.clear();
  finish(lock, changes, records);
}

}  // namespace quillo::rtc
