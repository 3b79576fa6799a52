/*
 * Turns D-Bus messages into BlueZDBusValue trees and picks the properties the backend uses out of
 * them. BlueZReadValue runs a Reader, which descends recursively through containers and stops at
 * the first failure. The parse functions then work on the finished tree alone, without the
 * message, and skip entries whose shape or type does not fit instead of failing. A missing
 * property therefore stays an empty optional, which callers can tell apart from a value that was
 * sent.
 */
#include "platform/iobluetooth/backends/bluez/BlueZDBusValue.h"

#include <cctype>
#include <cstring>

namespace {

// Reads one value with everything nested in it. One Reader serves one top-level value, since
// count_ runs on across all nesting levels.
class Reader {
 public:
  Reader(sd_bus_message* m, std::string* error) : m_(m), error_(error) {}

  bool value(int depth, BlueZDBusValue* out) {
    // The outermost value has depth 0, so depth 32 is still read and 33 is refused. Containers
    // count towards the value limit just as their contents do.
    if (depth > kBlueZMaxValueDepth) return fail("a value nests too deeply");
    if (++count_ > kBlueZMaxValues) return fail("a message holds too many values");
    char type = 0;
    const char* contents = nullptr;
    int r = sd_bus_message_peek_type(m_, &type, &contents);
    // Zero means that the end was reached, which is an error here because the caller expects a
    // value.
    if (r <= 0)
      return fail(r < 0 ? std::string("cannot read the message: ") + strerror(-r)
                        : "the message ends where a value should be");
    out->type = type;
    switch (type) {
      case 'y': {
        uint8_t v = 0;
        if (!basic(type, &v)) return false;
        out->unsigned_ = v;
        return true;
      }
      case 'b': {
        // sd-bus stores a 'b' through an int pointer; a bool variable would be too small for it.
        int v = 0;
        if (!basic(type, &v)) return false;
        out->boolean = v != 0;
        return true;
      }
      case 'n': {
        int16_t v = 0;
        if (!basic(type, &v)) return false;
        out->integer = v;
        return true;
      }
      case 'q': {
        uint16_t v = 0;
        if (!basic(type, &v)) return false;
        out->unsigned_ = v;
        return true;
      }
      case 'i': {
        int32_t v = 0;
        if (!basic(type, &v)) return false;
        out->integer = v;
        return true;
      }
      case 'u': {
        uint32_t v = 0;
        if (!basic(type, &v)) return false;
        out->unsigned_ = v;
        return true;
      }
      case 'x': {
        int64_t v = 0;
        if (!basic(type, &v)) return false;
        out->integer = v;
        return true;
      }
      case 't': {
        uint64_t v = 0;
        if (!basic(type, &v)) return false;
        out->unsigned_ = v;
        return true;
      }
      case 'h': {
        // The fd stays the message's; only whoever needs it dups it.
        int v = -1;
        if (!basic(type, &v)) return false;
        out->unsigned_ = static_cast<uint64_t>(v);
        return true;
      }
      case 'd': {
        double v = 0;
        if (!basic(type, &v)) return false;
        out->real = v;
        return true;
      }
      case 's':
      case 'o':
      case 'g': {
        const char* v = nullptr;
        if (!basic(type, &v)) return false;
        out->text = v ? v : "";
        return true;
      }
      case 'a':
      case 'e':
      case 'r':
      case 'v': {
        // The contents signature from the peek is needed to enter: for an a{sv} the type is 'a'
        // and the contents are "{sv}".
        r = sd_bus_message_enter_container(m_, type, contents);
        if (r <= 0) return fail("cannot enter a container");
        for (;;) {
          // With 0 the question is whether the current container is at its end, not the whole
          // message. An empty array ends at once and leaves items empty.
          r = sd_bus_message_at_end(m_, 0);
          if (r < 0) return fail("cannot read a container");
          if (r > 0) break;
          // The child is filled in place. The recursion appends only to the child's own items, so
          // the reference to it stays valid meanwhile.
          out->items.emplace_back();
          if (!value(depth + 1, &out->items.back())) return false;
        }
        if (sd_bus_message_exit_container(m_) < 0) return fail("cannot leave a container");
        return true;
      }
      default:
        return fail(std::string("a value of unknown type '") + type + "'");
    }
  }

 private:
  template <class T>
  bool basic(char type, T* v) {
    int r = sd_bus_message_read_basic(m_, type, v);
    if (r <= 0) return fail("cannot read a value");
    return true;
  }

  bool fail(const std::string& what) {
    // Keeps the first reason. It relies on the text being empty at the start, which BlueZReadValue
    // sees to.
    if (error_->empty()) *error_ = what;
    return false;
  }

  sd_bus_message* m_;
  std::string* error_;
  size_t count_ = 0;
};

// Calls f(key, value) for each "s"-keyed entry of an a{sv} (the variant unwrapped).
template <class F>
void ForEachProperty(const BlueZDBusValue& dict, F f) {
  // Anything but an array yields no calls at all, and a malformed entry is passed over while its
  // neighbours still count.
  if (dict.type != 'a') return;
  for (const BlueZDBusValue& entry : dict.items) {
    if (entry.type != 'e' || entry.items.size() != 2 || entry.items[0].type != 's') continue;
    const BlueZDBusValue& variant = entry.items[1];
    if (variant.type != 'v' || variant.items.size() != 1) continue;
    f(entry.items[0].text, variant.items[0]);
  }
}

std::optional<std::string> Text(const BlueZDBusValue& v, char type) {
  if (v.type != type) return std::nullopt;
  return v.text;
}

std::optional<bool> Bool(const BlueZDBusValue& v) {
  if (v.type != 'b') return std::nullopt;
  return v.boolean;
}

}  // namespace

// After a failure the tree may be partly filled, so it must not be used unless the result is true.
bool BlueZReadValue(sd_bus_message* message, BlueZDBusValue* out, std::string* error) {
  error->clear();
  *out = BlueZDBusValue{};
  return Reader(message, error).value(0, out);
}

BlueZDeviceProperties BlueZParseDeviceProperties(const BlueZDBusValue& dictionary) {
  BlueZDeviceProperties p;
  // If a key is repeated, the last one counts, and one of the wrong type empties the field again.
  ForEachProperty(dictionary, [&](const std::string& key, const BlueZDBusValue& v) {
    if (key == "Address") {
      p.address = Text(v, 's');
    } else if (key == "Name") {
      p.name = Text(v, 's');
    } else if (key == "Paired") {
      p.paired = Bool(v);
    } else if (key == "Connected") {
      p.connected = Bool(v);
    } else if (key == "Adapter") {
      p.adapter = Text(v, 'o');
    }
  });
  return p;
}

BlueZAdapterProperties BlueZParseAdapterProperties(const BlueZDBusValue& dictionary) {
  BlueZAdapterProperties p;
  ForEachProperty(dictionary, [&](const std::string& key, const BlueZDBusValue& v) {
    if (key == "Address") {
      p.address = Text(v, 's');
    } else if (key == "Powered") {
      p.powered = Bool(v);
    } else if (key == "Class") {
      // Unlike the other fields, a Class of the wrong type leaves an earlier value standing.
      if (v.type == 'u') p.classOfDevice = static_cast<uint32_t>(v.unsigned_);
    } else if (key == "UUIDs") {
      // A wrong type leaves the list absent, so updateAdapter keeps the UUIDs it has. An empty
      // array gives an empty list, which does replace them.
      if (v.type != 'a') return;
      std::vector<std::string> uuids;
      for (const BlueZDBusValue& item : v.items) {
        if (item.type != 's') continue;
        std::string u = item.text;
        // D-Bus text may carry either case, while constants such as kHIDUUID are lower case.
        for (char& c : u) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        uuids.push_back(std::move(u));
      }
      p.uuids = std::move(uuids);
    }
  });
  return p;
}

// The property dictionaries are copied unparsed; the caller picks an interface by name and passes
// its dictionary to the matching parse function.
std::map<std::string, BlueZDBusValue> BlueZParseInterfaces(const BlueZDBusValue& interfaces) {
  std::map<std::string, BlueZDBusValue> out;
  if (interfaces.type != 'a') return out;
  for (const BlueZDBusValue& entry : interfaces.items) {
    if (entry.type != 'e' || entry.items.size() != 2 || entry.items[0].type != 's') continue;
    if (entry.items[1].type != 'a') continue;
    out[entry.items[0].text] = entry.items[1];
  }
  return out;
}

std::map<std::string, std::map<std::string, BlueZDBusValue>> BlueZParseManagedObjects(
    const BlueZDBusValue& objects) {
  std::map<std::string, std::map<std::string, BlueZDBusValue>> out;
  if (objects.type != 'a') return out;
  for (const BlueZDBusValue& entry : objects.items) {
    if (entry.type != 'e' || entry.items.size() != 2 || entry.items[0].type != 'o') continue;
    // An object whose interfaces are malformed still appears, with an empty map.
    out[entry.items[0].text] = BlueZParseInterfaces(entry.items[1]);
  }
  return out;
}

std::optional<std::string> BlueZAddressText(const std::string& a) {
  // Six pairs and five separators make 17 characters, so the separators sit at indexes 2, 5, 8, 11
  // and 14, where i % 3 is 2. In "00:1A:7D:DA:71:13" index 2 turns into '-' and the 'A' at index 4
  // into 'a'.
  if (a.size() != 17) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (i % 3 == 2) {
      if (c != ':') return std::nullopt;
      out.push_back('-');
    } else {
      if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
      out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
  }
  return out;
}
