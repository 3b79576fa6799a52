// Command-line helpers of the camera hosts.
#include "hosts/dal_client/command_line.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace dal_client {

bool ParseNumber(const char* text, double min, double max, double* out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  double d = std::strtod(text, &end);
  // Any trailing character fails, so "12x" is refused. The range test is negated as a whole so
  // that NaN, which strtod accepts, fails too.
  if (*end != '\0' || !(d >= min && d <= max)) return false;
  *out = d;
  return true;
}

bool OptionCursor::Next() {
  // From index 0 the first call lands on argument 1, past the program's name. After an option at 1
  // that took a value, the next is at 3.
  index_ += 1 + taken_;
  taken_ = 0;
  return index_ < argc_;
}

bool OptionCursor::IsNamed(const char* name) const { return std::strcmp(argv_[index_], name) == 0; }

const char* OptionCursor::Value() const { return index_ + 1 < argc_ ? argv_[index_ + 1] : nullptr; }

bool OptionCursor::Flag(const char* name, bool* out) {
  if (!IsNamed(name)) return false;
  *out = true;
  return true;
}

bool OptionCursor::Text(const char* name, std::string* out, bool allowEmpty) {
  const char* value = Value();
  // The value may itself look like an option: --y4m --latency names a file "--latency".
  if (!IsNamed(name) || value == nullptr || (!allowEmpty && *value == '\0')) return false;
  *out = value;
  taken_ = 1;
  return true;
}

std::string OptionCursor::Unmatched() const {
  const std::string arg = argv_[index_];
  return arg == "--help" ? "" : "bad or incomplete option " + arg;
}

int ReportUsage(const std::string& error, const char* usage) {
  if (error.empty()) {
    std::fputs(usage, stdout);
    return 0;
  }
  std::fprintf(stderr, "%s\n%s", error.c_str(), usage);
  return 2;
}

std::string DefaultPlugInPath(const char* argv0) {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  // readlink adds no terminator, so the length it returns is used. If it fails, argv0 stands in.
  std::string self = n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string(argv0);
  size_t slash = self.rfind('/');
  std::string dir = slash == std::string::npos ? "." : self.substr(0, slash);
  // Installed: <prefix>/bin beside <prefix>/lib/tolmer. The build tree keeps it in lib/.
  std::string installed = dir + "/../lib/tolmer/libdalcam.so";
  if (access(installed.c_str(), F_OK) == 0) return installed;
  // Returned without a check, so a missing plug-in only shows up when it is loaded.
  return dir + "/../lib/libdalcam.so";
}

}  // namespace dal_client
