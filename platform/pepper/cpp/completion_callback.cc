#include <ppapi/cpp/completion_callback.h>
#include <ppapi/cpp/module.h>

namespace pp {

int32_t CompletionCallback::MayForce(int32_t result) const {
  if (result == PP_OK_COMPLETIONPENDING || is_null()) return result;
  Module* module = Module::Get();
  // A module never starts without PPB_Core, so the host loop is always there.
  if (!module || !module->host().core) return result;
  module->host().core->CallOnMainThread(0, cc_, result);
  return PP_OK_COMPLETIONPENDING;
}

}  // namespace pp
