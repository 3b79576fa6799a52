// The failure hook that tests install to script the platform's answers.
#include "platform/corevideo/FailureHook.h"

#include <mutex>

namespace {
std::mutex& HookMutex() {
  static std::mutex mutex;
  return mutex;
}
TLCMFailureHook& Hook() {
  static TLCMFailureHook hook;
  return hook;
}
}  // namespace

void TLCMSetFailureHook(TLCMFailureHook hook) {
  std::lock_guard<std::mutex> lock(HookMutex());
  Hook() = std::move(hook);
}

OSStatus TLCMCheckFailure(const char* functionName) {
  TLCMFailureHook hook;
  {
    std::lock_guard<std::mutex> lock(HookMutex());
    if (!Hook()) return 0;
    hook = Hook();
  }
  return hook(functionName);
}
