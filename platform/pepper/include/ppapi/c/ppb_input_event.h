#ifndef TOLMER_PEPPER_C_PPB_INPUT_EVENT_H_
#define TOLMER_PEPPER_C_PPB_INPUT_EVENT_H_

#include <ppapi/c/pp_types.h>

#define PPB_INPUT_EVENT_INTERFACE_1_0 "PPB_InputEvent;1.0"

typedef enum {
  PP_INPUTEVENT_CLASS_MOUSE = 1 << 0,
  PP_INPUTEVENT_CLASS_KEYBOARD = 1 << 1,
  PP_INPUTEVENT_CLASS_WHEEL = 1 << 2,
  PP_INPUTEVENT_CLASS_TOUCH = 1 << 3,
  PP_INPUTEVENT_CLASS_IME = 1 << 4
} PP_InputEvent_Class;

struct PPB_InputEvent_1_0 {
  /* event_classes is a bit set of PP_InputEvent_Class; returns PP_OK or an error. */
  int32_t (*RequestInputEvents)(PP_Instance instance, uint32_t event_classes);
};

#endif /* TOLMER_PEPPER_C_PPB_INPUT_EVENT_H_ */
