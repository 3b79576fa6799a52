/*
 * Parses a line as a JSON object, picks a builder by its "type" text and returns a filled Command.
 * Builders with parameters read their fields through Reader, which notes a missing or mistyped
 * field instead of stopping. They test that note before using the values, and check ranges before
 * narrowing integers to the small fields of Command. A failed check gives a Warning command
 * carrying the text to report.
 */
#include "hidlink/commands.h"

#include <cstdint>
#include <optional>

#include <Foundation/Foundation.h>

namespace {

// Only JSON integers count as integers and only true/false as booleans; 4.0 or 1 for true are
// treated as a parameter of the wrong type.
struct Reader {
  const NSJSONObject& object;
  // Starts true and is cleared by a failed read, never set again, so a builder can read all its
  // fields and test once at the end.
  bool complete = true;

  std::optional<int64_t> integer(const char* key) {
    auto it = object.find(key);
    // Unsigned values are left to the next branch, which can clamp them before the conversion to
    // int64_t.
    if (it != object.end() && it->is_number_integer() && !it->is_number_unsigned()) {
      return it->get<int64_t>();
    }
    if (it != object.end() && it->is_number_unsigned()) {
      uint64_t v = it->get<uint64_t>();
      // Beyond int64 it is out of every range anyway; clamp so the range test reports it.
      return v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v);
    }
    complete = false;
    return std::nullopt;
  }
  bool boolean(const char* key) {
    auto it = object.find(key);
    if (it != object.end() && it->is_boolean()) return it->get<bool>();
    complete = false;
    return false;
  }
  std::string text(const char* key) {
    auto it = object.find(key);
    if (it != object.end() && it->is_string()) return it->get<std::string>();
    complete = false;
    return {};
  }
};

Command warning(std::string text) {
  Command c;
  c.kind = CommandKind::Warning;
  c.warning = std::move(text);
  return c;
}

// Both limits are allowed, and an empty result means the value is fine. For keycode 300 with
// limits 0 and 255 the text is "keycode out of range (0 to 255): 300".
std::optional<std::string> outOfRange(const char* what, int64_t value, int64_t low, int64_t high) {
  if (value >= low && value <= high) return std::nullopt;
  return std::string(what) + " out of range (" + std::to_string(low) + " to " +
         std::to_string(high) + "): " + std::to_string(value);
}

Command keycode(const NSJSONObject& object) {
  Reader r{object};
  auto code = r.integer("keycode");
  Command c;
  c.key.control = r.boolean("control");
  c.key.alt = r.boolean("alt");
  c.key.meta = r.boolean("meta");
  c.key.shift = r.boolean("shift");
  c.id = r.text("id");
  // This test must come before `*code`: the optional is empty when its read failed.
  if (!r.complete) return warning("keycode missing parameter");
  if (auto bad = outOfRange("keycode", *code, 0, 255)) return warning(*bad);
  c.kind = CommandKind::Keycode;
  c.key.keycode = static_cast<uint8_t>(*code);
  return c;
}

Command mouse(const NSJSONObject& object) {
  Reader r{object};
  auto x = r.integer("x");
  auto y = r.integer("y");
  Command c;
  c.mouse.button1 = r.boolean("button1");
  c.mouse.button2 = r.boolean("button2");
  c.mouse.button3 = r.boolean("button3");
  c.mouse.button4 = r.boolean("button4");
  c.mouse.button5 = r.boolean("button5");
  auto wheel = r.integer("wheel");
  auto pan = r.integer("pan");
  c.id = r.text("id");
  if (!r.complete) return warning("mouse missing parameter");
  const std::pair<const char*, int64_t> values[] = {
      {"mouse x", *x}, {"mouse y", *y}, {"mouse wheel", *wheel}, {"mouse pan", *pan}};
  // The full int64_t values are tested in table order and the first bad one is reported. Casting
  // first would hide the error, as an x of 200 would turn into -56 in int8_t.
  for (const auto& [name, value] : values) {
    if (auto bad = outOfRange(name, value, -128, 127)) return warning(*bad);
  }
  c.kind = CommandKind::Mouse;
  c.mouse.x = static_cast<int8_t>(*x);
  c.mouse.y = static_cast<int8_t>(*y);
  c.mouse.wheel = static_cast<int8_t>(*wheel);
  c.mouse.pan = static_cast<int8_t>(*pan);
  return c;
}

Command deviceClass(const NSJSONObject& object) {
  Reader r{object};
  auto cls = r.integer("deviceClass");
  auto interval = r.integer("interval");
  if (!r.complete) return warning("deviceClass missing parameter");
  // The upper limit is the largest uint32_t, so the cast below keeps the value unchanged.
  if (auto bad = outOfRange("deviceClass", *cls, 0, 4294967295)) return warning(*bad);
  Command c;
  c.kind = CommandKind::DeviceClass;
  c.deviceClass.deviceClass = static_cast<uint32_t>(*cls);
  c.deviceClass.seconds = static_cast<double>(*interval);
  return c;
}

Command connect(const NSJSONObject& object) {
  Reader r{object};
  Command c;
  c.id = r.text("id");
  if (!r.complete) return warning("connect missing parameter");
  c.kind = CommandKind::Connect;
  return c;
}

Command simple(CommandKind kind) {
  Command c;
  c.kind = kind;
  return c;
}

}  // namespace

Command parseCommand(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto parsed = NSJSONSerialization::JSONObjectWithData(line);
  // An empty Command has kind Ignored by default, which is what the bare returns in this function
  // rely on.
  if (!parsed || !parsed->is_object()) return {};
  auto type = parsed->find("type");
  if (type == parsed->end() || !type->is_string()) return {};
  // The name is a reference into `parsed`, so `parsed` has to stay alive and unmodified through
  // the comparisons below.
  const std::string& name = type->get_ref<const std::string&>();
  if (name == "quit") return simple(CommandKind::Quit);
  if (name == "devices") return simple(CommandKind::Devices);
  if (name == "pairedDevices") return simple(CommandKind::PairedDevices);
  if (name == "keycode") return keycode(*parsed);
  if (name == "mouse") return mouse(*parsed);
  if (name == "deviceClass") return deviceClass(*parsed);
  if (name == "connect") return connect(*parsed);
  if (name == "accept") return simple(CommandKind::Accept);
  if (name == "stopAccept") return simple(CommandKind::StopAccept);
  return {};
}
