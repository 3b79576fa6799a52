// Running a plug-in's completion callback: always later, from the main loop, never inside the
// call that started the operation.
#pragma once

#include <ppapi/c/pp_completion_callback.h>
#include <ppapi/c/pp_errors.h>

#include "hosts/browser/event_loop.h"

namespace browser {

inline void PostCompletion(EventLoop& loop, PP_CompletionCallback callback, int32_t result) {
  if (!callback.func) return;
  loop.Post([callback, result] { callback.func(callback.user_data, result); });
}

// A callback without a function asks the call to block, which the main thread never may.
inline bool IsBlocking(PP_CompletionCallback callback) { return callback.func == nullptr; }

}  // namespace browser
