// The BlueZ backend through its seam, against the mock bluetoothd on a private dbus-daemon that
// the suite starts and stops. Outgoing channels go through a connector that hands out one end of
// an AF_UNIX SOCK_SEQPACKET pair and keeps the other as the phone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/iobluetooth/backends/bluez/BlueZBackend.h"

namespace {

using namespace std::chrono_literals;

// A child process with its standard input and output on pipes.
struct Child {
  // Zero or below means that no child is running; stop() relies on this and sets it back to -1.
  pid_t pid = -1;
  FILE* in = nullptr;
  FILE* out = nullptr;

  bool start(std::vector<std::string> argv) {
    int to[2], from[2];
    // Close-on-exec keeps the spare pipe ends out of the started program. The copies that dup2
    // makes on 0 and 1 do not inherit the flag, so those two survive the exec.
    if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) return false;
    pid = fork();
    if (pid == 0) {
      dup2(to[0], 0);
      dup2(from[1], 1);
      std::vector<char*> args;
      // The pointers refer to the strings in argv, which is this call's own copy and lives until
      // the exec; execvp needs the null pointer at the end.
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      // _exit skips the parent's exit handlers and buffered output, which the fork duplicated. A
      // failed exec does not make start() return false; it shows later, when expect() meets the
      // end of output.
      _exit(127);
    }
    // The parent must drop the child's ends. While it held from[1] open, reading would not see end
    // of file after the child died, and expect() would hang.
    close(to[0]);
    close(from[1]);
    in = fdopen(to[1], "w");
    out = fdopen(from[0], "r");
    return pid > 0;
  }
  void send(const std::string& line) {
    std::fprintf(in, "%s\n", line.c_str());
    // A stream on a pipe is fully buffered, so without the flush the command would stay in this
    // process.
    std::fflush(in);
  }
  // The next line that contains `text`, or "" at the end of output.
  std::string expect(const std::string& text) {
    // Lines that do not match are read and dropped, so expectations must be made in the order the
    // child prints. There is no timeout: the call waits until a match or the end of output.
    char buffer[4096];
    while (std::fgets(buffer, sizeof(buffer), out) != nullptr) {
      std::string line(buffer);
      if (line.find(text) != std::string::npos) return line;
    }
    return "";
  }
  void stop() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    // Reaping the child means it is really gone on return, with its sockets closed. A second
    // stop() does nothing, so TearDown may follow a test that already stopped the mock, and
    // start() can be called again.
    waitpid(pid, nullptr, 0);
    if (in) std::fclose(in);
    if (out) std::fclose(out);
    pid = -1;
  }
};

// Turns the backend's callbacks into lines of text that the test thread can wait for. The list is
// not cleared, so wait() also succeeds at once for an event that came earlier, and cannot tell a
// repeated event from its first occurrence.
struct Recorder final : IOBluetoothRadioEvents {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> seen;
  std::vector<IOBluetoothRemoteDevice> devices;
  std::vector<uint8_t> lastData;

  void note(const std::string& what) {
    std::lock_guard lock(mutex);
    seen.push_back(what);
    changed.notify_all();
  }
  bool wait(const std::string& what) {
    std::unique_lock lock(mutex);
    // The predicate is checked before sleeping, so an event noted before the call is not missed.
    // The 20 seconds are only the bound at which a missing event becomes a failure.
    return changed.wait_for(lock, 20s, [&] {
      for (const auto& s : seen) {
        if (s == what) return true;
      }
      return false;
    });
  }
  void deviceChanged(const IOBluetoothRemoteDevice& d) override {
    {
      // The device is stored before the line is noted, so whoever sees the line also finds the
      // device. The lock is released in between because note() takes the same non-recursive mutex.
      std::lock_guard lock(mutex);
      devices.push_back(d);
    }
    note("device " + d.address.value_or("-") + " " + d.name.value_or("-") +
         (d.connected ? " connected" : ""));
  }
  void listenResult(uint16_t psm, IOReturn status) override {
    note("listen " + std::to_string(psm) + " " + std::to_string(status));
  }
  void channelOpenedByRemote(uint32_t channel, uint32_t device, uint16_t psm) override {
    note("incoming " + std::to_string(psm));
  }
  void channelOpenResult(uint32_t channel, IOReturn status) override {
    note("opened " + std::to_string(channel) + " " + std::to_string(status));
  }
  void channelData(uint32_t channel, const uint8_t* data, size_t length) override {
    {
      std::lock_guard lock(mutex);
      lastData.assign(data, data + length);
    }
    note("data " + std::to_string(channel) + " " + std::to_string(length));
  }
  void channelClosed(uint32_t channel) override { note("closed " + std::to_string(channel)); }
  void radioLost() override { note("lost"); }
  void radioRestored() override { note("restored"); }
};

// Hands out one end of a socketpair; the test keeps the other as the phone's.
struct PairConnector final : BlueZL2CAPConnector {
  std::mutex mutex;
  // The test's end of the latest pair; each successful connect() replaces it.
  int phone = -1;
  // An errno value; while it is nonzero, connect() returns it negated instead of making a pair.
  int refuse = 0;
  std::string lastAddress;
  uint16_t lastPsm = 0;
  int connect(const std::string& address, uint16_t psm) override {
    std::lock_guard lock(mutex);
    lastAddress = address;
    lastPsm = psm;
    if (refuse != 0) return -refuse;
    int pair[2];
    // SOCK_SEQPACKET keeps message boundaries, as L2CAP does, so one write arrives as one recv.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return -errno;
    // Only the backend's end is non-blocking. The test's end blocks, so a plain recv there waits
    // for the frame.
    fcntl(pair[0], F_SETFL, O_NONBLOCK);
    phone = pair[1];
    return pair[0];
  }
};

NSPropertyList::Dictionary ShippedRecord() {
  std::ifstream in(HIDLINK_PLIST, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  auto list = NSPropertyListSerialization::propertyListWithData(bytes);
  // A file that cannot be read as a dictionary gives an empty record here rather than a test
  // failure.
  return list && list->dictionary() ? *list->dictionary() : NSPropertyList::Dictionary{};
}

// Gives each test a private bus with a mock bluetoothd on it. The order matters: the bus must
// listen before the mock connects, and the mock must be ready before a backend looks for it. Tests
// call startBackend() themselves, so they can add devices first.
class BlueZBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place.
    char dir[] = "/tmp/bluez-backend-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    std::ofstream(dir_ + "/bus.conf")
        << "<busconfig><type>system</type><listen>unix:path=" << dir_
        << "/bus</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
           "<allow own=\"org.bluez\"/><allow send_type=\"method_call\"/>"
           "<allow send_type=\"signal\"/><allow send_type=\"method_return\"/>"
           "<allow send_type=\"error\"/><allow receive_type=\"method_call\"/>"
           "<allow receive_type=\"signal\"/><allow receive_type=\"method_return\"/>"
           "<allow receive_type=\"error\"/></policy></busconfig>\n";
    ASSERT_TRUE(bus_.start({"dbus-daemon", "--config-file=" + dir_ + "/bus.conf", "--nofork",
                            "--nopidfile", "--print-address"}));
    // The daemon prints its address once it is set up, so this line is the signal that clients can
    // connect.
    ASSERT_NE(bus_.expect("unix:"), "");
    std::string address = "unix:path=" + dir_ + "/bus";
    // D-Bus libraries look here for the system bus, so this must be set before the backend starts,
    // or it would reach for the machine's own bus.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    mkdir((dir_ + "/l2cap").c_str(), 0700);
    ASSERT_TRUE(mock_.start(
        {"/usr/bin/python3", MOCK_BLUETOOTHD, "--bus", address, "--l2cap-dir", dir_ + "/l2cap"}));
    ASSERT_NE(mock_.expect("ready"), "");
  }
  void TearDown() override {
    // The backend goes first, while its bus is still there, so that killing the two processes is
    // not reported to it as a lost radio.
    backend_.reset();
    mock_.stop();
    bus_.stop();
    std::system(("rm -rf " + dir_).c_str());
  }
  void startBackend() {
    auto connector = std::make_unique<PairConnector>();
    // The raw pointer is taken before ownership moves to the backend, and may be used only while
    // the backend lives.
    connector_ = connector.get();
    backend_ = IOBluetoothMakeBlueZBackend(std::move(connector));
    ASSERT_TRUE(backend_->start(&events_));
  }

  std::string dir_;
  Child bus_, mock_;
  Recorder events_;
  PairConnector* connector_ = nullptr;
  // Declared last and so destroyed first, before the recorder whose address start() was given.
  std::unique_ptr<IOBluetoothBackend> backend_;
};

TEST_F(BlueZBackendTest, ChannelsBothWaysThroughTheSeam) {
  mock_.send("device 00:1A:7D:DA:71:13 Pixel");
  mock_.send("connect 00:1A:7D:DA:71:13");
  // The echo serves as a fence: the test goes on to start the backend only after the mock has
  // answered it.
  mock_.send("echo devices-added");
  ASSERT_NE(mock_.expect("devices-added"), "");
  startBackend();
  // Devices known at start are reported before start() returns.
  {
    std::lock_guard lock(events_.mutex);
    ASSERT_FALSE(events_.devices.empty());
    // BlueZ's colons and capitals become the dashed lower-case form used on this side of the seam.
    EXPECT_EQ(events_.devices[0].address, "00-1a-7d-da-71-13");
  }
  ASSERT_TRUE(backend_->publishServiceRecord(ShippedRecord()));
  EXPECT_NE(mock_.expect("registered uuid=00001124"), "");
  backend_->listen(17);
  backend_->listen(19);
  ASSERT_TRUE(events_.wait("listen 17 0"));
  ASSERT_TRUE(events_.wait("listen 19 0"));

  // The Mac opens the interrupt channel: the connector's pair carries the frames.
  uint32_t device = events_.devices[0].handle;
  // The events print the channel in decimal: 0x80000001 is 2^31 + 1 = 2147483649.
  backend_->openChannel(0x80000001u, device, 19);
  ASSERT_TRUE(events_.wait("opened 2147483649 0"));
  EXPECT_EQ(connector_->lastAddress, "00:1A:7D:DA:71:13");
  EXPECT_EQ(connector_->lastPsm, 19);
  const uint8_t frame[] = {0xA1, 0x01, 0, 0, 4, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(backend_->write(0x80000001u, frame, sizeof(frame)), kIOReturnSuccess);
  uint8_t got[32];
  // The buffer has room for 32 bytes, but one packet is returned at a time, so the result is
  // exactly the 11 bytes of the frame.
  ASSERT_EQ(recv(connector_->phone, got, sizeof(got), 0), static_cast<ssize_t>(sizeof(frame)));
  EXPECT_EQ(std::vector<uint8_t>(got, got + sizeof(frame)),
            std::vector<uint8_t>(frame, frame + sizeof(frame)));
  ASSERT_EQ(send(connector_->phone, "\x70", 1, 0), 1);
  ASSERT_TRUE(events_.wait("data 2147483649 1"));
  close(connector_->phone);
  // Waiting for the close comes before the write below, which could otherwise still find the
  // channel open.
  ASSERT_TRUE(events_.wait("closed 2147483649"));
  EXPECT_EQ(backend_->write(0x80000001u, frame, sizeof(frame)), kIOReturnNotOpen);

  // A refused connect and the phone's own channel through bluetoothd.
  connector_->refuse = ECONNREFUSED;
  backend_->openChannel(0x80000002u, device, 17);
  // The connector's errno does not come through as such; the event carries kIOReturnNotOpen.
  ASSERT_TRUE(events_.wait("opened 2147483650 " + std::to_string(kIOReturnNotOpen)));
  mock_.send("open 00:1A:7D:DA:71:13 17");
  ASSERT_TRUE(events_.wait("incoming 17"));

  // bluetoothd going away is a lost radio.
  mock_.stop();
  ASSERT_TRUE(events_.wait("lost"));
}

// bluetoothd away refuses what needs it; a new bluetoothd gets both profiles again (the record
// with it) before the radio is reported back, and the same device keeps its handle.
TEST_F(BlueZBackendTest, BluetoothdAwayAndBack) {
  mock_.send("device 00:1A:7D:DA:71:13 Pixel");
  mock_.send("echo devices-added");
  ASSERT_NE(mock_.expect("devices-added"), "");
  startBackend();
  ASSERT_TRUE(backend_->publishServiceRecord(ShippedRecord()));
  backend_->listen(17);
  backend_->listen(19);
  ASSERT_TRUE(events_.wait("listen 19 0"));
  // Kept across the restart, to be compared with the handle reported afterwards.
  uint32_t device = events_.devices.at(0).handle;

  mock_.stop();
  ASSERT_TRUE(events_.wait("lost"));
  backend_->listen(21);
  // listen() and openChannel() answer with an event even when bluetoothd is away, while
  // setClassOfDevice() returns its status directly.
  ASSERT_TRUE(events_.wait("listen 21 " + std::to_string(kIOReturnNotAttached)));
  EXPECT_EQ(backend_->setClassOfDevice(0x002540, 0), kIOReturnNotAttached);
  backend_->openChannel(0x80000001u, device, 19);
  ASSERT_TRUE(events_.wait("opened 2147483649 " + std::to_string(kIOReturnNotAttached)));
  {
    std::lock_guard lock(events_.mutex);
    // Since old events stay in the list, this check is what gives the later wait for "restored"
    // its meaning.
    EXPECT_EQ(std::count(events_.seen.begin(), events_.seen.end(), "restored"), 0);
  }

  ASSERT_TRUE(mock_.start({"/usr/bin/python3", MOCK_BLUETOOTHD, "--bus",
                           "unix:path=" + dir_ + "/bus", "--l2cap-dir", dir_ + "/l2cap"}));
  ASSERT_NE(mock_.expect("ready"), "");
  // The new mock is a fresh process, so the device has to be described to it again.
  mock_.send("device 00:1A:7D:DA:71:13 Pixel");
  EXPECT_NE(mock_.expect("registered uuid=00001124-0000-1000-8000-00805f9b34fb psm=17 "
                         "record=yes listening=yes"),
            "");
  // expect() drops what it passes over, so the two checks also fix the order: PSM 17 with the
  // record first, then PSM 19 without it.
  EXPECT_NE(mock_.expect("psm=19 record=no listening=yes"), "");
  ASSERT_TRUE(events_.wait("restored"));
  {
    std::lock_guard lock(events_.mutex);
    EXPECT_EQ(events_.devices.back().handle, device);
  }
  backend_->openChannel(0x80000002u, device, 19);
  ASSERT_TRUE(events_.wait("opened 2147483650 0"));
}

TEST_F(BlueZBackendTest, NoAdapterIsNoRadio) {
  // SetUp started a mock that has an adapter; it must leave the bus before another can take the
  // org.bluez name.
  mock_.stop();
  ASSERT_TRUE(
      mock_.start({"/usr/bin/python3", MOCK_BLUETOOTHD, "--bus", "unix:path=" + dir_ + "/bus",
                   "--l2cap-dir", dir_ + "/l2cap", "--no-adapter"}));
  ASSERT_NE(mock_.expect("ready"), "");
  // Made here and not through startBackend(), which asserts that starting succeeds.
  auto backend = IOBluetoothMakeBlueZBackend(std::make_unique<PairConnector>());
  EXPECT_FALSE(backend->start(&events_));
}

}  // namespace
