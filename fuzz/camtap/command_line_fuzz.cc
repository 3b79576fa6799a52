// Feeds arbitrary bytes to camtap's command-line parsing: the JSON line, the command it names, the
// keys of a "capture" command and its preset. Nothing here touches devices or files.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "camtap/capture.h"
#include "camtap/capture_setup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  Command command = parseCommand(line);
  if (command.type == CommandType::None) return 0;
  if (!command.object.is_object()) __builtin_trap();  // a command is always an object
  if (command.type == CommandType::Capture) {
    if (std::optional<CaptureRequest> request = readCaptureRequest(command.object)) {
      if (request->preset) sessionPresetFor(*request->preset);
    }
  }
  return 0;
}
