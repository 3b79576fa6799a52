#ifndef TOLMER_PEPPER_C_PPB_VAR_H_
#define TOLMER_PEPPER_C_PPB_VAR_H_

#include <ppapi/c/pp_types.h>
#include <ppapi/c/pp_var.h>

#define PPB_VAR_INTERFACE_1_2 "PPB_Var;1.2"

struct PPB_Var_1_2 {
  /* No effect on plain-value vars. */
  void (*AddRef)(struct PP_Var var);
  void (*Release)(struct PP_Var var);
  /* Returns a new string var (one reference owned by the caller) holding a copy of len bytes. */
  struct PP_Var (*VarFromUtf8)(const char* data, uint32_t len);
  /* Returns the bytes of a string var, valid while the var is referenced, and stores their
   * count in *len; returns NULL with *len = 0 for a non-string. Not NUL-terminated. */
  const char* (*VarToUtf8)(struct PP_Var var, uint32_t* len);
};

#endif /* TOLMER_PEPPER_C_PPB_VAR_H_ */
