// The system log: each line to syslog(3) and standard error, and to a test hook when one is set.
#include "platform/foundation/SystemLog.h"

#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include <CoreFoundation/CoreFoundation.h>

namespace {
constexpr size_t kMaxLine = 16 * 1024;

std::mutex& LogMutex() {
  static std::mutex mutex;
  return mutex;
}
TLSystemLogHook& Hook() {
  static TLSystemLogHook hook;
  return hook;
}
bool gEcho = true;
}  // namespace

// Formats into a stack buffer before taking the lock, so the lock covers only delivery. A negative
// result from the formatter drops the line altogether, for the hook as well.
void NSLogv(const char* format, va_list arguments) {
  char buffer[kMaxLine];
  int needed = TLFormatWithObjects(buffer, sizeof(buffer), format, arguments);
  if (needed < 0) return;
  std::string line(buffer);
  std::lock_guard<std::mutex> lock(LogMutex());
  if (gEcho) {
    // The line goes in as an argument to "%s", so a percent sign left in the finished text is not
    // read as a conversion.
    syslog(LOG_USER | LOG_NOTICE, "%s", line.c_str());
    std::string out = line + "\n";
    ssize_t ignored = write(STDERR_FILENO, out.data(), out.size());
    (void)ignored;
  }
  if (Hook()) Hook()(line);
}

void NSLog(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  NSLogv(format, arguments);
  va_end(arguments);
}

void TLSystemLogSetHook(TLSystemLogHook hook) {
  std::lock_guard<std::mutex> lock(LogMutex());
  // Taking the lock waits out a line that is being delivered, so once this returns the previous
  // hook is not called again.
  Hook() = std::move(hook);
}

void TLSystemLogSetEcho(bool echo) {
  std::lock_guard<std::mutex> lock(LogMutex());
  gEcho = echo;
}
