// Completion callbacks handed to host operations.
#pragma once

#include <cstdint>

#include <ppapi/c/pp_completion_callback.h>
#include <ppapi/c/pp_errors.h>

namespace pp {

class CompletionCallback {
 public:
  CompletionCallback() = default;  // no callback: the result is simply dropped
  CompletionCallback(PP_CompletionCallback_Func func, void* user_data) {
    cc_.func = func;
    cc_.user_data = user_data;
    cc_.flags = PP_COMPLETIONCALLBACK_FLAG_NONE;
  }

  const PP_CompletionCallback& pp_completion_callback() const { return cc_; }
  bool is_null() const { return cc_.func == nullptr; }

  // Takes the value a host operation returned. A result the host gave at once is delivered
  // through the host's loop, so the callback still runs exactly once and never inside the call
  // that started the operation. Returns PP_OK_COMPLETIONPENDING whenever the callback will run.
  int32_t MayForce(int32_t result) const;

 private:
  PP_CompletionCallback cc_ = {nullptr, nullptr, PP_COMPLETIONCALLBACK_FLAG_NONE};
};

// A callback whose operation also fills an output value; the storage lives as long as the
// callback is outstanding.
template <typename Output>
class CompletionCallbackWithOutput : public CompletionCallback {
 public:
  CompletionCallbackWithOutput(PP_CompletionCallback_Func func, void* user_data, Output* output)
      : CompletionCallback(func, user_data), output_(output) {}
  Output* output() const { return output_; }

 private:
  Output* output_;
};

}  // namespace pp
