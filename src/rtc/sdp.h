// Session descriptions for a data-channel-only peer connection: one
// "application" media section carrying ICE credentials, the DTLS fingerprint
// and role, and the SCTP port. Reads what browsers send; writes what they read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillo::rtc::sdp {

enum class Setup { ActPass, Active, Passive };

// One ICE candidate in its SDP form ("<foundation> <component> <transport>
// <priority> <address> <port> typ <type> [raddr <a> rport <p>] [tcptype <t>] ...").
struct CandidateLine {
  std::string foundation;
  unsigned component = 1;
  std::string transport;  // "udp" or "tcp", lower case
  std::uint32_t priority = 0;
  std::string address;
  std::uint16_t port = 0;
  std::string type;  // "host", "srflx", "prflx", "relay"
  std::string relatedAddress;
  std::uint16_t relatedPort = 0;
  std::string tcpType;  // "active", "passive", "so" or empty
};

// Parses a candidate line, with or without a leading "a=" / "candidate:".
// Returns nothing when the line is malformed.
std::optional<CandidateLine> parseCandidate(std::string_view line);
// Writes the line without the "candidate:" prefix.
std::string writeCandidate(const CandidateLine& candidate);

struct Session {
  std::string iceUfrag;
  std::string icePwd;
  std::string fingerprintAlgorithm;  // lower case, e.g. "sha-256"
  std::vector<std::uint8_t> fingerprint;
  Setup setup = Setup::ActPass;
  std::string mid = "0";
  std::uint16_t sctpPort = 5000;
  std::uint32_t maxMessageSize = 65536;
  std::vector<CandidateLine> candidates;
  bool endOfCandidates = false;
};

// Reads the first usable "application" section (UDP/DTLS/SCTP or DTLS/SCTP)
// with session-level defaults. Throws std::invalid_argument with a short
// message on anything it cannot use.
Session parse(std::string_view text);

// Writes a description with one application section.
std::string write(const Session& session, std::uint64_t sessionId);

std::string formatFingerprint(const std::vector<std::uint8_t>& digest);  // "AB:CD:..."
const char* toString(Setup setup);

}  // namespace quillo::rtc::sdp
