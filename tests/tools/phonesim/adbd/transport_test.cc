/*
 * Exercises the device side of the adb protocol in memory, with no socket and with the time fixed
 * at 0. A test encodes a message, hands it to a DeviceTransport through Server, lets the transport
 * pump, then decodes what it left in its output buffer. FixedService decides which service and
 * password pass and supplies the feed whose pieces become WRTE payloads. Stream tests must connect
 * first, then open, then send the password. Reading the output also empties it, so each check sees
 * just what was said since the previous one.
 */
#include "tools/phonesim/adbd/transport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/phonesim/adbd/message.h"

namespace adbd {
namespace {

// A feed of fixed pieces, all due at once.
class FixedFeed : public StreamFeed {
 public:
  explicit FixedFeed(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  bool Next(Piece* piece) override {
    // Returning false ends the stream; the streaming test expects a CLSE once the last piece is
    // out.
    if (next_ == pieces_.size()) return false;
    piece->bytes.assign(pieces_[next_].begin(), pieces_[next_].end());
    // Due at 0, the same time the tests pass to Pump, so no piece is ever held back by the clock.
    piece->due_us = 0;
    piece->after = After::kMore;
    ++next_;
    return true;
  }
  void Delivered() override { ++delivered_; }
  std::string Summary() const override { return std::to_string(delivered_) + " delivered"; }

 private:
  std::vector<std::string> pieces_;
  size_t next_ = 0;
  int delivered_ = 0;
};

class FixedService : public StreamService {
 public:
  bool AcceptsService(std::string_view name) override { return name == "video:h264"; }
  // On the wire the password follows a four-digit length, so "00040000" is length 4 and then
  // "0000".
  bool AcceptsPassword(std::string_view password) override { return password == "0000"; }
  std::unique_ptr<StreamFeed> OpenFeed(std::string*) override {
    // The feed gets its own copy of the pieces, so a test has to set them before the feed is
    // opened.
    return std::make_unique<FixedFeed>(pieces);
  }
  std::vector<std::string> pieces;
};

// Builds one message as wire bytes: a 24-byte header, then the payload. The checksum is filled in
// by default, which suits a device of either version.
std::vector<uint8_t> Encode(uint32_t command, uint32_t arg0, uint32_t arg1,
                            const std::string& payload = "", bool checksum = true) {
  Message m;
  m.command = command;
  m.arg0 = arg0;
  m.arg1 = arg1;
  // Copies by the string's length, so a NUL inside the payload survives.
  m.payload.assign(payload.begin(), payload.end());
  std::vector<uint8_t> out;
  EncodeMessage(m, checksum, &out);
  return out;
}

// Drives a transport as the adb server would and reads back what the device said.
class Server {
 public:
  // The reader accepts payloads up to 1 << 20 bytes, the largest size the tests offer in a CNXN.
  explicit Server(DeviceConfig config = {}) : device(config, &service), reader(1 << 20) {
    // A device at version 0x01000001 sends checksum 0, which a checking reader would refuse; the
    // tests look at the checksum bytes in raw instead.
    reader.set_check_checksum(false);
  }

  // Feeds the bytes and then pumps once, so both direct answers and stream data that is due are
  // ready for Heard. The count Received returns is dropped; a test that needs it calls the device
  // itself.
  void Say(const std::vector<uint8_t>& bytes) {
    device.Received(bytes.data(), bytes.size(), 0);
    device.Pump(0);
  }
  // Every message the device has written since the last call.
  std::vector<Message> Heard() {
    std::vector<Message> messages;
    // A reference to the device's own buffer, so the clear below is what keeps old messages out of
    // the next call.
    std::vector<uint8_t>& out = device.output();
    size_t at = 0;
    while (at < out.size()) {
      size_t used = 0;
      MessageReader::Result r = reader.Take(out.data() + at, out.size() - at, &used);
      at += used;
      EXPECT_NE(r, MessageReader::Result::kError) << reader.error();
      if (r == MessageReader::Result::kMessage) messages.push_back(reader.message());
      // Without this break a reader that stops consuming after an error would loop here forever.
      if (r == MessageReader::Result::kError) break;
    }
    // Keeps the undecoded bytes of this call only, for checks on header fields that Message does
    // not show.
    raw.assign(out.begin(), out.end());
    out.clear();
    return messages;
  }
  // Completes the handshake and swallows the device's CNXN, so the next Heard starts with the
  // answer to the test's own message. A failed ASSERT leaves this function but not the calling
  // test.
  void Connect(uint32_t version = 0x01000001, uint32_t max_payload = 1 << 20) {
    Say(Encode(kCommandCnxn, version, max_payload, "host::features=shell_v2"));
    std::vector<Message> m = Heard();
    ASSERT_EQ(m.size(), 1u);
    ASSERT_EQ(m[0].command, kCommandCnxn);
  }

  // Declared ahead of the device, which holds its address: members are destroyed in reverse order,
  // so the service outlives the transport.
  FixedService service;
  DeviceTransport device;
  MessageReader reader;
  std::vector<uint8_t> raw;
};

std::string Text(const Message& m) { return std::string(m.payload.begin(), m.payload.end()); }

TEST(AdbdTransport, AnswersConnectWithADeviceBanner) {
  DeviceConfig config;
  config.max_payload = 4096;
  Server s(config);
  s.Say(Encode(kCommandCnxn, 0x01000001, 1 << 20, "host::features=shell_v2"));
  std::vector<Message> m = s.Heard();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].command, kCommandCnxn);
  EXPECT_EQ(m[0].arg0, 0x01000001u);
  // The device states its own limit of 4096 here, not the 1 << 20 the server offered.
  EXPECT_EQ(m[0].arg1, 4096u);
  EXPECT_EQ(Text(m[0]).rfind("device::", 0), 0u);
  // From version 0x01000001 on the checksum is 0; the magic is the command inverted.
  ASSERT_EQ(s.raw.size(), 24 + m[0].payload.size());
  // Bytes 16 to 19 are the checksum and 20 to 23 the magic. The command bytes 43 4e 58 4e ("CNXN")
  // inverted give bc b1 a7 b1.
  EXPECT_EQ(std::vector<uint8_t>(s.raw.begin() + 16, s.raw.begin() + 24),
            (std::vector<uint8_t>{0, 0, 0, 0, 0xbc, 0xb1, 0xa7, 0xb1}));
  EXPECT_TRUE(s.device.connected());
}

TEST(AdbdTransport, OldVersionChecksumsEveryPayloadBothWays) {
  DeviceConfig config;
  config.version = 0x01000000;
  Server s(config);
  // The server offers the newer version, yet checksums stay in force because the device's is
  // older.
  s.Connect(0x01000001);
  // The NUL is added to a std::string because a plain literal would be cut at it. Names without
  // the NUL are opened too, as the stream limit test does.
  s.Say(Encode(kCommandOpen, 7, 0, std::string("video:h264") + '\0'));
  std::vector<Message> m = s.Heard();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].command, kCommandOkay);
  // A payload whose checksum is wrong ends the connection.
  std::vector<uint8_t> bad = Encode(kCommandWrte, 7, m[0].arg0, "00040000");
  // Byte 16 is the low byte of the checksum. The payload's bytes add up to 7 * 48 + 52 = 388
  // (0x184), so 0x84 becomes 0x85 and the sum is off by one.
  bad[16] ^= 1;
  s.Say(bad);
  EXPECT_TRUE(s.device.failed());
  EXPECT_NE(s.device.error().find("checksum"), std::string::npos) << s.device.error();
}

TEST(AdbdTransport, OldVersionSendsTheByteSum) {
  DeviceConfig config;
  config.version = 0x01000000;
  Server s(config);
  s.Say(Encode(kCommandCnxn, 0x01000001, 1 << 20, "host::"));
  std::vector<Message> m = s.Heard();
  ASSERT_EQ(m.size(), 1u);
  uint32_t sum = PayloadChecksum(m[0].payload.data(), m[0].payload.size());
  // Guards the comparison below: with a sum of 0, a field left empty would pass as well.
  ASSERT_NE(sum, 0u);
  EXPECT_EQ(uint32_t{s.raw[16]} | uint32_t{s.raw[17]} << 8 | uint32_t{s.raw[18]} << 16 |
                uint32_t{s.raw[19]} << 24,
            sum);
}

TEST(AdbdTransport, StreamsAfterThePasswordInPiecesOfTheServersPayloadOneAtATime) {
  Server s;
  s.service.pieces = {std::string(10000, 'a'), "bc"};
  // The server's 4096 is what limits the pieces here, so the 10000-byte piece has to be cut.
  s.Connect(0x01000001, 4096);
  s.Say(Encode(kCommandOpen, 7, 0, std::string("video:h264") + '\0'));
  std::vector<Message> m = s.Heard();
  ASSERT_EQ(m.size(), 1u);
  // In each message arg0 is the sender's stream id and arg1 the receiver's. The device's id is
  // learned from its OKAY and addresses everything sent afterwards.
  const uint32_t id = m[0].arg0;
  EXPECT_EQ(m[0].arg1, 7u);
  // The password may come in pieces; each WRTE is answered with OKAY.
  s.Say(Encode(kCommandWrte, 7, id, "0004"));
  m = s.Heard();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].command, kCommandOkay);
  s.Say(Encode(kCommandWrte, 7, id, "0000"));
  m = s.Heard();
  // The complete password brings two messages: the OKAY for the server's WRTE, then the first
  // stream data.
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].command, kCommandOkay);
  EXPECT_EQ(m[1].command, kCommandWrte);
  EXPECT_EQ(m[1].payload.size(), 4096u);
  // Nothing more until the server's OKAY.
  s.device.Pump(0);
  EXPECT_TRUE(s.Heard().empty());
  std::vector<size_t> sizes;
  // Each OKAY releases one more message. The bound of 10 keeps a device that never falls silent
  // from hanging the test.
  for (int i = 0; i < 10; ++i) {
    s.Say(Encode(kCommandOkay, 7, id));
    m = s.Heard();
    if (m.empty()) break;
    for (const Message& x : m) {
      if (x.command == kCommandWrte) sizes.push_back(x.payload.size());
      // A CLSE is recorded as size 0, which no data message in this test has.
      if (x.command == kCommandClse) sizes.push_back(0);
    }
  }
  // 10000 = 4096 + 4096 + 1808, then "bc", then the stream ends with CLSE.
  EXPECT_EQ(sizes, (std::vector<size_t>{4096, 1808, 2, 0}));
  EXPECT_EQ(s.device.finished_streams(), 1);
}

TEST(AdbdTransport, RefusesUnknownServicesAndWrongPasswords) {
  Server s;
  s.Connect();
  s.Say(Encode(kCommandOpen, 3, 0, std::string("video:nothing") + '\0'));
  std::vector<Message> m = s.Heard();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].command, kCommandClse);
  // No stream was made, so the device has no id of its own to give and sends 0.
  EXPECT_EQ(m[0].arg0, 0u);
  EXPECT_EQ(m[0].arg1, 3u);
  s.Say(Encode(kCommandOpen, 4, 0, std::string("video:h264") + '\0'));
  m = s.Heard();
  ASSERT_EQ(m.size(), 1u);
  // A wrong password still gets the OKAY for its WRTE; the CLSE that follows ends this stream
  // alone, and the connection stays up.
  s.Say(Encode(kCommandWrte, 4, m[0].arg0, "00041234"));
  m = s.Heard();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].command, kCommandOkay);
  EXPECT_EQ(m[1].command, kCommandClse);
  EXPECT_FALSE(s.device.failed());
  EXPECT_EQ(s.device.open_streams(), 0u);
}

TEST(AdbdTransport, HoldsNoMoreStreamsThanAllowed) {
  DeviceConfig config;
  config.max_streams = 2;
  Server s(config);
  s.Connect();
  std::vector<uint32_t> answers;
  for (uint32_t id = 1; id <= 3; ++id) {
    // No password is sent, so a stream takes up a place as soon as it is opened.
    s.Say(Encode(kCommandOpen, id, 0, "video:h264"));
    for (const Message& m : s.Heard()) answers.push_back(m.command);
  }
  EXPECT_EQ(answers, (std::vector<uint32_t>{kCommandOkay, kCommandOkay, kCommandClse}));
  EXPECT_EQ(s.device.open_streams(), 2u);
}

TEST(AdbdTransport, BreachesEndTheConnection) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* error;
  };
  std::vector<uint8_t> bad_magic = Encode(kCommandOpen, 1, 0, "video:h264");
  // Byte 20 is the first byte of the magic, so the command itself stays valid.
  bad_magic[20] ^= 0xff;
  std::vector<uint8_t> unknown = Encode(0x41424344, 1, 0);
  // One byte more than the max_payload of 4096 set for each case below.
  std::vector<uint8_t> too_long = Encode(kCommandWrte, 1, 1, std::string(4097, 'x'));
  Case cases[] = {
      {"bad magic", bad_magic, "magic"},
      {"unknown command", unknown, "unknown command"},
      {"payload above the maximum", too_long, "above the 4096"},
      {"open with id 0", Encode(kCommandOpen, 0, 0, "video:h264"), "OPEN(0, 0)"},
      {"auth", Encode(kCommandAuth, 1, 0, "token"), "AUTH"},
      {"second connect", Encode(kCommandCnxn, 0x01000001, 4096, "host::"), "second CNXN"},
  };
  for (const Case& c : cases) {
    DeviceConfig config;
    config.max_payload = 4096;
    // Failure is final for a transport, so each case gets a fresh one.
    Server s(config);
    s.Connect();
    s.Say(c.bytes);
    EXPECT_TRUE(s.device.failed()) << c.name;
    EXPECT_NE(s.device.error().find(c.error), std::string::npos)
        << c.name << ": " << s.device.error();
    // Nothing more is taken once failed.
    std::vector<uint8_t> more = Encode(kCommandOpen, 9, 0, "video:h264");
    // Calls Received directly because its return value, 0 bytes taken, is the point.
    EXPECT_EQ(s.device.Received(more.data(), more.size(), 0), 0u) << c.name;
  }
}

TEST(AdbdTransport, ConnectMustOfferAUsableVersionAndPayload) {
  Server a;
  // One below 0x01000000, the oldest version the tests use.
  a.Say(Encode(kCommandCnxn, 0x00ffffff, 1 << 20, "host::"));
  EXPECT_TRUE(a.device.failed());
  Server b;
  // 1024 is refused as too small, while the streaming test connects with 4096.
  b.Say(Encode(kCommandCnxn, 0x01000001, 1024, "host::"));
  EXPECT_TRUE(b.device.failed());
  // Anything before the CNXN is ignored, not answered.
  Server c;
  c.Say(Encode(kCommandOpen, 1, 0, "video:h264"));
  EXPECT_FALSE(c.device.failed());
  EXPECT_TRUE(c.Heard().empty());
}

TEST(AdbdTransport, MessagesSplitAcrossReadsAreJoined) {
  Server s;
  std::vector<uint8_t> bytes = Encode(kCommandCnxn, 0x01000001, 1 << 20, "host::features=x");
  // Only Received is called, so the connection must be up as soon as the last byte arrives,
  // without a Pump.
  for (uint8_t b : bytes) s.device.Received(&b, 1, 0);
  EXPECT_TRUE(s.device.connected());
}

}  // namespace
}  // namespace adbd
