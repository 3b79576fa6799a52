#ifndef TOLMER_PEPPER_C_PPP_MESSAGING_H_
#define TOLMER_PEPPER_C_PPP_MESSAGING_H_

#include <ppapi/c/pp_types.h>
#include <ppapi/c/pp_var.h>

#define PPP_MESSAGING_INTERFACE_1_0 "PPP_Messaging;1.0"

struct PPP_Messaging_1_0 {
  /* message is borrowed for the call; the host releases its own reference afterwards. */
  void (*HandleMessage)(PP_Instance instance, struct PP_Var message);
};

#endif /* TOLMER_PEPPER_C_PPP_MESSAGING_H_ */
