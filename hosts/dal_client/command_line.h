// What the command lines of the camera hosts share: numeric options with limits, the usage
// answer, and where the plug-in is found when none is named.
#pragma once

#include <string>

namespace dal_client {

// `text` as a number within [min, max]. False for anything else (trailing characters included).
bool ParseNumber(const char* text, double min, double max, double* out);

// After option parsing failed: the usage on standard output for --help (an empty `error`, status
// 0), otherwise the error and the usage on standard error (status 2). Returns the exit status.
int ReportUsage(const std::string& error, const char* usage);

// The plug-in beside the program, as the build lays it out: <program's folder>/../lib/libdalcam.so.
std::string DefaultPlugInPath(const char* argv0);

}  // namespace dal_client
