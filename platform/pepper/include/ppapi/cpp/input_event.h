#pragma once

#include <ppapi/c/pp_types.h>

namespace pp {

// An input event the host offers for the duration of one HandleInputEvent call.
class InputEvent {
 public:
  explicit InputEvent(PP_Resource event) : pp_resource_(event) {}
  PP_Resource pp_resource() const { return pp_resource_; }

 private:
  PP_Resource pp_resource_;
};

}  // namespace pp
