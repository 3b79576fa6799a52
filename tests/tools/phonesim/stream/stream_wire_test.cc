/*
 * Pins down the byte formats and command-line rules of the stream tool. The handshake puts a
 * length of four hex digits before its text, while video packets carry a binary little-endian
 * length, frame number and pts before the payload. The option cases run argument lists through the
 * real parser and check either the parsed values or that an error text is given.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/phonesim/stream/handshake.h"
#include "tools/phonesim/stream/options.h"
#include "tools/phonesim/stream/packet.h"

namespace stream {
namespace {

TEST(Handshake, LengthPrefixIsFourHexDigits) {
  struct Case {
    const char* prefix;
    // The rejected prefixes include a space, a "0x" and wrong digit counts, which a lenient number
    // parser would let through.
    bool ok;
    uint32_t length;
  } cases[] = {{"0000", true, 0},     {"000c", true, 12}, {"000C", true, 12},
               {"ffff", true, 65535}, {"00 c", false, 0}, {"0x0c", false, 0},
               {"12g4", false, 0},    {"123", false, 0},  {"12345", false, 0}};
  for (const Case& c : cases) {
    // Starts at 99, a length no case expects, so a parser that reports success without storing a
    // length is caught, even for "0000".
    uint32_t length = 99;
    EXPECT_EQ(ParseHandshakeLength(c.prefix, &length), c.ok) << c.prefix;
    if (c.ok) {
      EXPECT_EQ(length, c.length) << c.prefix;
    }
  }
}

TEST(Handshake, EncodedStringsCarryTheirLength) {
  // The text has 18 characters, written in hex as 0012.
  EXPECT_EQ(EncodeHandshakeString("host:transport-any"), "0012host:transport-any");
  EXPECT_EQ(EncodeHandshakeString(""), "0000");
  EXPECT_TRUE(IsHostCommand("host:version"));
  EXPECT_FALSE(IsHostCommand("shell:ls"));
  // The colon belongs to the prefix, so the bare word does not count.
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
  // An empty payload still gives 4 length bytes + 8 header bytes; the length value is 8 because it
  // leaves out its own field.
  EXPECT_EQ(packet.size(), 12u);
  EXPECT_EQ(packet[0], 8);
}

TEST(Packet, MalformedLengthsAreWrittenAsGiven) {
  // A negative length goes out as two's complement, 0xfffffffb with the low byte first, so a
  // receiver can be given lengths no real packet has.
  EXPECT_EQ(LengthPrefix(-5), (std::vector<uint8_t>{0xfb, 0xff, 0xff, 0xff}));
  EXPECT_EQ(LengthPrefix(0x7fffffff), (std::vector<uint8_t>{0xff, 0xff, 0xff, 0x7f}));
  EXPECT_EQ(LengthPrefix(7), (std::vector<uint8_t>{7, 0, 0, 0}));
}

// The options a latency measurement uses: the write log and the raw stream for a media player,
// which has no packets to split, cut or malform.
TEST(Options, WriteLogAndRawStream) {
  struct Case {
    std::vector<std::string> args;
    // When false, the loop checks for an error text and skips write_log and raw, so their values
    // in those rows play no part.
    bool ok;
    std::string write_log;
    bool raw;
  };
  const Case cases[] = {
      {{"--write-log", "/tmp/w.txt"}, true, "/tmp/w.txt", false},
      {{"--raw", "--port", "5100"}, true, "", true},
      {{"--write-log"}, false, "", false},
      {{"--raw", "--split", "10"}, false, "", true},
      {{"--raw", "--close-mid-packet", "3"}, false, "", true},
      {{"--raw", "--bad-length-at", "3"}, false, "", true},
  };
  for (const Case& c : cases) {
    // Parsing follows main's convention, where argv[0] is the program name.
    std::vector<std::string> storage = {"phonesim-stream"};
    storage.insert(storage.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    // Pointers are taken only once storage is complete; growing it later could move the strings
    // and leave argv dangling.
    for (std::string& a : storage) argv.push_back(a.data());
    Options o;
    bool help = false;
    std::string error;
    SCOPED_TRACE(storage.back());
    EXPECT_EQ(ParseOptions(static_cast<int>(argv.size()), argv.data(), &o, &help, &error), c.ok)
        << error;
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(o.write_log, c.write_log);
    EXPECT_EQ(o.raw, c.raw);
  }
}

}  // namespace
}  // namespace stream
