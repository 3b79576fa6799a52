// The test seam's check, made at the start of every creating call.
#pragma once

#include <CoreVideo/CoreVideo.h>

// The hook's answer for `functionName`, or 0 when no hook is set.
OSStatus TLCMCheckFailure(const char* functionName);
