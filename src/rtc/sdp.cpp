/*
 * Reads and writes the session descriptions of a data-channel-only session. parse() walks the text
 * line by line and files each attribute under the session level or under the m= section it
 * follows. It then takes the first usable application section and falls back to session-level
 * values for credentials, fingerprint, setup and candidates. Candidate lines go through
 * parseCandidate() and writeCandidate(), and write() emits one fixed application section. Bad
 * input throws std::invalid_argument, except in parseCandidate(), which returns nullopt.
 */
#include "sdp.h"

#include "sctp_params.h"

#include <charconv>
#include <stdexcept>

namespace quillo::rtc::sdp {
namespace {

// Splits on runs of spaces and tabs and never yields empty tokens, so " a\t b " gives {"a","b"}.
// The views point into s, so the caller's text must outlive the result.
std::vector<std::string_view> splitSpaces(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Succeeds only when from_chars consumes the whole string. "12x", an empty string and a value out
// of T's range (result_out_of_range) all return false.
template <typename T>
bool parseNumber(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// ASCII-only lowercasing; it does not depend on the locale.
std::string lower(std::string_view s) {
  std::string r(s);
  for (auto& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects "<algorithm> <hex>", with each byte written as two hex digits and bytes separated by
// single colons. For example, "SHA-256 AB:0f" gives "sha-256" and {0xAB,0x0F}. Odd digit counts,
// "AB0F", "AB::0F" and a trailing colon are all rejected. On failure the outputs are left
// untouched. At most 64 bytes are accepted.
bool parseFingerprint(std::string_view value, std::string& algorithm, std::vector<std::uint8_t>& digest) {
  auto parts = splitSpaces(value);
  if (parts.size() != 2) return false;
  std::vector<std::uint8_t> bytes;
  std::string_view hex = parts[1];
  std::size_t i = 0;
  while (i < hex.size()) {
    if (i + 2 > hex.size()) return false;
    int hi = hexValue(hex[i]), lo = hexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    i += 2;
    if (i < hex.size()) {
      if (hex[i] != ':') return false;
      ++i;
      if (i == hex.size()) return false;
    }
  }
  if (bytes.empty() || bytes.size() > 64) return false;
  algorithm = lower(parts[0]);
  digest = std::move(bytes);
  return true;
}

// The character set for ICE credentials. It admits '-', '_', '=' and '.' in addition to letters,
// digits, '+' and '/'.
bool validIceChars(std::string_view s) {
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
              c == '-' || c == '_' || c == '=' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Accepts the line with or without "a=" and "candidate:" and trims trailing CR, LF and spaces.
// Fields are positional: foundation, component, transport, priority, address, port, the literal
// "typ", then the type, followed by key/value pairs. Any invalid field makes the whole line
// nullopt.
std::optional<CandidateLine> parseCandidate(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
  if (line.starts_with("a=")) line.remove_prefix(2);
  if (line.starts_with("candidate:")) line.remove_prefix(10);
  auto f = splitSpaces(line);
  if (f.size() < 8 || f[6] != "typ") return std::nullopt;
  CandidateLine c;
  // foundation = 1*32 ice-char
  if (f[0].size() > 32) return std::nullopt;
  for (char ch : f[0])
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '+' || ch == '/'))
      return std::nullopt;
  c.foundation = std::string(f[0]);
  // Only components 1 through 256 are accepted.
  if (!parseNumber(f[1], c.component) || c.component < 1 || c.component > 256) return std::nullopt;
  c.transport = lower(f[2]);
  if (c.transport != "udp" && c.transport != "tcp") return std::nullopt;
  if (!parseNumber(f[3], c.priority)) return std::nullopt;
  if (f[4].empty() || f[4].size() > 255) return std::nullopt;
  c.address = std::string(f[4]);
  unsigned port = 0;
  // The port is parsed into an unsigned first, so 70000 is rejected instead of wrapping into 16
  // bits.
  if (!parseNumber(f[5], port) || port > 65535) return std::nullopt;
  c.port = static_cast<std::uint16_t>(port);
  c.type = lower(f[7]);
  if (c.type != "host" && c.type != "srflx" && c.type != "prflx" && c.type != "relay") return std::nullopt;
  // The i + 1 bound reads only complete pairs, so a lone trailing key is ignored. Unknown keys are
  // skipped.
  for (std::size_t i = 8; i + 1 < f.size(); i += 2) {
    if (f[i] == "raddr") {
      if (f[i + 1].size() > 255) return std::nullopt;
      c.relatedAddress = std::string(f[i + 1]);
    } else if (f[i] == "rport") {
      unsigned rp = 0;
      if (!parseNumber(f[i + 1], rp) || rp > 65535) return std::nullopt;
      c.relatedPort = static_cast<std::uint16_t>(rp);
    } else if (f[i] == "tcptype") {
      c.tcpType = lower(f[i + 1]);
      if (c.tcpType != "active" && c.tcpType != "passive" && c.tcpType != "so") return std::nullopt;
    }
    // generation, ufrag, network-id, network-cost ...: not needed.
  }
  // A tcp candidate without tcptype defaults to passive. For udp, any tcptype given is dropped, so
  // the written form never carries one.
  if (c.transport == "tcp" && c.tcpType.empty()) c.tcpType = "passive";
  if (c.transport == "udp") c.tcpType.clear();
  return c;
}

// Writes the line without the "a=candidate:" prefix. raddr and rport are emitted together only
// when relatedAddress is set, so a relatedPort without an address is lost.
std::string writeCandidate(const CandidateLine& c) {
  std::string s = c.foundation + " " + std::to_string(c.component) + " " + c.transport + " " +
                  std::to_string(c.priority) + " " + c.address + " " + std::to_string(c.port) + " typ " + c.type;
  if (!c.relatedAddress.empty()) s += " raddr " + c.relatedAddress + " rport " + std::to_string(c.relatedPort);
  if (c.transport == "tcp" && !c.tcpType.empty()) s += " tcptype " + c.tcpType;
  return s;
}

Session parse(std::string_view text) {
  Session session;
  // Collects one scope's attributes: the session level (global) or a single m= section.
  struct Section {
    bool usable = false;
    std::string ufrag, pwd, fpAlg, mid;
    std::vector<std::uint8_t> fp;
    std::optional<Setup> setup;
    std::optional<std::uint16_t> sctpPort;
    std::optional<std::uint32_t> maxMessageSize;
    std::vector<CandidateLine> candidates;
    bool end = false;
  };
  Section global;
  std::vector<Section> sections;
  // Lines before the first m= land in global. Each m= line retargets current to its new section.
  Section* current = &global;

  std::size_t pos = 0;
  bool sawVersion = false;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    // A final line with no newline is still read, and pos then jumps to the end.
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    // Every non-blank line must start with "<char>=". A single character or a missing '=' throws.
    if (line.size() < 2 || line[1] != '=') throw std::invalid_argument("malformed session description line");
    char kind = line[0];
    std::string_view value = line.substr(2);
    if (kind == 'v') {
      sawVersion = true;
    } else if (kind == 'm') {
      sections.emplace_back();
      // current is reset after every emplace_back, so it always points at the last section even
      // when the vector reallocates.
      current = &sections.back();
      auto f = splitSpaces(value);
      unsigned port = 0;
      // A section is usable only as an application section with a nonzero port and one of the
      // three DTLS/SCTP protocols; a port of 0 leaves it unusable. With the bare "DTLS/SCTP" form,
      // the fourth field is read as the SCTP port.
      if (f.size() >= 4 && f[0] == "application" && parseNumber(f[1], port) && port != 0 &&
          (f[2] == "UDP/DTLS/SCTP" || f[2] == "DTLS/SCTP" || f[2] == "TCP/DTLS/SCTP")) {
        current->usable = true;
        if (f[2] == "DTLS/SCTP") {
          unsigned sp = 0;
          if (parseNumber(f[3], sp) && sp > 0 && sp < 65536) current->sctpPort = static_cast<std::uint16_t>(sp);
        }
      }
    } else if (kind == 'a') {
      std::string_view name = value, attr;
      // An attribute without a colon keeps its whole value as the name and an empty attr.
      if (auto colon = value.find(':'); colon != std::string_view::npos) {
        name = value.substr(0, colon);
        attr = value.substr(colon + 1);
      }
      if (name == "ice-ufrag") {
        current->ufrag = std::string(attr);
      } else if (name == "ice-pwd") {
        current->pwd = std::string(attr);
      } else if (name == "fingerprint") {
        std::string alg;
        std::vector<std::uint8_t> fp;
        if (!parseFingerprint(attr, alg, fp)) throw std::invalid_argument("malformed fingerprint");
        // Prefer sha-256 when several are given.
        if (current->fp.empty() || alg == "sha-256") {
          current->fpAlg = alg;
          current->fp = std::move(fp);
        }
      } else if (name == "setup") {
        if (attr == "actpass")
          current->setup = Setup::ActPass;
        else if (attr == "active")
          current->setup = Setup::Active;
        else if (attr == "passive")
          current->setup = Setup::Passive;
        else
          throw std::invalid_argument("unsupported DTLS setup role");
      } else if (name == "mid") {
        if (attr.empty() || attr.size() > 64) throw std::invalid_argument("malformed mid");
        current->mid = std::string(attr);
      } else if (name == "sctp-port") {
        unsigned sp = 0;
        if (!parseNumber(attr, sp) || sp == 0 || sp > 65535) throw std::invalid_argument("malformed sctp-port");
        current->sctpPort = static_cast<std::uint16_t>(sp);
      } else if (name == "sctpmap") {
        auto f = splitSpaces(attr);
        unsigned sp = 0;
        // Unlike sctp-port, a malformed sctpmap is ignored without an error.
        if (!f.empty() && parseNumber(f[0], sp) && sp > 0 && sp < 65536)
          current->sctpPort = static_cast<std::uint16_t>(sp);
      } else if (name == "max-message-size") {
        std::uint64_t m = 0;
        if (!parseNumber(attr, m)) throw std::invalid_argument("malformed max-message-size");
        // Zero, meaning no limit, and anything wider than 32 bits both become 0xffffffff. For
        // example, 5000000000 gives 4294967295.
        current->maxMessageSize = static_cast<std::uint32_t>(m == 0 || m > 0xffffffffu ? 0xffffffffu : m);
      } else if (name == "candidate") {
        auto c = parseCandidate(attr);
        // Malformed candidates and those with a component other than 1 are dropped without an
        // error.
        if (c && c->component == 1) current->candidates.push_back(std::move(*c));
      } else if (name == "end-of-candidates") {
        current->end = true;
      }
    }
  }
  if (!sawVersion) throw std::invalid_argument("not a session description");
  // Only the first usable section is used; any later ones are ignored.
  Section* chosen = nullptr;
  for (auto& s : sections)
    if (s.usable) {
      chosen = &s;
      break;
    }
  if (!chosen) throw std::invalid_argument("no data channel section");
  // A section's own non-empty value wins; otherwise the session-level value is used.
  session.iceUfrag = chosen->ufrag.empty() ? global.ufrag : chosen->ufrag;
  session.icePwd = chosen->pwd.empty() ? global.pwd : chosen->pwd;
  if (session.iceUfrag.empty() || session.icePwd.empty()) throw std::invalid_argument("missing ICE credentials");
  if (session.iceUfrag.size() > 256 || session.icePwd.size() > 256 || !validIceChars(session.iceUfrag) ||
      !validIceChars(session.icePwd))
    throw std::invalid_argument("malformed ICE credentials");
  // The fingerprint falls back as a whole, so the algorithm always matches its digest.
  if (!chosen->fp.empty()) {
    session.fingerprintAlgorithm = chosen->fpAlg;
    session.fingerprint = chosen->fp;
  } else {
    session.fingerprintAlgorithm = global.fpAlg;
    session.fingerprint = global.fp;
  }
  if (session.fingerprint.empty()) throw std::invalid_argument("missing DTLS fingerprint");
  if (session.fingerprintAlgorithm != "sha-256" && session.fingerprintAlgorithm != "sha-384" &&
      session.fingerprintAlgorithm != "sha-512" && session.fingerprintAlgorithm != "sha-1")
    throw std::invalid_argument("unsupported fingerprint algorithm");
  // Precedence: the section, then the session level, then actpass.
  session.setup = chosen->setup.value_or(global.setup.value_or(Setup::ActPass));
  // Without a mid attribute, session.mid keeps the default it was constructed with.
  if (!chosen->mid.empty()) session.mid = chosen->mid;
  session.sctpPort = chosen->sctpPort.value_or(sctp::kPort);
  session.maxMessageSize = chosen->maxMessageSize.value_or(65536);
  session.candidates = std::move(chosen->candidates);
  // Session-level candidates follow the section's own.
  for (auto& c : global.candidates) session.candidates.push_back(std::move(c));
  session.endOfCandidates = chosen->end || global.end;
  return session;
}

// Uppercase hex with colons between bytes. {0xAB,0x0F} gives "AB:0F", and an empty digest gives
// "".
std::string formatFingerprint(const std::vector<std::uint8_t>& digest) {
  static const char* hex = "0123456789ABCDEF";
  std::string s;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    if (i) s += ':';
    s += hex[digest[i] >> 4];
    s += hex[digest[i] & 15];
  }
  return s;
}

const char* toString(Setup setup) {
  switch (setup) {
    case Setup::ActPass:
      return "actpass";
    case Setup::Active:
      return "active";
    case Setup::Passive:
      return "passive";
  }
  // Reached only for a value outside the three enumerators.
  return "actpass";
}

std::string write(const Session& s, std::uint64_t sessionId) {
  std::string out;
  out += "v=0\r\n";
  out += "o=- " + std::to_string(sessionId) + " 2 IN IP4 127.0.0.1\r\n";
  out += "s=-\r\n";
  out += "t=0 0\r\n";
  out += "a=group:BUNDLE " + s.mid + "\r\n";
  out += "a=msid-semantic: WMS\r\n";
  out += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  out += "c=IN IP4 0.0.0.0\r\n";
  for (const auto& c : s.candidates) out += "a=candidate:" + writeCandidate(c) + "\r\n";
  if (s.endOfCandidates) out += "a=end-of-candidates\r\n";
  out += "a=ice-ufrag:" + s.iceUfrag + "\r\n";
  out += "a=ice-pwd:" + s.icePwd + "\r\n";
  out += "a=ice-options:trickle\r\n";
  out += "a=fingerprint:" + (s.fingerprintAlgorithm.empty() ? std::string("sha-256") : s.fingerprintAlgorithm) + " " +
         formatFingerprint(s.fingerprint) + "\r\n";
  out += std::string("a=setup:") + toString(s.setup) + "\r\n";
  out += "a=mid:" + s.mid + "\r\n";
  out += "a=sctp-port:" + std::to_string(s.sctpPort) + "\r\n";
  out += "a=max-message-size:" + std::to_string(s.maxMessageSize) + "\r\n";
  return out;
}

}  // namespace quillo::rtc::sdp
