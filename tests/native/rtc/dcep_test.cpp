/*
 * Checks the exact bytes the OPEN writer produces, and that the reader returns the label only for
 * a whole, well-formed OPEN message.
 */
#include <gtest/gtest.h>

#include "data_channel.h"

using namespace quillo::rtc;

TEST(Dcep, OpenMessageLayout) {
  auto m = dcep::open("chat", "");
  // type, channel type (reliable ordered), priority 256, reliability 0, label length 4, protocol length 0
  const std::vector<std::uint8_t> head = {0x03, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0x00, 0x04, 0x00, 0x00};
  // The message is twelve header bytes followed by the four label bytes. A zero protocol length
  // adds no further bytes.
  ASSERT_EQ(m.size(), head.size() + 4);
  EXPECT_TRUE(std::equal(head.begin(), head.end(), m.begin()));
  EXPECT_EQ(std::string(m.begin() + 12, m.end()), "chat");
  EXPECT_EQ(dcep::parseOpen(m), "chat");
}

TEST(Dcep, ParsesOpensAndRefusesMalformedOnes) {
  std::string longLabel(300, 'x');
  auto withProtocol = dcep::open("a", "proto");
  EXPECT_EQ(dcep::parseOpen(withProtocol), "a");
  // A 300-byte label has length 0x012C, which exercises the high byte of the two-byte label
  // length.
  EXPECT_EQ(dcep::parseOpen(dcep::open(longLabel, "")), longLabel);
  EXPECT_EQ(dcep::parseOpen(dcep::open("", "")), "");

  auto truncated = dcep::open("chat", "");
  truncated.pop_back();
  auto trailing = dcep::open("chat", "");
  trailing.push_back(0);
  auto ack = std::vector<std::uint8_t>{dcep::Ack};
  auto shortHeader = std::vector<std::uint8_t>(11, 0);
  shortHeader[0] = dcep::Open;
  auto lengthTooBig = dcep::open("chat", "");
  // Byte 9 is the low byte of the label length, so the header now claims 255 label bytes where
  // only 4 follow.
  lengthTooBig[9] = 0xff;
  for (const auto& bad : {truncated, trailing, ack, shortHeader, lengthTooBig, std::vector<std::uint8_t>{}}) {
    EXPECT_FALSE(dcep::parseOpen(bad).has_value());
  }
}
