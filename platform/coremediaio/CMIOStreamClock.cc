// The stream clock: it takes timing events and remembers the last one.
#include <mutex>

#include <CoreMediaIO/CoreMediaIO.h>

#include "platform/corefoundation/CFRuntime.h"
#include "platform/coremediaio/CMIOCallHook.h"

namespace {
constexpr CFTypeID kTypeIDStreamClock = kCFTypeIDStreamClock;
}

// The object behind the clock's CFTypeRef. `name` and `source` are set once at creation, before
// the caller gets the clock; `state` changes later and is touched only under `mutex`.
struct TLCMIOStreamClock : CFRuntimeObject {
  TLCMIOStreamClock() : CFRuntimeObject(kTypeIDStreamClock) {}
  // Balances the retain in CMIOStreamClockCreate.
  ~TLCMIOStreamClock() override { CFRelease(name); }
  std::string description() const override {
    return "<CMIOStreamClock \"" + CFStringToStdString(name) + "\">";
  }
  CFStringRef name = nullptr;
  const void* source = nullptr;
  std::mutex mutex;
  // Until the first event is accepted, the state reads as an invalid time with a count of 0.
  TLCMIOStreamClockState state{kCMTimeInvalid, 0, false, 0, false};
};

namespace {
TLCMIOStreamClock* AsClock(CFTypeRef clock) {
  return CFRuntimeCast<TLCMIOStreamClock>(clock, kTypeIDStreamClock);
}
}  // namespace

OSStatus CMIOStreamClockCreate(CFAllocatorRef, CFStringRef clockName, const void* sourceIdentifier,
                               CMTime, UInt32, UInt32, CFTypeRef* clock) {
  if (clock == nullptr) return kCMIOHardwareIllegalOperationError;
  *clock = nullptr;
  // The out pointer is already cleared, so a call the hook refuses leaves null there.
  if (TLCMIOHasCallHook()) {
    TLCMIOCall call{};
    call.function = "CMIOStreamClockCreate";
    call.time = kCMTimeInvalid;
    if (OSStatus failure = TLCMIOCheckCall(call)) return failure;
  }
  auto* c = new TLCMIOStreamClock();
  c->name = static_cast<CFStringRef>(CFRetain(clockName));
  c->source = sourceIdentifier;
  *clock = c;
  return kCMIOHardwareNoError;
}

OSStatus CMIOStreamClockPostTimingEvent(CMTime eventTime, UInt64 hostTime, Boolean resynchronize,
                                        CFTypeRef clock) {
  TLCMIOStreamClock* c = AsClock(clock);
  if (c == nullptr) return kCMIOHardwareBadObjectError;
  // Asked before the lock is taken, so the hook can read this clock with TLCMIOStreamClockGetState
  // and sees it as it was before the event. It also sees events that the checks below then refuse.
  if (TLCMIOHasCallHook()) {
    TLCMIOCall call{};
    call.function = "CMIOStreamClockPostTimingEvent";
    call.time = eventTime;
    call.hostTime = hostTime;
    call.resynchronize = resynchronize;
    call.clock = clock;
    if (OSStatus failure = TLCMIOCheckCall(call)) return failure;
  }
  if (CMTIME_IS_INVALID(eventTime)) return kCMIOHardwareIllegalOperationError;
  std::lock_guard<std::mutex> lock(c->mutex);
  // Tested under the same lock as the writes, so no event can be recorded once
  // CMIOStreamClockInvalidate has returned.
  if (c->state.invalidated) return kCMIOHardwareNotRunningError;
  c->state.lastEventTime = eventTime;
  c->state.lastHostTime = hostTime;
  c->state.lastResynchronize = resynchronize;
  // Counts accepted events only: three posts, one of them with an invalid time, give 2.
  ++c->state.eventCount;
  return kCMIOHardwareNoError;
}

OSStatus CMIOStreamClockInvalidate(CFTypeRef clock) {
  TLCMIOStreamClock* c = AsClock(clock);
  if (c == nullptr) return kCMIOHardwareBadObjectError;
  if (TLCMIOHasCallHook()) {
    TLCMIOCall call{};
    call.function = "CMIOStreamClockInvalidate";
    call.time = kCMTimeInvalid;
    call.clock = clock;
    if (OSStatus failure = TLCMIOCheckCall(call)) return failure;
  }
  std::lock_guard<std::mutex> lock(c->mutex);
  // Nothing sets this back, and a second call succeeds too. The last event and the count stay
  // readable.
  c->state.invalidated = true;
  return kCMIOHardwareNoError;
}

OSStatus TLCMIOStreamClockGetState(CFTypeRef clock, TLCMIOStreamClockState* state) {
  TLCMIOStreamClock* c = AsClock(clock);
  if (c == nullptr || state == nullptr) return kCMIOHardwareBadObjectError;
  // The whole state is copied under the lock, so the times and the count belong to the same event.
  std::lock_guard<std::mutex> lock(c->mutex);
  *state = c->state;
  return kCMIOHardwareNoError;
}
