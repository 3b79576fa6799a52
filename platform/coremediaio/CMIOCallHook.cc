// The hook tests install to watch and script CoreMediaIO's answers.
#include "platform/coremediaio/CMIOCallHook.h"

#include <atomic>
#include <mutex>

namespace {
std::mutex& HookMutex() {
  static std::mutex mutex;
  return mutex;
}
TLCMIOCallHook& Hook() {
  static TLCMIOCallHook hook;
  return hook;
}
std::atomic<bool> gHasHook{false};
}  // namespace

void TLCMIOSetCallHook(TLCMIOCallHook hook) {
  std::lock_guard<std::mutex> lock(HookMutex());
  // Taken before the move below, which leaves `hook` in an unspecified state.
  gHasHook = static_cast<bool>(hook);
  Hook() = std::move(hook);
}

bool TLCMIOHasCallHook() { return gHasHook.load(); }

OSStatus TLCMIOCheckCall(const TLCMIOCall& call) {
  TLCMIOCallHook hook;
  {
    std::lock_guard<std::mutex> lock(HookMutex());
    if (!Hook()) return 0;
    // Copied so that the hook runs without the lock: it may then call TLCMIOSetCallHook itself,
    // and a slow hook holds up no other thread.
    hook = Hook();
  }
  return hook(call);
}
