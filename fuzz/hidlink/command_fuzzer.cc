// Feeds arbitrary lines to the command-line parser and then to the worker's handling of them,
// against a session with a connected phone. A "\n" in the input separates lines.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/hidlink/fuzz_session.h"
#include "hidlink/commands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSession& s = fuzzSession();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    Command command = parseCommand(line);
    if (command.kind == CommandKind::Warning && command.warning.empty()) __builtin_trap();
    s.main->handleLine(line);
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  // The callbacks that "connect" causes run on their own queue meanwhile, as they would on the
  // main thread; the recorded writes and opens are dropped so memory stays flat.
  s.radio->clearRecords();
  return 0;
}
