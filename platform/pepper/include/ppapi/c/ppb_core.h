#ifndef TOLMER_PEPPER_C_PPB_CORE_H_
#define TOLMER_PEPPER_C_PPB_CORE_H_

#include <ppapi/c/pp_completion_callback.h>
#include <ppapi/c/pp_types.h>

#define PPB_CORE_INTERFACE_1_0 "PPB_Core;1.0"

struct PPB_Core_1_0 {
  void (*AddRefResource)(PP_Resource resource);
  /* Releasing the last reference destroys the resource; its outstanding operations complete with
   * PP_ERROR_ABORTED. */
  void (*ReleaseResource)(PP_Resource resource);
  /* Runs the callback with the given result from the host's main loop, after at least
   * delay_in_milliseconds. Used to deliver results that an operation returned at once. */
  void (*CallOnMainThread)(int32_t delay_in_milliseconds, struct PP_CompletionCallback callback,
                           int32_t result);
  /* Seconds on a clock that never goes back (not wall-clock time); for measuring intervals. */
  PP_TimeTicks (*GetTimeTicks)(void);
};

#endif /* TOLMER_PEPPER_C_PPB_CORE_H_ */
