// What bluetoothd sends us, read from a D-Bus message into a plain tree first, then interpreted.
// Reading is bounded (depth and number of values), and the interpreters take only the keys and
// types they expect: a property of the wrong type is ignored as if absent, never trusted.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct BlueZDBusValue {
  // The D-Bus type code: 'y' 'b' 'n' 'q' 'i' 'u' 'x' 't' 'h' 'd' 's' 'o' 'g', or for containers
  // 'a' (items), 'e' (dictionary entry: items[0] key, items[1] value), 'r' (struct: items),
  // 'v' (variant: items[0]).
  char type = 0;
  bool boolean = false;
  int64_t integer = 0;     // signed types
  uint64_t unsigned_ = 0;  // unsigned types and fds ('h': the index, never owned)
  double real = 0;
  std::string text;  // 's' 'o' 'g'
  std::vector<BlueZDBusValue> items;
};

inline constexpr int kBlueZMaxValueDepth = 32;
inline constexpr size_t kBlueZMaxValues = 100000;

// Reads the next complete value at the message's read position. False (with `error`) when the
// value nests deeper than kBlueZMaxValueDepth, holds more than kBlueZMaxValues values, or the
// message cannot be read.
bool BlueZReadValue(sd_bus_message* message, BlueZDBusValue* out, std::string* error);

// Properties of org.bluez.Device1 that the backend uses; each is present only when the
// dictionary held it with the right type.
struct BlueZDeviceProperties {
  std::optional<std::string> address;  // "00:1A:7D:DA:71:13"
  std::optional<std::string> name;
  std::optional<bool> paired;
  std::optional<bool> connected;
  std::optional<std::string> adapter;  // object path
};

struct BlueZAdapterProperties {
  std::optional<std::string> address;
  std::optional<bool> powered;
  std::optional<uint32_t> classOfDevice;
  std::optional<std::vector<std::string>> uuids;  // lower case
};

// From an a{sv} dictionary (a PropertiesChanged or GetAll answer, or one interface's entry of
// GetManagedObjects / InterfacesAdded). Anything else gives an empty result.
BlueZDeviceProperties BlueZParseDeviceProperties(const BlueZDBusValue& dictionary);
BlueZAdapterProperties BlueZParseAdapterProperties(const BlueZDBusValue& dictionary);

// a{sa{sv}}: interface name -> its property dictionary.
std::map<std::string, BlueZDBusValue> BlueZParseInterfaces(const BlueZDBusValue& interfaces);
// a{oa{sa{sv}}}: object path -> interfaces.
std::map<std::string, std::map<std::string, BlueZDBusValue>> BlueZParseManagedObjects(
    const BlueZDBusValue& objects);

// "00:1A:7D:DA:71:13" -> "00-1a-7d-da-71-13", the platform's address text; nullopt unless the
// text is six colon-separated pairs of hex digits.
std::optional<std::string> BlueZAddressText(const std::string& bluezAddress);
