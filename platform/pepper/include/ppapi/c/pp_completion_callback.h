/* Completion callbacks.
 *
 * An operation that takes a PP_CompletionCallback either
 *   - returns PP_OK_COMPLETIONPENDING and later runs the callback exactly once, from the host's
 *     main loop (never inside the call that started the operation), or
 *   - returns its result at once (any other value) and never runs the callback.
 * An operation still outstanding when its resource is released (or a socket closed) completes
 * with PP_ERROR_ABORTED, still from the host's loop; once the release or Close call has returned,
 * the host no longer touches the buffers of such operations. */
#ifndef TOLMER_PEPPER_C_PP_COMPLETION_CALLBACK_H_
#define TOLMER_PEPPER_C_PP_COMPLETION_CALLBACK_H_

#include <stdint.h>

typedef void (*PP_CompletionCallback_Func)(void* user_data, int32_t result);

enum { PP_COMPLETIONCALLBACK_FLAG_NONE = 0 };

struct PP_CompletionCallback {
  PP_CompletionCallback_Func func;
  void* user_data;
  int32_t flags;
};

#endif /* TOLMER_PEPPER_C_PP_COMPLETION_CALLBACK_H_ */
