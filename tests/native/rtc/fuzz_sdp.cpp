// libFuzzer target for the session-description and candidate readers: no
// input may crash them, and whatever they accept must survive being written
// and read again unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "sdp.h"

using namespace quillo::rtc;

namespace {

// Passes the caller's line so the abort message tells which comparison failed.
#define check(ok) checkAt(ok, __LINE__)
void checkAt(bool ok, int line) {
  if (!ok) {
    std::fprintf(stderr, "fuzz-sdp: round trip broken (line %d)\n", line);
    std::abort();
  }
}

// The related address and port are compared only when the first candidate has a related address.
// With none, whatever the re-read candidate carries is accepted.
bool sameCandidate(const sdp::CandidateLine& a, const sdp::CandidateLine& b) {
  return a.foundation == b.foundation && a.component == b.component && a.transport == b.transport &&
         a.priority == b.priority && a.address == b.address && a.port == b.port && a.type == b.type &&
         (a.relatedAddress.empty() || (a.relatedAddress == b.relatedAddress && a.relatedPort == b.relatedPort)) &&
         a.tcpType == b.tcpType;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // Candidate lines are round-tripped on their own, whether or not the whole text reads as a
  // session.
  if (auto c = sdp::parseCandidate(text)) {
    auto again = sdp::parseCandidate(sdp::writeCandidate(*c));
    check(again.has_value() && sameCandidate(*c, *again));
  }

  sdp::Session s;
  try {
    s = sdp::parse(text);
  } catch (const std::invalid_argument&) {
    return 0;
  }
  sdp::Session back;
  try {
    back = sdp::parse(sdp::write(s, 1));
  } catch (const std::invalid_argument&) {
    std::abort();  // we must read what we write
  }
  // Only these fields are compared. Candidates must come back in the same count and the same
  // order.
  check(back.iceUfrag == s.iceUfrag && back.icePwd == s.icePwd);
  check(back.fingerprint == s.fingerprint && back.fingerprintAlgorithm == s.fingerprintAlgorithm);
  check(back.setup == s.setup && back.sctpPort == s.sctpPort && back.maxMessageSize == s.maxMessageSize);
  check(back.candidates.size() == s.candidates.size());
  for (std::size_t i = 0; i < s.candidates.size(); ++i) check(sameCandidate(s.candidates[i], back.candidates[i]));
  return 0;
}
