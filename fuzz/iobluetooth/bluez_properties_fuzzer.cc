// What bluetoothd could put in a signal or an answer: the fuzz input is turned into a D-Bus message
// of arbitrary shape (types, nesting, strings), which is then read and interpreted the way the
// BlueZ backend reads GetManagedObjects, InterfacesAdded and PropertiesChanged.
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "platform/iobluetooth/backends/bluez/BlueZDBusValue.h"

namespace {

struct Input {
  const uint8_t* p;
  size_t n;
  uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::string text() {
    size_t len = byte() % 24;
    std::string s;
    for (size_t i = 0; i < len && n > 0; ++i) s.push_back(static_cast<char>(byte() % 95 + 32));
    return s;
  }
};

const char* const kKeys[] = {
    "Address", "Name",  "Paired", "Connected",         "Adapter",
    "Powered", "Class", "UUIDs",  "org.bluez.Device1", "org.bluez.Adapter1",
    "x"};

// Appends one value; returns its signature.
std::string Append(sd_bus_message* m, Input& in, int depth) {
  uint8_t kind = in.byte() % (depth < 6 ? 11 : 6);
  switch (kind) {
    case 0:
      sd_bus_message_append(m, "b", in.byte() & 1);
      return "b";
    case 1:
      sd_bus_message_append(m, "u", static_cast<uint32_t>(in.byte()) * 0x01010101u);
      return "u";
    case 2: {
      std::string s = in.byte() & 1 ? kKeys[in.byte() % 11] : in.text();
      sd_bus_message_append(m, "s", s.c_str());
      return "s";
    }
    case 3:
      sd_bus_message_append(m, "o", in.byte() & 1 ? "/org/bluez/hci0" : "/org/bluez/hci0/dev_1");
      return "o";
    case 4:
      sd_bus_message_append(m, "x", static_cast<int64_t>(in.byte()) - 128);
      return "x";
    case 5:
      sd_bus_message_append(m, "s", "00:1A:7D:DA:71:13");
      return "s";
    case 6:
    case 7: {  // a{sv}-like dictionary with string keys
      sd_bus_message_open_container(m, 'a', "{sv}");
      size_t count = in.byte() % 5;
      for (size_t i = 0; i < count; ++i) {
        sd_bus_message_open_container(m, 'e', "sv");
        sd_bus_message_append(m, "s", kKeys[in.byte() % 11]);
        // The variant's content type is only known after appending, so build it in a scratch
        // message would be costly; pick among simple types here.
        switch (in.byte() % 4) {
          case 0:
            sd_bus_message_append(m, "v", "b", in.byte() & 1);
            break;
          case 1:
            sd_bus_message_append(m, "v", "s", in.text().c_str());
            break;
          case 2:
            sd_bus_message_append(m, "v", "o", "/org/bluez/hci0");
            break;
          default:
            sd_bus_message_append(m, "v", "as", 2, "0000110a-0000-1000-8000-00805f9b34fb",
                                  in.text().c_str());
        }
        sd_bus_message_close_container(m);
      }
      sd_bus_message_close_container(m);
      return "a{sv}";
    }
    case 8: {  // a{oa{sa{sv}}}-like managed objects
      sd_bus_message_open_container(m, 'a', "{oa{sa{sv}}}");
      size_t count = in.byte() % 3;
      for (size_t i = 0; i < count; ++i) {
        sd_bus_message_open_container(m, 'e', "oa{sa{sv}}");
        sd_bus_message_append(m, "o", in.byte() & 1 ? "/org/bluez/hci0" : "/org/bluez/hci0/d");
        sd_bus_message_open_container(m, 'a', "{sa{sv}}");
        sd_bus_message_open_container(m, 'e', "sa{sv}");
        sd_bus_message_append(m, "s", kKeys[8 + in.byte() % 3]);
        sd_bus_message_append(m, "a{sv}", 2, "Address", "s", in.text().c_str(), "Adapter", "o",
                              "/org/bluez/hci0");
        sd_bus_message_close_container(m);
        sd_bus_message_close_container(m);
        sd_bus_message_close_container(m);
      }
      sd_bus_message_close_container(m);
      return "a{oa{sa{sv}}}";
    }
    case 9: {  // a struct of two values
      sd_bus_message_open_container(m, 'r', "ss");
      sd_bus_message_append(m, "ss", in.text().c_str(), in.text().c_str());
      sd_bus_message_close_container(m);
      return "(ss)";
    }
    default: {  // an array of nested arrays of strings
      sd_bus_message_open_container(m, 'a', "as");
      size_t count = in.byte() % 4;
      for (size_t i = 0; i < count; ++i) {
        sd_bus_message_append(m, "as", 1, in.text().c_str());
      }
      sd_bus_message_close_container(m);
      return "aas";
    }
  }
}

sd_bus* Bus() {
  // Messages need a started bus object; a socketpair with no peer is enough for building them.
  static sd_bus* bus = [] {
    sd_bus* b = nullptr;
    int sv[2];
    if (sd_bus_new(&b) < 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0) return b;
    sd_bus_set_fd(b, sv[0], sv[0]);
    sd_bus_start(b);
    return b;
  }();
  return bus;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sd_bus_message* m = nullptr;
  if (sd_bus_message_new_signal(Bus(), &m, "/org/bluez/hci0", "org.test", "T") < 0) return 0;
  Input in{data, size};
  size_t values = in.byte() % 4 + 1;
  for (size_t i = 0; i < values; ++i) Append(m, in, 0);
  if (sd_bus_message_seal(m, 1, 0) >= 0 && sd_bus_message_rewind(m, 1) >= 0) {
    for (size_t i = 0; i < values; ++i) {
      BlueZDBusValue value;
      std::string error;
      if (!BlueZReadValue(m, &value, &error)) break;
      BlueZParseDeviceProperties(value);
      BlueZParseAdapterProperties(value);
      for (const auto& [path, interfaces] : BlueZParseManagedObjects(value)) {
        for (const auto& [name, properties] : interfaces) {
          auto device = BlueZParseDeviceProperties(properties);
          if (device.address) BlueZAddressText(*device.address);
        }
      }
      BlueZParseInterfaces(value);
    }
  }
  sd_bus_message_unref(m);
  return 0;
}
