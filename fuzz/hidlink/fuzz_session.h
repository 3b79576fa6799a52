// One hidlink session on a scripted radio, shared by the fuzzers: a connected phone with
// control and interrupt channels that it opened, and an interrupt channel the Mac opened.
#pragma once

#include <string>

#include "hidlink/main_loop.h"
#include "testing/iobluetooth/scripted_radio.h"

struct FuzzSession {
  ScriptedRadio* radio = nullptr;
  Main* main = nullptr;
  BTDevice* device = nullptr;
  std::string address;
};

// Built on first use; output lines go to /dev/null.
FuzzSession& fuzzSession();
