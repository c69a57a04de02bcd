/*
 * Checks the SDP reader and writer of a data-channel-only session. parse pulls the ICE
 * credentials, fingerprint, setup role, mid, SCTP port, message size and candidates out of an
 * offer in the current form and out of an answer in the older form. A Session built by hand must
 * survive write followed by parse, and parseCandidate and writeCandidate are checked row by row
 * against a table of accepted and refused candidate lines. parse must throw std::invalid_argument
 * for text that lacks or misuses a line it needs. Each test works on its own copy of the fixed
 * texts, so the tests can run in any order.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "sdp.h"

using namespace quillo::rtc;

namespace {

// An offer as Chromium writes it for a data channel only.
const char* kChromiumOffer =
    "v=0\r\n"
    "o=- 8117359743200667775 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "a=extmap-allow-mixed\r\n"
    "a=msid-semantic: WMS\r\n"
    "m=application 41971 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 192.0.2.2\r\n"
    "a=candidate:1748460076 1 udp 2113937151 192.0.2.2 41971 typ host generation 0 network-cost 999\r\n"
    "a=candidate:1866796700 1 udp 2113942271 fd00::2 56528 typ host generation 0 network-cost 999\r\n"
    "a=ice-ufrag:uCgb\r\n"
    "a=ice-pwd:Ws3gss4rbEZ7aUf7gsyhTUwQ\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "F9:09:C4:49:FE:F0:23:DB:FD:C3:C0:8E:BD:D9:15:70:03:28:6F:6B:EC:62:B9:65:A1:BC:DC:60:B3:7F:0B:E7\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:262144\r\n";

// The older form, with the port on the m-line and session-level ICE and fingerprint.
const char* kLegacyAnswer =
    "v=0\n"
    "o=mozilla 1 0 IN IP4 0.0.0.0\n"
    "s=-\n"
    "t=0 0\n"
    "a=ice-ufrag:abcd\n"
    "a=ice-pwd:0123456789012345678901\n"
    "a=fingerprint:SHA-256 aa:bb:cc:dd\n"
    "m=audio 0 RTP/AVP 0\n"
    "a=mid:audio\n"
    "m=application 9 DTLS/SCTP 5001\n"
    "a=sctpmap:5001 webrtc-datachannel 1024\n"
    "a=setup:passive\n"
    "a=mid:data\n"
    "a=candidate:0 1 TCP 2105458943 10.0.0.1 9 typ host tcptype active\n"
    "a=candidate:1 1 UDP 1686052607 203.0.113.5 3478 typ srflx raddr 10.0.0.1 rport 50000\n"
    "a=candidate:2 2 UDP 1686052606 203.0.113.5 3479 typ srflx raddr 10.0.0.1 rport 50001\n"
    "a=end-of-candidates\n";

}  // namespace

// The fingerprint's 32 colon-separated hex pairs become 32 bytes, so checking the first and last
// bytes against the first and last pairs of the text shows the order is kept; the candidates'
// trailing generation and network-cost fields must not stop them being read.
TEST(Sdp, ReadsChromiumsOffer) {
  auto s = sdp::parse(kChromiumOffer);
  EXPECT_EQ(s.iceUfrag, "uCgb");
  EXPECT_EQ(s.icePwd, "Ws3gss4rbEZ7aUf7gsyhTUwQ");
  EXPECT_EQ(s.fingerprintAlgorithm, "sha-256");
  ASSERT_EQ(s.fingerprint.size(), 32u);
  EXPECT_EQ(s.fingerprint.front(), 0xF9);
  EXPECT_EQ(s.fingerprint.back(), 0xE7);
  EXPECT_EQ(s.setup, sdp::Setup::ActPass);
  EXPECT_EQ(s.mid, "0");
  EXPECT_EQ(s.sctpPort, 5000);
  EXPECT_EQ(s.maxMessageSize, 262144u);
  ASSERT_EQ(s.candidates.size(), 2u);
  EXPECT_EQ(s.candidates[0].foundation, "1748460076");
  EXPECT_EQ(s.candidates[0].address, "192.0.2.2");
  EXPECT_EQ(s.candidates[0].port, 41971);
  EXPECT_EQ(s.candidates[0].priority, 2113937151u);
  EXPECT_EQ(s.candidates[1].address, "fd00::2");
  // This offer has no a=end-of-candidates line, so the flag stays false.
  EXPECT_FALSE(s.endOfCandidates);
}

// This text has bare \n line ends, an upper-case algorithm name, and ICE and fingerprint lines at
// session level. An audio section comes before the application one, and its mid must not leak
// through. The SCTP port is taken from the m-line and sctpmap rather than from a=sctp-port.
TEST(Sdp, ReadsTheLegacyFormAndSkipsOtherSections) {
  auto s = sdp::parse(kLegacyAnswer);
  EXPECT_EQ(s.iceUfrag, "abcd");
  // The algorithm name comes back lower-cased, so SHA-256 in the text compares equal to sha-256.
  EXPECT_EQ(s.fingerprintAlgorithm, "sha-256");
  EXPECT_EQ(s.fingerprint, (std::vector<std::uint8_t>{0xaa, 0xbb, 0xcc, 0xdd}));
  EXPECT_EQ(s.setup, sdp::Setup::Passive);
  EXPECT_EQ(s.mid, "data");
  EXPECT_EQ(s.sctpPort, 5001);
  EXPECT_EQ(s.maxMessageSize, 65536u);  // absent: the default
  ASSERT_EQ(s.candidates.size(), 2u);   // component 2 is dropped
  // The transport name is lower-cased too (TCP becomes tcp), and tcptype, raddr and rport are kept
  // for each candidate.
  EXPECT_EQ(s.candidates[0].transport, "tcp");
  EXPECT_EQ(s.candidates[0].tcpType, "active");
  EXPECT_EQ(s.candidates[1].type, "srflx");
  EXPECT_EQ(s.candidates[1].relatedAddress, "10.0.0.1");
  EXPECT_EQ(s.candidates[1].relatedPort, 50000);
  EXPECT_TRUE(s.endOfCandidates);
}

// Builds a Session by hand, writes it, checks two lines of the written text, then parses it back
// field by field. The ufrag holds + and /, which must come through the round trip unchanged.
TEST(Sdp, WriteThenReadKeepsEverything) {
  sdp::Session s;
  s.iceUfrag = "ufrag+/";
  s.icePwd = "password-password-pass";
  s.fingerprintAlgorithm = "sha-256";
  for (int i = 0; i < 32; ++i) s.fingerprint.push_back(static_cast<std::uint8_t>(i * 8));
  s.setup = sdp::Setup::Active;
  s.mid = "data";
  s.sctpPort = 5000;
  s.maxMessageSize = 262144;
  // These lines are known to be good, so the optional from parseCandidate is dereferenced
  // directly.
  s.candidates.push_back(*sdp::parseCandidate("1 1 udp 2130706431 127.0.0.1 5000 typ host"));
  s.candidates.push_back(
      *sdp::parseCandidate("2 1 udp 1694498815 198.51.100.1 6000 typ relay raddr 127.0.0.1 rport 5000"));
  s.endOfCandidates = true;
  auto text = sdp::write(s, 42);
  // The writer puts port 9 and the UDP/DTLS/SCTP proto on the m-line, and ends lines with CRLF.
  EXPECT_NE(text.find("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"), std::string::npos);
  EXPECT_NE(text.find("a=setup:active\r\n"), std::string::npos);
  auto back = sdp::parse(text);
  EXPECT_EQ(back.iceUfrag, s.iceUfrag);
  EXPECT_EQ(back.icePwd, s.icePwd);
  EXPECT_EQ(back.fingerprint, s.fingerprint);
  EXPECT_EQ(back.setup, s.setup);
  EXPECT_EQ(back.mid, s.mid);
  EXPECT_EQ(back.maxMessageSize, s.maxMessageSize);
  ASSERT_EQ(back.candidates.size(), 2u);
  // Writing the parsed relay candidate again must give back the exact input line, raddr and rport
  // included.
  EXPECT_EQ(sdp::writeCandidate(back.candidates[1]),
            "2 1 udp 1694498815 198.51.100.1 6000 typ relay raddr 127.0.0.1 rport 5000");
  EXPECT_TRUE(back.endOfCandidates);
}

// Each row gives a line, whether parseCandidate accepts it, and the canonical text writeCandidate
// returns for it.
TEST(Sdp, CandidateLines) {
  struct Case {
    const char* line;
    bool ok;
    const char* written;  // what writeCandidate gives back, when ok
  };
  // The accepted rows show the rules. A leading candidate: or a=candidate: is stripped, and
  // extensions such as generation are dropped. The transport is lower-cased, and tcptype is kept
  // only for tcp, where it becomes passive when absent. .local host names are accepted. The
  // refused rows cover a port above 65535, an unknown typ or transport, a missing typ keyword,
  // component 0, a priority wider than 32 bits, a non-numeric rport, a doubled prefix and an empty
  // line.
  const Case cases[] = {
      {"candidate:1 1 udp 2113937151 192.0.2.2 41971 typ host generation 0 network-cost 999", true,
       "1 1 udp 2113937151 192.0.2.2 41971 typ host"},
      {"a=candidate:1 1 UDP 5 10.0.0.1 9 typ host tcptype passive", true, "1 1 udp 5 10.0.0.1 9 typ host"},
      {"7 1 tcp 5 10.0.0.1 9 typ host tcptype so", true, "7 1 tcp 5 10.0.0.1 9 typ host tcptype so"},
      {"7 1 tcp 5 10.0.0.1 9 typ host", true, "7 1 tcp 5 10.0.0.1 9 typ host tcptype passive"},
      {"3 1 udp 9 a1b2c3.local 5000 typ host", true, "3 1 udp 9 a1b2c3.local 5000 typ host"},
      {"1 1 udp 1 10.0.0.1 70000 typ host", false, nullptr},        // port out of range
      {"1 1 udp 1 10.0.0.1 9 typ bogus", false, nullptr},           // unknown type
      {"1 1 sctp 1 10.0.0.1 9 typ host", false, nullptr},           // unknown transport
      {"1 1 udp 1 10.0.0.1 9 host", false, nullptr},                // no "typ"
      {"1 0 udp 1 10.0.0.1 9 typ host", false, nullptr},            // component 0
      {"1 1 udp 99999999999 10.0.0.1 9 typ host", false, nullptr},  // priority beyond 32 bits
      {"1 1 udp 1 10.0.0.1 9 typ srflx raddr 1.2.3.4 rport x", false, nullptr},
      {"candidate:candidate:2 1 udp 1 10.0.0.1 9 typ host", false, nullptr},  // foundation of non-ice-chars
      {"", false, nullptr},
  };
  // SCOPED_TRACE tags any failure with the line under test. The ASSERT ends the test at the first
  // row whose acceptance differs, so *parsed is only reached when a value is there.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto parsed = sdp::parseCandidate(c.line);
    ASSERT_EQ(parsed.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(sdp::writeCandidate(*parsed), c.written);
    }
  }
}

// Each case takes the valid offer and removes or alters one line; parse must throw
// std::invalid_argument for every one.
TEST(Sdp, RejectsWhatCannotBeUsed) {
  std::string base = kChromiumOffer;
  // without deletes the first line starting at prefix, through its CRLF; the prefix must occur in
  // base. For v=0 that is the very first line.
  auto without = [&](const std::string& prefix) {
    std::string out = base;
    auto pos = out.find(prefix);
    auto end = out.find("\r\n", pos);
    out.erase(pos, end + 2 - pos);
    return out;
  };
  // replaced swaps only the first occurrence of from, which must be present; the first sha-256 in
  // the offer is the one in the fingerprint line.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string out = base;
    out.replace(out.find(from), from.size(), to);
    return out;
  };
  // The odd fingerprint has one pair of a single hex digit, holdconn is not a setup value, port
  // 99999 is outside 16 bits, and the ufrag gains a space and a control byte.
  const std::pair<std::string, std::string> cases[] = {
      {"no ice-ufrag", without("a=ice-ufrag:")},
      {"no ice-pwd", without("a=ice-pwd:")},
      {"no fingerprint", without("a=fingerprint:")},
      {"no application section", replaced("m=application 41971 UDP/DTLS/SCTP", "m=audio 41971 RTP/SAVPF")},
      {"rejected section", replaced("m=application 41971", "m=application 0")},
      {"odd fingerprint", replaced("F9:09:C4", "F9:0:C4")},
      {"unknown fingerprint algorithm", replaced("sha-256", "md5")},
      {"bad setup", replaced("a=setup:actpass", "a=setup:holdconn")},
      {"bad sctp-port", replaced("a=sctp-port:5000", "a=sctp-port:99999")},
      {"bad ufrag characters", replaced("a=ice-ufrag:uCgb", "a=ice-ufrag:u C\x01")},
      {"no version line", without("v=0")},
      {"garbage line", replaced("s=-", "garbage")},
      {"empty", ""},
  };
  // The empty text is among the cases, so having no input at all must throw as well.
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_THROW(sdp::parse(text), std::invalid_argument);
  }
}
