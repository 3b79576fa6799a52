// hidlink's device sessions driven through the platform's seam: a scripted radio plays the
// phones, the test thread plays the worker, and the output lines are read back from stdout.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "hidlink/main_loop.h"
#include "testing/iobluetooth/scripted_radio.h"

namespace {

using Json = nlohmann::json;
using Bytes = std::vector<uint8_t>;

// L2CAP PSMs that the HID profile assigns: 17 carries control transactions, 19 the input reports.
constexpr uint16_t kControl = 17;
constexpr uint16_t kInterrupt = 19;

Json DeviceEvent(const std::string& event, const std::string& id) {
  return {{"type", "event"}, {"event", event}, {"id", id}};
}

// The error key is present in every channel event and is null when there is nothing to report, so
// the comparisons also check that it is not left out.
Json ChannelEvent(const std::string& event, const std::string& id, const std::string& type,
                  bool incoming, Json error = nullptr) {
  return {{"type", "event"},     {"event", "channelEvent"}, {"channelEvent", event},    {"id", id},
          {"channelType", type}, {"incoming", incoming},    {"error", std::move(error)}};
}

// Writes all four modifiers even when false, because the parser answers a keycode line that lacks
// one with a warning.
std::string Keycode(const std::string& id, int code, bool shift = false) {
  return Json{{"type", "keycode"}, {"keycode", code}, {"control", false}, {"alt", false},
              {"meta", false},     {"shift", shift},  {"id", id}}
      .dump();
}

std::string Mouse(const std::string& id, int x, int y, bool button1) {
  return Json{{"type", "mouse"},  {"x", x},           {"y", y},           {"button1", button1},
              {"button2", false}, {"button3", false}, {"button4", false}, {"button5", false},
              {"wheel", 0},       {"pan", 0},         {"id", id}}
      .dump();
}

// The keyboard frame with no modifier and no key. It follows each key press, so that the phone
// does not see the key as held down.
const Bytes kRelease = {0xA1, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Shares one scripted radio and one Main among all tests, as the radio can be installed only once
// per process. Devices therefore pile up from test to test; each test stays independent by using
// new phones and by looking only at its own. A typical test makes the radio act, lets Lines or
// Events run the callbacks, and compares the output and the recorded writes.
class Session : public ::testing::Test {
 protected:
  // The handle is how the scripted radio names the phone; the address is the id found in commands
  // and events.
  struct Phone {
    uint32_t handle;
    std::string address;
  };

  static void SetUpTestSuite() {
    // Returns early when the suite is set up again in the same process, with --gtest_repeat for
    // example.
    if (radio_ != nullptr) return;
    auto backend = std::make_unique<ScriptedRadio>();
    // The raw pointer is taken before ownership moves to the platform, which keeps the radio alive
    // for later use.
    radio_ = backend.get();
    ASSERT_TRUE(IOBluetoothInstallBackend(std::move(backend)));
    main_ = new Main();  // lives until the process ends, like the program's own
    ASSERT_TRUE(main_->registerNotifications());
  }

  void SetUp() override {
    // Callbacks left over from the previous test run now, before capturing starts, so their output
    // cannot end up in this test.
    radio_->drain();
    radio_->clearRecords();
    // Accept mode lives in the shared Main, so a test that switched it on would otherwise change
    // the next one.
    main_->setAccepting(false);
    ::testing::internal::CaptureStdout();
  }
  void TearDown() override {
    // gtest reports failures on stdout, which is being captured: show them.
    std::string rest = ::testing::internal::GetCapturedStdout();
    // captured_ holds what Lines already took and rest what came after, so together they are the
    // whole output of the test.
    if (HasFailure()) std::fprintf(stderr, "%s", (captured_ + rest).c_str());
  }

  // Every line written since the last call, after the pending callbacks have run.
  std::vector<std::string> Lines() {
    // The radio's callbacks run only when drained, so this has to happen before the output is
    // read.
    radio_->drain();
    // Reading ends the capture, so it is started again below for the next call.
    std::string text = ::testing::internal::GetCapturedStdout();
    captured_ += text;
    ::testing::internal::CaptureStdout();
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::vector<Json> Events() {
    std::vector<Json> out;
    for (const auto& line : Lines()) {
      // With exceptions turned off, a line that is not JSON comes back as a discarded value and is
      // reported with its text.
      Json parsed = Json::parse(line, nullptr, false);
      EXPECT_FALSE(parsed.is_discarded()) << line;
      out.push_back(parsed);
    }
    return out;
  }

  // A new phone for each test, so tests do not see each other's devices.
  Phone NewPhone(std::optional<std::string> name = "Phone", bool connected = false,
                 bool paired = true) {
    // Keeps counting across tests, which makes every address unique in the process.
    static uint32_t next = 100;
    uint32_t handle = ++next;
    char address[32];
    // The last two groups are the handle in hex: the first phone has handle 101 and ends in 00-65.
    std::snprintf(address, sizeof(address), "00-11-22-33-%02x-%02x", handle >> 8, handle & 0xFF);
    radio_->setDevice({handle, address, std::move(name), paired, connected});
    Lines();  // a phone that starts connected raises "connect": not what the tests look at
    return {handle, address};
  }
  // Channel ids for channels the phone opens. They are never reused, so a closed channel of one
  // test cannot be mistaken for a new one.
  static uint32_t NewChannelId() {
    static uint32_t next = 0;
    return ++next;
  }
  // Announces the same phone again, now paired and connected. The name is given anew each time, so
  // an unnamed phone needs std::nullopt here.
  void Connect(const Phone& p, std::optional<std::string> name = "Phone") {
    radio_->setDevice({p.handle, p.address, std::move(name), true, true});
  }
  // The phone connects and opens both channels; returns (control, interrupt) ids.
  std::pair<uint32_t, uint32_t> PhoneOpensBoth(const Phone& p) {
    Connect(p);
    uint32_t control = NewChannelId();
    uint32_t interrupt = NewChannelId();
    radio_->remoteOpens(control, p.handle, kControl);
    radio_->drain();  // the control channel is recorded before the interrupt one arrives
    radio_->remoteOpens(interrupt, p.handle, kInterrupt);
    return {control, interrupt};
  }
  // Only the channels hidlink opened towards this phone; the ones the phone opened itself are not
  // in the list.
  std::vector<ScriptedRadio::Open> OpensOf(const Phone& p) {
    std::vector<ScriptedRadio::Open> out;
    for (const auto& o : radio_->opens()) {
      if (o.device == p.handle) out.push_back(o);
    }
    return out;
  }

  // Output already taken by Lines, kept for the report of a failed test.
  std::string captured_;
  // Not owned: the platform holds the radio after installation.
  static ScriptedRadio* radio_;
  static Main* main_;
};

ScriptedRadio* Session::radio_ = nullptr;
Main* Session::main_ = nullptr;

// Frames go out only on an interrupt channel that hidlink opened itself. Here the phone opened
// both, so the press and the release of one keystroke each raise a sendFail.
TEST_F(Session, PhoneConnectsWithoutAcceptModeSoFramesRaiseSendFail) {
  Phone p = NewPhone();
  PhoneOpensBoth(p);
  EXPECT_EQ(Events(), (std::vector<Json>{
                          DeviceEvent("connect", p.address),
                          ChannelEvent("incoming", p.address, "control", true),
                          ChannelEvent("incoming", p.address, "interrupt", true),
                      }));
  EXPECT_TRUE(OpensOf(p).empty());

  EXPECT_TRUE(main_->handleLine(Keycode(p.address, 4)));
  EXPECT_EQ(Events(), (std::vector<Json>{DeviceEvent("sendFail", p.address),
                                         DeviceEvent("sendFail", p.address)}));
  EXPECT_TRUE(radio_->writes().empty());
}

// In accept mode an incoming control channel makes hidlink open the interrupt channel in return.
// Its "open" event comes before the phone's own interrupt channel, because PhoneOpensBoth drains
// between the two.
TEST_F(Session, AcceptModeOpensTheInterruptChannelAndFramesGoOnIt) {
  Phone p = NewPhone();
  EXPECT_TRUE(main_->handleLine(R"({"type":"accept"})"));
  PhoneOpensBoth(p);
  EXPECT_EQ(Events(), (std::vector<Json>{
                          DeviceEvent("connect", p.address),
                          ChannelEvent("incoming", p.address, "control", true),
                          ChannelEvent("open", p.address, "interrupt", false),
                          ChannelEvent("incoming", p.address, "interrupt", true),
                      }));
  auto opens = OpensOf(p);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].psm, kInterrupt);
  // The outgoing channel; the phone's incoming interrupt channel has a different id and must
  // receive none of the frames.
  uint32_t out = opens[0].channel;

  EXPECT_TRUE(main_->handleLine(Keycode(p.address, 4, true)));
  EXPECT_TRUE(main_->handleLine(Mouse(p.address, -1, 1, true)));
  EXPECT_TRUE(Lines().empty());
  auto writes = radio_->writes();
  // A keystroke makes two frames, press and release, and a mouse command one.
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0].channel, out);
  EXPECT_EQ(writes[0].bytes, (Bytes{0xA1, 0x01, 0x02, 0x00, 0x04, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(writes[1].channel, out);
  EXPECT_EQ(writes[1].bytes, kRelease);
  EXPECT_EQ(writes[2].channel, out);
  // Button 1 is bit 0 of the third byte, and an x of -1 is sent as 0xFF.
  EXPECT_EQ(writes[2].bytes, (Bytes{0xA1, 0x02, 0x01, 0xFF, 0x01, 0x00, 0x00, 0x00}));
}

TEST_F(Session, StopAcceptLeavesIncomingControlChannelsAlone) {
  EXPECT_TRUE(main_->handleLine(R"({"type":"accept"})"));
  EXPECT_TRUE(main_->handleLine(R"({"type":"stopAccept"})"));
  EXPECT_TRUE(Lines().empty());  // neither command writes anything
  Phone p = NewPhone();
  PhoneOpensBoth(p);
  Lines();
  EXPECT_TRUE(OpensOf(p).empty());
}

TEST_F(Session, ConnectOpensControlThenInterrupt) {
  // Already connected, so the events below start with the channels and contain no "connect".
  Phone p = NewPhone("Tablet", true);
  EXPECT_TRUE(main_->handleLine(Json{{"type", "connect"}, {"id", p.address}}.dump()));
  EXPECT_EQ(Events(), (std::vector<Json>{
                          ChannelEvent("open", p.address, "control", false),
                          ChannelEvent("open", p.address, "interrupt", false),
                      }));
  auto opens = OpensOf(p);
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[0].psm, kControl);
  EXPECT_EQ(opens[1].psm, kInterrupt);
  EXPECT_EQ(main_->connectedDevice(), p.address);

  EXPECT_TRUE(main_->handleLine(Keycode(p.address, 5)));
  auto writes = radio_->writes();
  ASSERT_EQ(writes.size(), 2u);
  // The second open is the interrupt channel; nothing is written to the control channel.
  EXPECT_EQ(writes[0].channel, opens[1].channel);
  EXPECT_EQ(writes[0].bytes, (Bytes{0xA1, 0x01, 0x00, 0x00, 0x05, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(writes[1].bytes, kRelease);

  // On the way out the last "connect" device is disconnected.
  main_->disconnect();
  // The id kept from the connect command is turned back into a device whose connection is closed.
  EXPECT_EQ(radio_->closedConnections(), std::vector<uint32_t>{p.handle});
}

TEST_F(Session, ConnectToAnUnpairedIdWarnsAndClosesNothingLater) {
  EXPECT_TRUE(main_->handleLine(R"({"type":"connect","id":"99-99-99-99-99-99"})"));
  EXPECT_EQ(Events(),
            (std::vector<Json>{{{"type", "warning"},
                                {"warning", "bluetooth device not found 99-99-99-99-99-99"}}}));
  // The id is remembered even though no device was found, so disconnect has to cope with an id
  // that leads nowhere.
  EXPECT_EQ(main_->connectedDevice(), "99-99-99-99-99-99");
  main_->disconnect();
  EXPECT_TRUE(radio_->closedConnections().empty());
  EXPECT_TRUE(radio_->opens().empty());
}

// When the control channel is refused as not open although the device counts as connected, hidlink
// closes the connection and tries again. One retry is the limit, so two refusals still mean two
// opens and one close. An unconnected device gets neither the close nor the retry.
TEST_F(Session, NotOpenOnAConnectedDeviceClosesOnceAndRetriesOnce) {
  struct Case {
    const char* name;
    bool connected;
    int notOpenAnswers;
    size_t controlOpens;
    size_t closes;
  };
  const Case cases[] = {
      {"connected, one refusal", true, 1, 2, 1},
      {"connected, refused twice: no third try", true, 2, 2, 1},
      {"not connected: no retry", false, 1, 1, 0},
  };
  for (const auto& c : cases) {
    // The counts below are per case, so opens and closes of the case before must be gone.
    radio_->clearRecords();
    Phone p = NewPhone("Phone", c.connected);
    for (int i = 0; i < c.notOpenAnswers; ++i)
      radio_->answerOpen(p.handle, kControl, kIOReturnNotOpen);
    EXPECT_TRUE(main_->handleLine(Json{{"type", "connect"}, {"id", p.address}}.dump()));
    std::vector<Json> events = Events();
    size_t controlOpens = 0;
    // Adds 1 for each control channel open; an interrupt channel opened after a successful retry
    // is not counted.
    for (const auto& o : OpensOf(p)) controlOpens += o.psm == kControl;
    EXPECT_EQ(controlOpens, c.controlOpens) << c.name;
    EXPECT_EQ(radio_->closedConnections().size(), c.closes) << c.name;
    ASSERT_FALSE(events.empty()) << c.name;
    // Only the first event is compared, as what follows depends on how the retry went.
    EXPECT_EQ(events[0], ChannelEvent("open", p.address, "control", false, "device is not open"))
        << c.name;
  }
}

TEST_F(Session, FailedOpenReportsTheCodeTextAndLeavesNoChannel) {
  // Status codes with the error expected in the event. Codes without a text give null, so a failed
  // open then looks the same as a successful one in the event.
  const std::pair<IOReturn, Json> cases[] = {
      {kIOReturnNotOpen, "device is not open"},
      {kIOReturnTimeout, "I/O timeout"},
      {static_cast<IOReturn>(0xE00002CB), nullptr},  // a failure without a text
      {static_cast<IOReturn>(0xE00002EE), nullptr},
  };
  EXPECT_TRUE(main_->handleLine(R"({"type":"accept"})"));
  for (const auto& [status, text] : cases) {
    Phone p = NewPhone();
    // Set before the phone connects, because its control channel is what triggers the outgoing
    // open.
    radio_->answerOpen(p.handle, kInterrupt, status);
    Connect(p);
    radio_->remoteOpens(NewChannelId(), p.handle, kControl);
    EXPECT_EQ(Events(), (std::vector<Json>{
                            DeviceEvent("connect", p.address),
                            ChannelEvent("incoming", p.address, "control", true),
                            ChannelEvent("open", p.address, "interrupt", false, text),
                        }));
    // The refused channel is not kept, so frames find no channel at all: sendFail, not writeFail.
    EXPECT_TRUE(main_->handleLine(Keycode(p.address, 4)));
    EXPECT_EQ(Events(), (std::vector<Json>{DeviceEvent("sendFail", p.address),
                                           DeviceEvent("sendFail", p.address)}));
  }
}

// The upper four bits of the first byte name the transaction: 0x52 has 5, SetReport, and 0x15 has
// 1, HIDControl. Set requests are answered with a handshake; HIDControl and Handshake are only
// reported. Other types, and an empty message, are dropped without event or reply.
TEST_F(Session, ControlChannelTransactions) {
  struct Case {
    Bytes message;
    const char* event;  // null: no event
    // For HIDControl this is the whole message in base64, header byte included: 10 AB becomes
    // "EKs=".
    Json error;
    bool handshake;
  };
  const Case cases[] = {
      {{0x52, 0x01, 0x00}, "SetReport", nullptr, true},
      {{0x70}, "SetProtocol", nullptr, true},
      {{0x71}, "SetProtocol", nullptr, true},
      {{0x15}, "HIDControl", "FQ==", false},
      {{0x10, 0xAB}, "HIDControl", "EKs=", false},
      {{0x00}, "Handshake", nullptr, false},
      {{0x03}, "Handshake", nullptr, false},
      {{0x40}, nullptr, nullptr, false},
      {{0x41, 0x01}, nullptr, nullptr, false},
      {{0x60}, nullptr, nullptr, false},
      {{0xA1}, nullptr, nullptr, false},
      {{0x20}, nullptr, nullptr, false},
      {{0x30}, nullptr, nullptr, false},
      {{0x80}, nullptr, nullptr, false},
      {{0xF0}, nullptr, nullptr, false},
      {{}, nullptr, nullptr, false},
  };
  Phone p = NewPhone();
  auto [control, interrupt] = PhoneOpensBoth(p);
  Lines();
  for (const auto& c : cases) {
    radio_->clearRecords();
    radio_->remoteSends(control, c.message);
    std::vector<Json> expected;
    if (c.event) expected.push_back(ChannelEvent(c.event, p.address, "control", true, c.error));
    EXPECT_EQ(Events(), expected) << c.message.size();
    auto writes = radio_->writes();
    if (c.handshake) {
      ASSERT_EQ(writes.size(), 1u);
      EXPECT_EQ(writes[0].channel, control);
      // The handshake is the single byte 0x00, success, sent back on the channel the request came
      // from.
      EXPECT_EQ(writes[0].bytes, Bytes{0x00});
    } else {
      EXPECT_TRUE(writes.empty());
    }
    // The same bytes on the interrupt channel are never examined.
    radio_->remoteSends(interrupt, c.message);
    EXPECT_TRUE(Lines().empty());
    // The count must stay as it was, so no second handshake was sent for the copy on the interrupt
    // channel.
    EXPECT_EQ(radio_->writes().size(), writes.size());
  }
}

TEST_F(Session, FailedHandshakeWriteRaisesWriteFail) {
  Phone p = NewPhone();
  auto [control, interrupt] = PhoneOpensBoth(p);
  Lines();
  radio_->answerWrites(control, kIOReturnNoResources);
  radio_->remoteSends(control, {0x52});
  // The request is reported first and the failed reply after it, so a reader sees both in that
  // order.
  EXPECT_EQ(Events(), (std::vector<Json>{
                          ChannelEvent("SetReport", p.address, "control", true),
                          ChannelEvent("writeFail", p.address, "control", true),
                      }));
}

TEST_F(Session, HandshakeOnAnInterruptChannelIsRefused) {
  Phone p = NewPhone();
  PhoneOpensBoth(p);
  Lines();
  BTDevice* entry = main_->findDevice(p.address);
  ASSERT_NE(entry, nullptr);
  // Called directly, since hidlink answers only messages from control channels and would not get
  // here by itself.
  entry->sendHandshake(entry->interruptChannel(), BTHandshake::SUCCESSFUL);
  // Read with Lines, as this message is plain text and Events would reject it as broken JSON.
  EXPECT_EQ(Lines(), std::vector<std::string>{"Passing wrong channel to handshake"});
  EXPECT_TRUE(radio_->writes().empty());
}

// Separates writeFail from sendFail: here an outgoing channel is on record, but the platform
// refuses the write. Each refused frame raises its own event.
TEST_F(Session, WriteFailuresAndClosedChannels) {
  Phone p = NewPhone();
  EXPECT_TRUE(main_->handleLine(R"({"type":"accept"})"));
  auto [control, interrupt] = PhoneOpensBoth(p);
  Lines();
  uint32_t out = OpensOf(p).at(0).channel;

  radio_->answerWrites(out, kIOReturnNoResources);
  EXPECT_TRUE(main_->handleLine(Keycode(p.address, 4)));
  const Json writeFail = ChannelEvent("writeFail", p.address, "interrupt", false);
  EXPECT_EQ(Events(), (std::vector<Json>{writeFail, writeFail}));
  // Writes are allowed again, so the failure after the close below comes from the closed channel
  // alone.
  radio_->answerWrites(out, kIOReturnSuccess);

  radio_->remoteCloses(control);
  radio_->remoteCloses(out);
  EXPECT_EQ(Events(), (std::vector<Json>{
                          ChannelEvent("close", p.address, "control", true),
                          ChannelEvent("close", p.address, "interrupt", false),
                      }));
  // The closed channel stays the one frames go to; the platform refuses the write.
  radio_->clearRecords();
  EXPECT_TRUE(main_->handleLine(Mouse(p.address, 1, 1, false)));
  EXPECT_EQ(Events(), (std::vector<Json>{writeFail}));
  EXPECT_TRUE(radio_->writes().empty());
}

// Both phones have channels open at once, and each frame must go to the channel of the id named in
// its command.
TEST_F(Session, TwoDevicesAtOnce) {
  Phone a = NewPhone("A");
  Phone b = NewPhone("B");
  EXPECT_TRUE(main_->handleLine(R"({"type":"accept"})"));
  PhoneOpensBoth(a);
  auto [controlB, interruptB] = PhoneOpensBoth(b);
  Lines();
  uint32_t outA = OpensOf(a).at(0).channel;
  uint32_t outB = OpensOf(b).at(0).channel;
  ASSERT_NE(outA, outB);

  EXPECT_TRUE(main_->handleLine(Keycode(a.address, 10)));
  EXPECT_TRUE(main_->handleLine(Mouse(b.address, 3, -3, false)));
  auto writes = radio_->writes();
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0].channel, outA);
  EXPECT_EQ(writes[0].bytes, (Bytes{0xA1, 0x01, 0x00, 0x00, 0x0A, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(writes[1].channel, outA);
  EXPECT_EQ(writes[1].bytes, kRelease);
  EXPECT_EQ(writes[2].channel, outB);
  // An x of 3 stays 0x03, and a y of -3 is sent as 0xFD.
  EXPECT_EQ(writes[2].bytes, (Bytes{0xA1, 0x02, 0x00, 0x03, 0xFD, 0x00, 0x00, 0x00}));

  // Events of B's channels carry B's id.
  radio_->remoteSends(controlB, {0x70});
  // This is the interrupt channel the phone opened, so the event says incoming; the one hidlink
  // opened to B is not touched.
  radio_->remoteCloses(interruptB);
  EXPECT_EQ(Events(), (std::vector<Json>{
                          ChannelEvent("SetProtocol", b.address, "control", true),
                          ChannelEvent("close", b.address, "interrupt", true),
                      }));
}

TEST_F(Session, DeviceListsNameOnlyNamedDevices) {
  Phone named = NewPhone("Named Phone", true);
  Phone unnamed = NewPhone(std::nullopt, true);
  Phone unpaired = NewPhone("Stranger", false, false);
  // Passes no name on purpose: the default would give this phone one and spoil the case.
  Connect(unnamed, std::nullopt);
  // The unnamed and unpaired phones open channels, so all three are in `devices`.
  radio_->remoteOpens(NewChannelId(), named.handle, kControl);
  radio_->remoteOpens(NewChannelId(), unnamed.handle, kControl);
  radio_->remoteOpens(NewChannelId(), unpaired.handle, kControl);
  Lines();

  // Main still knows the phones of earlier tests, so the reply is narrowed to the three created
  // here.
  auto mine = [&](const Json& reply) {
    std::vector<Json> out;
    for (const auto& d : reply["devices"]) {
      if (d["id"] == named.address || d["id"] == unnamed.address || d["id"] == unpaired.address) {
        out.push_back(d);
      }
    }
    return out;
  };
  EXPECT_TRUE(main_->handleLine(R"({"type":"devices"})"));
  auto reply = Events();
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(reply[0]["type"], "devices");
  // The unnamed phone is left out although it is connected, and the unpaired one is listed because
  // it opened a channel.
  EXPECT_EQ(mine(reply[0]),
            (std::vector<Json>{
                {{"name", "Named Phone"}, {"id", named.address}, {"connected", true}},
                {{"name", "Stranger"}, {"id", unpaired.address}, {"connected", false}},
            }));

  EXPECT_TRUE(main_->handleLine(R"({"type":"pairedDevices"})"));
  reply = Events();
  ASSERT_EQ(reply.size(), 1u);
  // Both commands answer with type "devices"; only the content differs, and here the unpaired
  // phone is gone.
  EXPECT_EQ(reply[0]["type"], "devices");
  EXPECT_EQ(mine(reply[0]),
            (std::vector<Json>{
                {{"name", "Named Phone"}, {"id", named.address}, {"connected", true}},
            }));
}

TEST_F(Session, DisconnectRaisesNothing) {
  Phone p = NewPhone();
  PhoneOpensBoth(p);
  Lines();
  // The same phone announced again with connected set to false, which is how the script plays a
  // lost connection.
  radio_->setDevice({p.handle, p.address, "Phone", true, false});
  EXPECT_TRUE(Lines().empty());
}

TEST_F(Session, DeviceClassReachesTheController) {
  EXPECT_TRUE(main_->handleLine(R"({"type":"deviceClass","deviceClass":2360324,"interval":30})"));
  EXPECT_TRUE(Lines().empty());
  // Exactly one call, with the class passed through unchanged and the interval as a number of
  // seconds.
  EXPECT_EQ(radio_->classes(), (std::vector<std::pair<uint32_t, double>>{{2360324u, 30.0}}));
}

// An id that belongs to no known device is dropped silently. A known device without an outgoing
// channel raises sendFail instead.
TEST_F(Session, KeystrokeForAnUnknownIdWritesNothing) {
  EXPECT_TRUE(main_->handleLine(Keycode("77-77-77-77-77-77", 4)));
  EXPECT_TRUE(main_->handleLine(Mouse("77-77-77-77-77-77", 1, 1, false)));
  EXPECT_TRUE(Lines().empty());
  EXPECT_TRUE(radio_->writes().empty());
}

// handleLine returns false only to end the loop; the other commands in these tests return true,
// even when they fail.
TEST_F(Session, QuitStopsTheLoop) { EXPECT_FALSE(main_->handleLine(R"({"type":"quit"})")); }

}  // namespace
