// Command-line helpers of the camera hosts.
#include "hosts/dal_client/command_line.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace dal_client {

bool ParseNumber(const char* text, double min, double max, double* out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  double d = std::strtod(text, &end);
  if (*end != '\0' || !(d >= min && d <= max)) return false;
  *out = d;
  return true;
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
  std::string self = n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string(argv0);
  size_t slash = self.rfind('/');
  std::string dir = slash == std::string::npos ? "." : self.substr(0, slash);
  return dir + "/../lib/libdalcam.so";
}

}  // namespace dal_client
