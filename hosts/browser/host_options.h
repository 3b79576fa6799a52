// Command-line options of the browser host.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hosts/browser/graphics_3d.h"
#include "hosts/browser/page_script.h"

namespace browser {

struct HostOptions {
  std::string plugin_path;  // empty: the plug-in beside the program (DefaultPluginPath)
  int width = 1280, height = 720;
  bool window = false;
  std::vector<ScriptStep> steps;  // in the order the options gave them
  SnapshotPolicy snapshots;
  int64_t exit_after_painted = -1;
  std::vector<std::string> exit_on_messages;
  int idle_exit_ms = 2000;
  int timeout_ms = 60000;
  int decode_threads = 1;
  bool quiet_messages = false;  // do not print every message and console line
};

bool ParseHostOptions(int argc, char** argv, HostOptions* options, bool* help, std::string* error);
const char* HostUsage();

}  // namespace browser
