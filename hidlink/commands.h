// Turns one line of standard input into a command with checked parameters. Pure: it writes
// nothing and keeps no state, so the worker loop decides what each result does.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

enum class CommandKind {
  Ignored,  // not JSON, not an object, no text "type", or an unknown type: nothing is written
  Warning,  // a parameter is missing, of the wrong type or out of range: `warning` says which
  Quit,
  Devices,
  PairedDevices,
  Keycode,
  Mouse,
  DeviceClass,
  Connect,
  Accept,
  StopAccept,
};

struct KeycodeParams {
  uint8_t keycode = 0;
  bool control = false, alt = false, meta = false, shift = false;
};

struct MouseParams {
  int8_t x = 0, y = 0, wheel = 0, pan = 0;
  bool button1 = false, button2 = false, button3 = false, button4 = false, button5 = false;
};

struct DeviceClassParams {
  uint32_t deviceClass = 0;
  double seconds = 0;
};

struct Command {
  CommandKind kind = CommandKind::Ignored;
  std::string warning;
  std::string id;  // "keycode", "mouse", "connect"
  KeycodeParams key;
  MouseParams mouse;
  DeviceClassParams deviceClass;
};

// The line without its line end; a trailing carriage return is dropped here.
Command parseCommand(std::string_view line);
