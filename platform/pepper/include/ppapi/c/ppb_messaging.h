#ifndef TOLMER_PEPPER_C_PPB_MESSAGING_H_
#define TOLMER_PEPPER_C_PPB_MESSAGING_H_

#include <ppapi/c/pp_types.h>
#include <ppapi/c/pp_var.h>

#define PPB_MESSAGING_INTERFACE_1_0 "PPB_Messaging;1.0"
#define PPB_MESSAGING_INTERFACE_1_2 "PPB_Messaging;1.2"

/* PostMessage: delivers a copy of the message to the page, in order of posting. The caller
 * keeps its reference. Both versions share this layout. */
struct PPB_Messaging_1_0 {
  void (*PostMessage)(PP_Instance instance, struct PP_Var message);
};

struct PPB_Messaging_1_2 {
  void (*PostMessage)(PP_Instance instance, struct PP_Var message);
};

#endif /* TOLMER_PEPPER_C_PPB_MESSAGING_H_ */
