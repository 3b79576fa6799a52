// Command-line options of `phonesim adbd`: its own, and every option of `phonesim stream` for the
// video it serves.
#pragma once

#include <string>
#include <vector>

#include "tools/phonesim/adbd/transport.h"
#include "tools/phonesim/stream/options.h"

namespace adbd {

inline constexpr int kDefaultPort = 5555;  // where adb looks for a device over TCP

struct Options {
  DeviceConfig device;
  std::vector<std::string> services;  // empty: any service name the stream server would take
  stream::Options stream;             // its port is the device's; `connections` counts streams
};

// False with `error` filled on a bad option; `help` set for --help.
bool ParseOptions(int argc, char** argv, Options* options, bool* help, std::string* error);
std::string UsageText();

}  // namespace adbd
