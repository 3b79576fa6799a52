#ifndef TOLMER_PEPPER_C_PPB_CONSOLE_H_
#define TOLMER_PEPPER_C_PPB_CONSOLE_H_

#include <ppapi/c/pp_types.h>
#include <ppapi/c/pp_var.h>

#define PPB_CONSOLE_INTERFACE_1_0 "PPB_Console;1.0"

struct PPB_Console_1_0 {
  /* value is a string var (borrowed); level is a PP_LogLevel. */
  void (*Log)(PP_Instance instance, PP_LogLevel level, struct PP_Var value);
};

#endif /* TOLMER_PEPPER_C_PPB_CONSOLE_H_ */
