// The Bluetooth stand-in's promises, seen through its public classes with a scripted radio:
// callbacks arrive on the callback queue and never inside the call that caused them, a failed
// open leaves the caller's channel alone, closed channels refuse writes, registrations behave.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include <IOBluetooth/IOBluetooth.h>

#include "testing/iobluetooth/scripted_radio.h"

namespace {

// Drives the public IOBluetooth classes on top of a scripted radio and checks what callers get to
// see. A test usually makes the radio do something, drains the callback queue, and then compares
// the lines that Delegate and the observers wrote down; reading them before the drain would race
// with the callbacks. The Stand tests share one installed radio, so they keep apart by using fresh
// devices and by clearing the radio's records. Losing the radio would disturb all of them, so that
// scenario has a process to itself.
struct Delegate final : IOBluetoothL2CAPChannelDelegate {
  std::vector<std::string> calls;
  // Set from callbacks and read by the test thread, hence atomic. It is not reset, so one callback
  // off the queue is enough to fail the check.
  std::atomic<bool> offQueue{false};
  dispatch_queue_t queue = nullptr;

  // The queue pointer must be set before the first callback arrives. The vector has no lock:
  // appends are expected on the one callback queue, and tests read it after a drain.
  void note(const std::string& call) {
    if (!dispatch_is_current_queue(queue)) offQueue = true;
    calls.push_back(call);
  }
  void l2capChannelData(const IOBluetoothL2CAPChannelRef&, const void* data,
                        size_t length) override {
    // Length and first byte are enough to tell the test payloads apart. For an empty payload the
    // pointer is not read and 0 is written instead, giving "data 0 0".
    note("data " + std::to_string(length) + " " +
         std::to_string(length ? static_cast<const uint8_t*>(data)[0] : 0));
  }
  void l2capChannelOpenComplete(const IOBluetoothL2CAPChannelRef& channel,
                                IOReturn status) override {
    note("open " + std::to_string(channel->PSM()) + " " + std::to_string(status));
  }
  void l2capChannelClosed(const IOBluetoothL2CAPChannelRef& channel) override {
    note("closed " + std::to_string(channel->PSM()));
  }
};

// All selectors append to one list, so a test can check the order between different notifications
// as well as their number.
struct Observer {
  std::vector<std::string> calls;
  void connected(IOBluetoothUserNotification*, const IOBluetoothDeviceRef& d) {
    calls.push_back("connected " + d->addressString().value_or("-"));
  }
  void disconnected(IOBluetoothUserNotification*, const IOBluetoothDeviceRef& d) {
    calls.push_back("disconnected " + d->addressString().value_or("-"));
  }
  void gone(IOBluetoothUserNotification*, const IOBluetoothDeviceRef& d) {
    calls.push_back("gone " + d->addressString().value_or("-"));
  }
  // Keeps the incoming channel alive after the callback; the notification is the only place where
  // the test gets hold of it.
  IOBluetoothL2CAPChannelRef last;
  void channel(IOBluetoothUserNotification*, const IOBluetoothL2CAPChannelRef& c) {
    last = c;
    calls.push_back("channel " + std::to_string(c->PSM()) + (c->isIncoming() ? " in" : " out"));
  }
};

class Stand : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A second install is refused, so when the suite is set up again in the same process, as with
    // repeated runs, the first radio has to be kept.
    if (radio_ != nullptr) return;
    auto backend = std::make_unique<ScriptedRadio>();
    // The fields are handle, address, name, paired and connected. The second device lacks an
    // address, and the third is not paired and must stay out of the paired list.
    backend->startDevices = {{1, "00-00-00-00-00-01", "One", true, false},
                             {2, std::nullopt, "No Address", true, false},
                             {3, "00-00-00-00-00-03", std::nullopt, false, false}};
    // The pointer is taken before the move, which leaves the unique_ptr empty. Ownership goes to
    // the installed backend, so nothing here may delete it.
    radio_ = backend.get();
    ASSERT_TRUE(IOBluetoothInstallBackend(std::move(backend)));
    ASSERT_NE(IOBluetoothHostController::defaultController(), nullptr);
  }
  void SetUp() override {
    // Drain first, then clear: callbacks left over from the previous test could otherwise run
    // after the clearing.
    radio_->drain();
    radio_->clearRecords();
    delegate_.queue = radio_->callbackQueue();
  }
  // A device of its own for each test.
  IOBluetoothDeviceRef NewDevice(bool connected) {
    static uint32_t next = 100;
    // The first handle is 101, well away from the start devices 1 to 3, and the static counter
    // hands out none twice.
    uint32_t handle = ++next;
    // The device has to be paired, because the lookup below goes through pairedDevices and would
    // otherwise find nothing and return null.
    radio_->setDevice({handle, "dev-" + std::to_string(handle), "D", true, connected});
    for (const auto& d : IOBluetoothDevice::pairedDevices()) {
      if (d->handle() == handle) return d;
    }
    return nullptr;
  }

  static ScriptedRadio* radio_;
  Delegate delegate_;
};

ScriptedRadio* Stand::radio_ = nullptr;

// Relies on the radio the fixture has already installed; the refused one is destroyed along with
// its unique_ptr.
TEST_F(Stand, SecondBackendIsRefused) {
  EXPECT_FALSE(IOBluetoothInstallBackend(std::make_unique<ScriptedRadio>()));
}

TEST_F(Stand, PairedDevicesKeepOrderAndOneObjectPerDevice) {
  auto first = IOBluetoothDevice::pairedDevices();
  // A lower bound, not an exact count, since other tests add paired devices to the same radio. The
  // start devices keep the first two places.
  ASSERT_GE(first.size(), 2u);
  EXPECT_EQ(first[0]->addressString(), "00-00-00-00-00-01");
  EXPECT_EQ(first[0]->name(), "One");
  EXPECT_FALSE(first[1]->addressString().has_value());
  for (const auto& d : first) EXPECT_NE(d->addressString(), "00-00-00-00-00-03");  // unpaired
  // Compares the references themselves: asking again must give the same object, not an equal copy.
  EXPECT_EQ(IOBluetoothDevice::pairedDevices()[0], first[0]);
}

TEST_F(Stand, SuccessfulOpenFillsTheChannelAndCompletesOnTheQueue) {
  IOBluetoothDeviceRef device = NewDevice(true);
  IOBluetoothL2CAPChannelRef channel;
  EXPECT_EQ(device->openL2CAPChannelSync(&channel, 19, &delegate_), kIOReturnSuccess);
  ASSERT_NE(channel, nullptr);
  EXPECT_EQ(channel->PSM(), 19);
  EXPECT_FALSE(channel->isIncoming());
  EXPECT_EQ(channel->device(), device);
  // The open result reaches the delegate through the queue, separately from the return value
  // above, so it can be counted on only after the drain.
  radio_->drain();
  EXPECT_EQ(delegate_.calls, std::vector<std::string>{"open 19 0"});
  EXPECT_FALSE(delegate_.offQueue);

  const uint8_t frame[] = {0xA1, 0x02, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(channel->writeAsync(frame, sizeof(frame), nullptr), kIOReturnSuccess);
  auto writes = radio_->writes();
  ASSERT_EQ(writes.size(), 1u);
  // The radio knows channels by number, so this ties the public channel object to the one the
  // bytes were sent on.
  EXPECT_EQ(writes[0].channel, channel->identifier());
  EXPECT_EQ(writes[0].bytes, std::vector<uint8_t>(frame, frame + sizeof(frame)));
}

TEST_F(Stand, FailedOpenKeepsTheCallersChannel) {
  IOBluetoothDeviceRef device = NewDevice(true);
  IOBluetoothL2CAPChannelRef channel;
  ASSERT_EQ(device->openL2CAPChannelSync(&channel, 17, &delegate_), kIOReturnSuccess);
  // A second reference to the open channel, to tell whether the failed call replaces or clears the
  // caller's variable.
  IOBluetoothL2CAPChannelRef before = channel;
  // Sets the radio's answer for this device and PSM only; the open that follows is the one that
  // fails.
  radio_->answerOpen(device->handle(), 17, kIOReturnNotOpen);
  EXPECT_EQ(device->openL2CAPChannelSync(&channel, 17, &delegate_), kIOReturnNotOpen);
  EXPECT_EQ(channel, before);
  radio_->drain();
  // The delegate hears of the failed open as well, with the same status the call returned.
  EXPECT_EQ(delegate_.calls,
            (std::vector<std::string>{"open 17 0", "open 17 " + std::to_string(kIOReturnNotOpen)}));
}

TEST_F(Stand, ClosedChannelsRefuseWritesWithoutReachingTheRadio) {
  IOBluetoothDeviceRef device = NewDevice(true);
  IOBluetoothL2CAPChannelRef channel;
  ASSERT_EQ(device->openL2CAPChannelSync(&channel, 19, &delegate_), kIOReturnSuccess);
  // The close travels through the queue, so the drain must come before the write below; until then
  // the channel may still count as open.
  radio_->remoteCloses(channel->identifier());
  radio_->drain();
  EXPECT_EQ(delegate_.calls.back(), "closed 19");
  // Empties the record of writes, so that the check below speaks only for the refused one.
  radio_->clearRecords();
  const uint8_t byte = 0;
  EXPECT_EQ(channel->writeAsync(&byte, 1, nullptr), kIOReturnNotOpen);
  EXPECT_TRUE(radio_->writes().empty());
  // Later reports for the closed channel are dropped.
  radio_->remoteSends(channel->identifier(), {0x52});
  radio_->remoteCloses(channel->identifier());
  radio_->drain();
  // Still just "open 19 0" and "closed 19": neither the late data nor the second close was added.
  EXPECT_EQ(delegate_.calls.size(), 2u);
}

// Channels opened by the remote side reach the program through an observer and have no delegate at
// first. PSM 0x1001 appears as 4097 in the recorded line.
TEST_F(Stand, DataReachesTheDelegateInOrder) {
  IOBluetoothDeviceRef device = NewDevice(true);
  Observer observer;
  ASSERT_NE(IOBluetoothL2CAPChannel::registerForChannelOpenNotifications(
                &observer, &Observer::channel, 0x1001,
                kIOBluetoothUserNotificationChannelDirectionIncoming),
            nullptr);
  radio_->remoteOpens(500, device->handle(), 0x1001);
  // Data before anyone is the delegate is dropped, not held back.
  radio_->remoteSends(500, {0x09});
  // This drain lets the early 0x09 be dropped before a delegate exists. Without it the byte could
  // still be queued when the delegate is set.
  radio_->drain();
  EXPECT_EQ(observer.calls, std::vector<std::string>{"channel 4097 in"});
  ASSERT_NE(observer.last, nullptr);
  EXPECT_EQ(observer.last->device(), device);
  observer.last->setDelegate(&delegate_);
  for (uint8_t i = 0; i < 3; ++i) radio_->remoteSends(500, {i});
  // An empty message is still a message and must arrive as "data 0 0" after the others.
  radio_->remoteSends(500, {});
  radio_->drain();
  EXPECT_EQ(delegate_.calls,
            (std::vector<std::string>{"data 1 0", "data 1 1", "data 1 2", "data 0 0"}));
  EXPECT_FALSE(delegate_.offQueue);
}

// Two observers share PSM 0x2001, which is 8193, but ask for opposite directions. The remote open
// on 0x2001 may reach only the incoming one, and the open on 0x2002 matches neither.
TEST_F(Stand, ChannelOpenNotificationsFollowPsmAndDirection) {
  IOBluetoothDeviceRef device = NewDevice(true);
  Observer incoming, outgoing;
  ASSERT_NE(IOBluetoothL2CAPChannel::registerForChannelOpenNotifications(
                &incoming, &Observer::channel, 0x2001,
                kIOBluetoothUserNotificationChannelDirectionIncoming),
            nullptr);
  ASSERT_NE(IOBluetoothL2CAPChannel::registerForChannelOpenNotifications(
                &outgoing, &Observer::channel, 0x2001,
                kIOBluetoothUserNotificationChannelDirectionOutgoing),
            nullptr);
  radio_->remoteOpens(600, device->handle(), 0x2001);
  radio_->remoteOpens(601, device->handle(), 0x2002);
  radio_->drain();
  EXPECT_EQ(incoming.calls, std::vector<std::string>{"channel 8193 in"});
  EXPECT_TRUE(outgoing.calls.empty());
}

TEST_F(Stand, RefusedListenFailsTheRegistration) {
  // Must be set before registering, because the registration itself asks the radio to listen and
  // returns null when that is refused.
  radio_->listenAnswers[0x3001] = kIOReturnNotPermitted;
  Observer observer;
  EXPECT_EQ(IOBluetoothL2CAPChannel::registerForChannelOpenNotifications(
                &observer, &Observer::channel, 0x3001,
                kIOBluetoothUserNotificationChannelDirectionIncoming),
            nullptr);
}

TEST_F(Stand, ConnectAndDisconnectNotifications) {
  Observer observer;
  // Registered on the class before the device exists, so it must also cover devices that turn up
  // later.
  ASSERT_NE(IOBluetoothDevice::registerForConnectNotifications(&observer, &Observer::connected),
            nullptr);
  // Starts out disconnected, so that the first set(true) below is a real change.
  IOBluetoothDeviceRef device = NewDevice(false);
  // The same observer and selector twice count once; another selector counts on its own.
  auto* first = device->registerForDisconnectNotification(&observer, &Observer::disconnected);
  auto* again = device->registerForDisconnectNotification(&observer, &Observer::disconnected);
  // The same pointer comes back, which shows the repeated registration was recognised and not
  // stored a second time.
  EXPECT_EQ(first, again);
  device->registerForDisconnectNotification(&observer, &Observer::gone);
  std::string id = *device->addressString();
  // Sends the whole device state again under the same handle, with only the connected flag
  // differing.
  auto set = [&](bool connected) {
    radio_->setDevice({device->handle(), id, "D", true, connected});
  };
  set(true);
  set(true);  // no change: no second notification
  set(false);
  set(false);
  radio_->drain();
  // Four state reports give two changes. The disconnect is told once per selector, in the order
  // they were registered.
  EXPECT_EQ(observer.calls,
            (std::vector<std::string>{"connected " + id, "disconnected " + id, "gone " + id}));
}

TEST_F(Stand, ClassOfDeviceAndServiceRecordReachTheRadio) {
  IOBluetoothHostController* host = IOBluetoothHostController::defaultController();
  EXPECT_EQ(host->setClassOfDevice(0x002540, 30), kIOReturnSuccess);
  // A negative duration is refused before the radio is asked; the list checked next holds only the
  // valid call.
  EXPECT_EQ(host->setClassOfDevice(0x002540, -1), kIOReturnBadArgument);
  EXPECT_EQ(radio_->classes(), (std::vector<std::pair<uint32_t, double>>{{0x002540, 30.0}}));
  // The count is compared with its earlier value, so records published before this point do not
  // matter.
  size_t before = radio_->recordsPublished();
  EXPECT_NE(IOBluetoothSDPServiceRecord::publishedServiceRecordWithDictionary({}), nullptr);
  EXPECT_EQ(radio_->recordsPublished(), before + 1);
}

// Writes down which method ran together with the notification's name, so an off notice delivered
// to the on method would show.
struct PowerObserver {
  std::vector<std::string> calls;
  void poweredOff(NSNotification* n) { calls.push_back("off " + std::string(n->name())); }
  void poweredOn(NSNotification* n) { calls.push_back("on " + std::string(n->name())); }
};

// A lost radio closes every channel and disconnects every device, then says so; once it is back
// the same device opens channels again while the old channel stays closed. It runs in a child
// process because the radio is installed once per process.
void LoseAndRestoreTheRadio() {
  auto backend = std::make_unique<ScriptedRadio>();
  // Connected from the start, so losing the radio has a connection to end and a disconnect to
  // report.
  backend->startDevices = {{1, "aa", "A", true, true}};
  ScriptedRadio* radio = backend.get();
  IOBluetoothInstallBackend(std::move(backend));
  Delegate delegate;
  delegate.queue = radio->callbackQueue();
  Observer observer;
  PowerObserver power;
  IOBluetoothHostController* host = IOBluetoothHostController::defaultController();
  NSNotificationCenter::defaultCenter()->addObserver(
      &power, &PowerObserver::poweredOff, IOBluetoothHostControllerPoweredOffNotification, host);
  NSNotificationCenter::defaultCenter()->addObserver(
      &power, &PowerObserver::poweredOn, IOBluetoothHostControllerPoweredOnNotification, host);
  IOBluetoothDeviceRef device = IOBluetoothDevice::pairedDevices().at(0);
  device->registerForDisconnectNotification(&observer, &Observer::disconnected);
  IOBluetoothL2CAPChannelRef channel;
  // The exit code tells the parent how far the run got: 2 when the first open fails, 3 when the
  // lost state is wrong, 4 when the return is wrong, and 0 when all is well.
  if (device->openL2CAPChannelSync(&channel, 19, &delegate) != kIOReturnSuccess) std::_Exit(2);
  radio->drain();
  radio->loseRadio();
  radio->loseRadio();  // told twice, reported once
  radio->drain();
  const uint8_t byte = 0;
  // Kept apart from the variable that is handed to the next open, so the old channel can be
  // compared and written to after the radio is back.
  IOBluetoothL2CAPChannelRef lostChannel = channel;
  // Each list must match exactly, so the second loseRadio may add nothing. While the radio is away
  // both the write and the new open answer kIOReturnNotAttached.
  bool lost = delegate.calls == std::vector<std::string>{"open 19 0", "closed 19"} &&
              observer.calls == std::vector<std::string>{"disconnected aa"} &&
              power.calls ==
                  std::vector<std::string>{"off IOBluetoothHostControllerPoweredOffNotification"} &&
              !device->isConnected() &&
              channel->writeAsync(&byte, 1, nullptr) == kIOReturnNotAttached &&
              device->openL2CAPChannelSync(&channel, 17, &delegate) == kIOReturnNotAttached;
  if (!lost) std::_Exit(3);
  // The radio reports its device again before it is restored; the test then expects the device
  // connected and represented by the same object as before.
  radio->setDevice({1, "aa", "A", true, true});
  radio->restoreRadio();
  radio->restoreRadio();
  radio->drain();
  IOBluetoothL2CAPChannelRef fresh;
  // The size is checked first, so index 1 exists when it is read. With the radio back, the old
  // channel's write answers kIOReturnNotOpen instead of kIOReturnNotAttached: the radio is there,
  // but that channel is gone.
  bool back = power.calls.size() == 2 &&
              power.calls[1] == "on IOBluetoothHostControllerPoweredOnNotification" &&
              device->isConnected() && IOBluetoothDevice::pairedDevices().at(0) == device &&
              device->openL2CAPChannelSync(&fresh, 19, &delegate) == kIOReturnSuccess &&
              fresh != lostChannel && fresh->writeAsync(&byte, 1, nullptr) == kIOReturnSuccess &&
              lostChannel->writeAsync(&byte, 1, nullptr) == kIOReturnNotOpen;
  // Ends the child at once, without running destructors or exit handlers while the callback queue
  // may still be alive.
  std::_Exit(back ? 0 : 4);
}

TEST(StandDeathTest, LostRadioClosesEverythingAndComesBack) {
  // In this style the child starts the test program afresh and goes straight to this test, so it
  // can install a radio of its own. A plain fork could inherit the one Stand installed, without
  // the threads behind it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(LoseAndRestoreTheRadio(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
