// The test seam's check, made by every plug-in-facing call.
#pragma once

#include <CoreMediaIO/CoreMediaIO.h>

// The hook's answer for `call`, or 0 when no hook is set.
OSStatus TLCMIOCheckCall(const TLCMIOCall& call);
// True when a hook is set (so callers build the record only then).
bool TLCMIOHasCallHook();
