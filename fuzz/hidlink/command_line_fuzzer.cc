// Feeds arbitrary lines to the command-line parser alone, with nothing behind it: the fast
// counterpart of command_fuzzer, which also runs what each line asks of a connected session. A
// "\n" in the input separates lines. Whatever the parser accepts must be said again, in its
// canonical JSON form, and read back as the same command.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <Foundation/Foundation.h>

#include "hidlink/commands.h"

namespace {

NSJSONObject Canonical(const Command& c) {
  switch (c.kind) {
    case CommandKind::Keycode:
      return {{"type", "keycode"},        {"id", c.id},       {"keycode", c.key.keycode},
              {"control", c.key.control}, {"alt", c.key.alt}, {"meta", c.key.meta},
              {"shift", c.key.shift}};
    case CommandKind::Mouse:
      return {{"type", "mouse"},
              {"id", c.id},
              {"x", c.mouse.x},
              {"y", c.mouse.y},
              {"wheel", c.mouse.wheel},
              {"pan", c.mouse.pan},
              {"button1", c.mouse.button1},
              {"button2", c.mouse.button2},
              {"button3", c.mouse.button3},
              {"button4", c.mouse.button4},
              {"button5", c.mouse.button5}};
    case CommandKind::Connect:
      return {{"type", "connect"}, {"id", c.id}};
    case CommandKind::DeviceClass:
      // The interval is kept as a double; beyond what int64 holds it has no integer to write.
      if (!(std::fabs(c.deviceClass.seconds) < 9.2e18)) return nullptr;
      return {{"type", "deviceClass"},
              {"deviceClass", c.deviceClass.deviceClass},
              {"interval", static_cast<int64_t>(c.deviceClass.seconds)}};
    default:
      return nullptr;
  }
}

bool Same(const Command& a, const Command& b) {
  return a.kind == b.kind && a.id == b.id && a.key.keycode == b.key.keycode &&
         a.key.control == b.key.control && a.key.alt == b.key.alt && a.key.meta == b.key.meta &&
         a.key.shift == b.key.shift && a.mouse.x == b.mouse.x && a.mouse.y == b.mouse.y &&
         a.mouse.wheel == b.mouse.wheel && a.mouse.pan == b.mouse.pan &&
         a.mouse.button1 == b.mouse.button1 && a.mouse.button2 == b.mouse.button2 &&
         a.mouse.button3 == b.mouse.button3 && a.mouse.button4 == b.mouse.button4 &&
         a.mouse.button5 == b.mouse.button5 &&
         a.deviceClass.deviceClass == b.deviceClass.deviceClass &&
         a.deviceClass.seconds == b.deviceClass.seconds;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    const size_t end = input.find('\n');
    const Command command = parseCommand(input.substr(0, end));
    if (command.kind == CommandKind::Warning && command.warning.empty()) __builtin_trap();
    const NSJSONObject canonical = Canonical(command);
    if (!canonical.is_null()) {
      const std::string again = NSJSONSerialization::dataWithJSONObject(canonical);
      if (again.empty() || !Same(parseCommand(again), command)) __builtin_trap();
    }
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  return 0;
}
