#include <gtest/gtest.h>

#include "tools/phonesim/stream/handshake.h"
#include "tools/phonesim/stream/packet.h"

namespace stream {
namespace {

TEST(Handshake, LengthPrefixIsFourHexDigits) {
  struct Case {
    const char* prefix;
    bool ok;
    uint32_t length;
  } cases[] = {{"0000", true, 0},     {"000c", true, 12}, {"000C", true, 12},
               {"ffff", true, 65535}, {"00 c", false, 0}, {"0x0c", false, 0},
               {"12g4", false, 0},    {"123", false, 0},  {"12345", false, 0}};
  for (const Case& c : cases) {
    uint32_t length = 99;
    EXPECT_EQ(ParseHandshakeLength(c.prefix, &length), c.ok) << c.prefix;
    if (c.ok) {
      EXPECT_EQ(length, c.length) << c.prefix;
    }
  }
}

TEST(Handshake, EncodedStringsCarryTheirLength) {
  EXPECT_EQ(EncodeHandshakeString("host:transport-any"), "0012host:transport-any");
  EXPECT_EQ(EncodeHandshakeString(""), "0000");
  EXPECT_TRUE(IsHostCommand("host:version"));
  EXPECT_FALSE(IsHostCommand("shell:ls"));
  EXPECT_FALSE(IsHostCommand("host"));
}

TEST(Packet, LengthIsLittleEndianAndCountsTheHeader) {
  const uint8_t payload[] = {0, 0, 0, 1, 0x65};
  std::vector<uint8_t> packet;
  ASSERT_TRUE(BuildPacket(0x01020304, 0x0a0b0c0d, payload, sizeof(payload), &packet));
  EXPECT_EQ(packet, (std::vector<uint8_t>{13, 0, 0, 0,             // 8 + 5
                                          0x04, 0x03, 0x02, 0x01,  // frame number
                                          0x0d, 0x0c, 0x0b, 0x0a,  // pts
                                          0, 0, 0, 1, 0x65}));
  ASSERT_TRUE(BuildPacket(0, 0, nullptr, 0, &packet));
  EXPECT_EQ(packet.size(), 12u);
  EXPECT_EQ(packet[0], 8);
}

TEST(Packet, MalformedLengthsAreWrittenAsGiven) {
  EXPECT_EQ(LengthPrefix(-5), (std::vector<uint8_t>{0xfb, 0xff, 0xff, 0xff}));
  EXPECT_EQ(LengthPrefix(0x7fffffff), (std::vector<uint8_t>{0xff, 0xff, 0xff, 0x7f}));
  EXPECT_EQ(LengthPrefix(7), (std::vector<uint8_t>{7, 0, 0, 0}));
}

}  // namespace
}  // namespace stream
