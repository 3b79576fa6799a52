// Reading what bluetoothd sends: messages built with sd-bus, read into the tree and interpreted.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/iobluetooth/backends/bluez/BlueZDBusValue.h"

namespace {

// A test appends its values to m_ and then calls Read(), which turns the message round for reading
// and returns the tree. The message is a signal only because some message type is needed; it is
// not sent.
class DBusValue : public ::testing::Test {
 protected:
  void SetUp() override {
    // A started bus object is all sd-bus needs to build messages; no peer answers.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
    ASSERT_GE(sd_bus_new(&bus_), 0);
    // One socket serves as both input and output. The bus owns it from here on, which is why
    // TearDown closes only the other end.
    ASSERT_GE(sd_bus_set_fd(bus_, fds_[0], fds_[0]), 0);
    ASSERT_GE(sd_bus_start(bus_), 0);
    ASSERT_GE(sd_bus_message_new_signal(bus_, &m_, "/org/bluez", "org.test", "T"), 0);
  }
  void TearDown() override {
    sd_bus_message_unref(m_);
    sd_bus_close_unref(bus_);
    close(fds_[1]);
  }
  BlueZDBusValue Read() {
    // sd-bus reads only sealed messages, and a sealed one takes no more values, so everything must
    // be appended before this. The rewind then sets the read position back to the start.
    EXPECT_GE(sd_bus_message_seal(m_, 1, 0), 0);
    EXPECT_GE(sd_bus_message_rewind(m_, 1), 0);
    BlueZDBusValue value;
    std::string error;
    EXPECT_TRUE(BlueZReadValue(m_, &value, &error)) << error;
    return value;
  }

  int fds_[2] = {-1, -1};
  sd_bus* bus_ = nullptr;
  sd_bus_message* m_ = nullptr;
};

TEST_F(DBusValue, DevicePropertiesTakeOnlyTheRightTypes) {
  // The 6 counts the dictionary entries, and each variant is given as its signature followed by
  // its value. Connected is sent as a uint32 on purpose, and Alias is a key the parsed result is
  // not checked for.
  ASSERT_GE(sd_bus_message_append(m_, "a{sv}", 6, "Address", "s", "00:1A:7D:DA:71:13", "Name", "s",
                                  "Pixel", "Paired", "b", 1, "Connected", "u", 1, "Adapter", "o",
                                  "/org/bluez/hci0", "Alias", "s", "ignored"),
            0);
  BlueZDeviceProperties p = BlueZParseDeviceProperties(Read());
  EXPECT_EQ(p.address, "00:1A:7D:DA:71:13");
  EXPECT_EQ(p.name, "Pixel");
  EXPECT_EQ(p.paired, true);
  EXPECT_FALSE(p.connected.has_value());  // a uint32 is not a boolean
  EXPECT_EQ(p.adapter, "/org/bluez/hci0");
}

TEST_F(DBusValue, ManagedObjectsAndAdapterProperties) {
  // The outer array is opened by hand so that its two entries can be appended in separate calls.
  ASSERT_GE(sd_bus_message_open_container(m_, 'a', "{oa{sa{sv}}}"), 0);
  ASSERT_GE(sd_bus_message_append(m_, "{oa{sa{sv}}}", "/org/bluez/hci0", 1, "org.bluez.Adapter1", 3,
                                  "Powered", "b", 0, "Class", "u", 0x2540, "UUIDs", "as", 2,
                                  "00001124-0000-1000-8000-00805F9B34FB", "x"),
            0);
  // The second interface has no properties but still counts, hence the size of 2 below.
  ASSERT_GE(sd_bus_message_append(m_, "{oa{sa{sv}}}", "/org/bluez/hci0/dev_1", 2,
                                  "org.bluez.Device1", 1, "Address", "s", "AA:BB:CC:DD:EE:FF",
                                  "org.freedesktop.DBus.Properties", 0),
            0);
  ASSERT_GE(sd_bus_message_close_container(m_), 0);
  auto objects = BlueZParseManagedObjects(Read());
  ASSERT_EQ(objects.size(), 2u);
  BlueZAdapterProperties a =
      BlueZParseAdapterProperties(objects.at("/org/bluez/hci0").at("org.bluez.Adapter1"));
  EXPECT_EQ(a.powered, false);
  EXPECT_EQ(a.classOfDevice, 0x2540u);
  // UUIDs are lowered to one case for comparison, and text that is no UUID, such as "x", is kept.
  EXPECT_EQ(a.uuids, (std::vector<std::string>{"00001124-0000-1000-8000-00805f9b34fb", "x"}));
  EXPECT_EQ(objects.at("/org/bluez/hci0/dev_1").size(), 2u);
  EXPECT_EQ(BlueZParseDeviceProperties(objects.at("/org/bluez/hci0/dev_1").at("org.bluez.Device1"))
                .address,
            "AA:BB:CC:DD:EE:FF");
}

TEST_F(DBusValue, WrongShapesGiveNothing) {
  // An array of strings that holds a known key name, where the parsers look for dictionaries: they
  // must return empty results and not fail.
  ASSERT_GE(sd_bus_message_append(m_, "as", 1, "Address"), 0);
  BlueZDBusValue v = Read();
  EXPECT_FALSE(BlueZParseDeviceProperties(v).address.has_value());
  EXPECT_TRUE(BlueZParseManagedObjects(v).empty());
  EXPECT_TRUE(BlueZParseInterfaces(v).empty());
}

TEST_F(DBusValue, NestingIsBounded) {
  // 40 nested variants: deeper than the reader goes.
  for (int i = 0; i < 40; ++i) ASSERT_GE(sd_bus_message_open_container(m_, 'v', "v"), 0);
  // The innermost container still declares a variant as its content, so the string goes in wrapped
  // in one more.
  ASSERT_GE(sd_bus_message_append(m_, "v", "s", "deep"), 0);
  for (int i = 0; i < 40; ++i) ASSERT_GE(sd_bus_message_close_container(m_), 0);
  // Sealed and rewound here instead of through Read(), which expects the reading to succeed.
  ASSERT_GE(sd_bus_message_seal(m_, 1, 0), 0);
  ASSERT_GE(sd_bus_message_rewind(m_, 1), 0);
  BlueZDBusValue value;
  std::string error;
  EXPECT_FALSE(BlueZReadValue(m_, &value, &error));
  EXPECT_EQ(error, "a value nests too deeply");
}

TEST(BlueZAddress, PlatformText) {
  EXPECT_EQ(BlueZAddressText("00:1A:7D:DA:71:13"), "00-1a-7d-da-71-13");
  // The refused texts are empty, one pair short, already dashed, with a letter that is not
  // hexadecimal, and one digit too long.
  for (const char* bad :
       {"", "00:1A:7D:DA:71", "00-1A-7D-DA-71-13", "00:1A:7D:DA:71:1G", "00:1A:7D:DA:71:134"}) {
    EXPECT_FALSE(BlueZAddressText(bad).has_value()) << bad;
  }
}

}  // namespace
