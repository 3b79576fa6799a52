// What the command lines of the camera hosts share: numeric options with limits, the usage
// answer, and where the plug-in is found when none is named.
#pragma once

#include <string>

namespace dal_client {

// `text` as a number within [min, max]. False for anything else (trailing characters included).
bool ParseNumber(const char* text, double min, double max, double* out);

// Walks a command line one option at a time. Each option is offered to the calls below in turn;
// the first that matches takes it, and its value when it has one, and stores what it says.
class OptionCursor {
 public:
  OptionCursor(int argc, char** argv) : argc_(argc), argv_(argv) {}
  // Moves past the current option and its value; false after the last.
  bool Next();
  // `name` alone: sets `out`.
  bool Flag(const char* name, bool* out);
  // `name` and a value (a non-empty one unless `allowEmpty`).
  bool Text(const char* name, std::string* out, bool allowEmpty = true);
  // `name` and a number within [min, max], stored as `out`'s type.
  template <typename T>
  bool Number(const char* name, double min, double max, T* out) {
    double d = 0;
    if (!IsNamed(name) || !ParseNumber(Value(), min, max, &d)) return false;
    *out = static_cast<T>(d);
    taken_ = 1;
    return true;
  }
  // What to tell about an option none of the calls took: empty for --help, which asks for the
  // usage.
  std::string Unmatched() const;

 private:
  bool IsNamed(const char* name) const;
  const char* Value() const;  // the argument after the option, or null

  int argc_;
  char** argv_;
  int index_ = 0;
  int taken_ = 0;  // arguments the current option took beyond its name
};

// After option parsing failed: the usage on standard output for --help (an empty `error`, status
// 0), otherwise the error and the usage on standard error (status 2). Returns the exit status.
int ReportUsage(const std::string& error, const char* usage);

// The plug-in beside the program: <program's folder>/../lib/tolmer/libdalcam.so as installed,
// else <program's folder>/../lib/libdalcam.so as the build lays it out.
std::string DefaultPlugInPath(const char* argv0);

}  // namespace dal_client
