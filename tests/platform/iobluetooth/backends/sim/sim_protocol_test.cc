// The simulated radio's wire format: hex, field readers, line splitting and message delivery.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "platform/iobluetooth/backends/sim/IOBluetoothSimDelivery.h"
#include "platform/iobluetooth/backends/sim/IOBluetoothSimProtocol.h"

namespace {

using Json = nlohmann::json;

// Encoding writes lower case, while decoding takes either case. Decoding is strict otherwise: an
// odd number of digits, a space or a 0x prefix gives no value. Empty text is valid and decodes to
// zero bytes, which is a different result from a refusal; the delivery test relies on it for a
// data message without payload.
TEST(SimProtocol, Hex) {
  const uint8_t bytes[] = {0x00, 0xA1, 0xFF, 0x10};
  EXPECT_EQ(SimHexEncode(bytes, 4), "00a1ff10");
  EXPECT_EQ(SimHexEncode(bytes, 0), "");
  EXPECT_EQ(SimHexDecode("00A1ff10"), (std::vector<uint8_t>{0x00, 0xA1, 0xFF, 0x10}));
  EXPECT_EQ(SimHexDecode(""), std::vector<uint8_t>{});
  for (const char* bad : {"0", "abc", "0g", "zz", " 0", "0x00"}) {
    EXPECT_FALSE(SimHexDecode(bad).has_value()) << bad;
  }
}

// The numbers sit on the edges of their types: 4294967295 is the largest 32-bit unsigned value and
// 4294967296 is one past it, while -2147483648 is the smallest signed value and -2147483649 is one
// below. A missing field, a wrong type and a value out of range are all refused alike, with no
// truncation or conversion.
TEST(SimProtocol, FieldReadersCheckTypeAndRange) {
  Json m = Json::parse(R"({"op":"x","u":4294967295,"big":4294967296,"neg":-1,"i":-2147483648,
      "ilow":-2147483649,"f":1.5,"s":"t","b":true})");
  EXPECT_EQ(SimGetU32(m, "u"), 4294967295u);
  EXPECT_FALSE(SimGetU32(m, "big"));
  EXPECT_FALSE(SimGetU32(m, "neg"));
  EXPECT_FALSE(SimGetU32(m, "f"));
  EXPECT_FALSE(SimGetU32(m, "s"));
  EXPECT_FALSE(SimGetU32(m, "missing"));
  EXPECT_EQ(SimGetI32(m, "i"), INT32_MIN);
  EXPECT_EQ(SimGetI32(m, "neg"), -1);
  EXPECT_FALSE(SimGetI32(m, "ilow"));
  // Cast to a signed type this value would become -1, so the reader must check the range before
  // converting.
  EXPECT_FALSE(SimGetI32(m, "u"));
  EXPECT_EQ(SimGetString(m, "s"), "t");
  EXPECT_FALSE(SimGetString(m, "b"));
  EXPECT_EQ(SimGetBool(m, "b"), true);
  EXPECT_FALSE(SimGetBool(m, "u"));
}

// Text that is not JSON gives an empty result like any other bad input. The op only has to be a
// string here; whether its name is known is decided at delivery.
TEST(SimProtocol, OnlyObjectsWithATextOpAreMessages) {
  EXPECT_TRUE(SimParseMessage(R"({"op":"ready"})").has_value());
  for (const char* bad : {"", "[]", "{}", R"({"op":1})", R"("op")", "{\"op\":\"ready\"", "null"}) {
    EXPECT_FALSE(SimParseMessage(bad).has_value()) << bad;
  }
}

TEST(SimProtocol, LineReaderSplitsJoinsAndBoundsLines) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // The writer needs its own thread because the long line may not fit in the socket buffer;
  // written from the test thread it could block with nobody reading.
  std::thread writer([fd = fds[1]] {
    // "bc" and "d" arrive in separate writes and must join to "bcd". The second newline in the
    // next write then makes an empty line, which counts as a line of its own.
    SimWriteAll(fd, "a\nbc");
    SimWriteAll(fd, "d\n\n");
    SimWriteAll(fd, std::string(kSimMaxLine + 20000, 'x'));
    close(fd);
  });
  SimLineReader reader(fds[0]);
  std::string line;
  ASSERT_EQ(reader.next(&line), SimLineReader::Result::Line);
  EXPECT_EQ(line, "a");
  ASSERT_EQ(reader.next(&line), SimLineReader::Result::Line);
  EXPECT_EQ(line, "bcd");
  ASSERT_EQ(reader.next(&line), SimLineReader::Result::Line);
  EXPECT_EQ(line, "");
  EXPECT_EQ(reader.next(&line), SimLineReader::Result::Error);  // too long, never buffered whole
  // Closed before the join, because the writer may still be blocked on the rest of the long line
  // and only stops when its peer goes away.
  close(fds[0]);
  writer.join();
}

TEST(SimProtocol, LineReaderReportsTheEnd) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // These few bytes fit in the socket buffer, so no second thread is needed. Closing the writing
  // end lets the reader meet the end of the stream after "partial".
  SimWriteAll(fds[1], "last\npartial");
  close(fds[1]);
  SimLineReader reader(fds[0]);
  std::string line;
  ASSERT_EQ(reader.next(&line), SimLineReader::Result::Line);
  EXPECT_EQ(line, "last");
  EXPECT_EQ(reader.next(&line), SimLineReader::Result::End);  // a cut-off line is dropped
  close(fds[0]);
}

// Records every report as one text line.
class Recorder final : public IOBluetoothRadioEvents {
 public:
  std::vector<std::string> calls;
  void deviceChanged(const IOBluetoothRemoteDevice& d) override {
    // An absent address or name is written as "-", which keeps it apart from an empty one.
    calls.push_back("device " + std::to_string(d.handle) + " " + d.address.value_or("-") + " " +
                    d.name.value_or("-") + " " + (d.paired ? "paired" : "unpaired") + " " +
                    (d.connected ? "connected" : "disconnected"));
  }
  void listenResult(uint16_t psm, IOReturn status) override {
    calls.push_back("listen " + std::to_string(psm) + " " + std::to_string(status));
  }
  void channelOpenedByRemote(uint32_t c, uint32_t d, uint16_t psm) override {
    calls.push_back("incoming " + std::to_string(c) + " " + std::to_string(d) + " " +
                    std::to_string(psm));
  }
  void channelOpenResult(uint32_t c, IOReturn status) override {
    calls.push_back("opened " + std::to_string(c) + " " + std::to_string(status));
  }
  void channelData(uint32_t c, const uint8_t* data, size_t length) override {
    calls.push_back("data " + std::to_string(c) + " " + SimHexEncode(data, length));
  }
  void channelClosed(uint32_t c) override { calls.push_back("closed " + std::to_string(c)); }
  void radioLost() override { calls.push_back("lost"); }
  void radioRestored() override { calls.push_back("restored"); }
};

// Ready is told to the caller through the return value and causes no event. Delivered comes with
// one event, and Unknown covers both an op nobody knows and a known op with a missing or bad
// field, in which case nothing may be reported.
TEST(SimProtocol, DeliveryOfEachMessage) {
  struct Case {
    const char* message;
    SimMessageKind kind;
    const char* call;  // null: nothing reported
  };
  // A device message without flags counts as paired and disconnected. PSM 65536 is one past 16
  // bits and is refused, while channel 2147483649 is above the signed range and must pass as
  // unsigned.
  const Case cases[] = {
      {R"({"op":"ready"})", SimMessageKind::Ready, nullptr},
      {R"({"op":"device","device":3,"address":"aa","name":"N","paired":true,"connected":true})",
       SimMessageKind::Delivered, "device 3 aa N paired connected"},
      {R"({"op":"device","device":4})", SimMessageKind::Delivered,
       "device 4 - - paired disconnected"},
      {R"({"op":"device","address":"aa"})", SimMessageKind::Unknown, nullptr},
      {R"({"op":"listening","psm":19,"status":-536870195})", SimMessageKind::Delivered,
       "listen 19 -536870195"},
      {R"({"op":"listening","psm":65536,"status":0})", SimMessageKind::Unknown, nullptr},
      {R"({"op":"incoming","channel":7,"device":3,"psm":17})", SimMessageKind::Delivered,
       "incoming 7 3 17"},
      {R"({"op":"incoming","channel":7,"psm":17})", SimMessageKind::Unknown, nullptr},
      {R"({"op":"opened","channel":2147483649,"status":0})", SimMessageKind::Delivered,
       "opened 2147483649 0"},
      {R"({"op":"opened","channel":1,"status":"0"})", SimMessageKind::Unknown, nullptr},
      {R"({"op":"data","channel":7,"data":"5201"})", SimMessageKind::Delivered, "data 7 5201"},
      {R"({"op":"data","channel":7,"data":""})", SimMessageKind::Delivered, "data 7 "},
      {R"({"op":"data","channel":7,"data":"520"})", SimMessageKind::Unknown, nullptr},
      {R"({"op":"data","channel":-7,"data":"52"})", SimMessageKind::Unknown, nullptr},
      {R"({"op":"closed","channel":7})", SimMessageKind::Delivered, "closed 7"},
      {R"({"op":"closed"})", SimMessageKind::Unknown, nullptr},
      {R"({"op":"teleport"})", SimMessageKind::Unknown, nullptr},
  };
  for (const auto& c : cases) {
    Recorder recorder;
    auto message = SimParseMessage(c.message);
    // Bad rows must parse too, so that an Unknown result comes from delivery and not from the
    // parser.
    ASSERT_TRUE(message.has_value()) << c.message;
    EXPECT_EQ(SimDeliverMessage(*message, &recorder), c.kind) << c.message;
    // Stays empty for rows without a call, so the comparison also catches events that should not
    // have been sent.
    std::vector<std::string> want;
    if (c.call) want.push_back(c.call);
    EXPECT_EQ(recorder.calls, want) << c.message;
  }
}

}  // namespace
