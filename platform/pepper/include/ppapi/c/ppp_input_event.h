#ifndef TOLMER_PEPPER_C_PPP_INPUT_EVENT_H_
#define TOLMER_PEPPER_C_PPP_INPUT_EVENT_H_

#include <ppapi/c/pp_types.h>

#define PPP_INPUT_EVENT_INTERFACE_0_1 "PPP_InputEvent;0.1"

struct PPP_InputEvent_0_1 {
  /* Returns PP_TRUE when the plug-in handled the event. */
  PP_Bool (*HandleInputEvent)(PP_Instance instance, PP_Resource input_event);
};

#endif /* TOLMER_PEPPER_C_PPP_INPUT_EVENT_H_ */
