#ifndef TOLMER_PEPPER_C_PPB_VAR_DICTIONARY_H_
#define TOLMER_PEPPER_C_PPB_VAR_DICTIONARY_H_

#include <ppapi/c/pp_types.h>
#include <ppapi/c/pp_var.h>

#define PPB_VAR_DICTIONARY_INTERFACE_1_0 "PPB_VarDictionary;1.0"

struct PPB_VarDictionary_1_0 {
  /* A new empty dictionary (one reference owned by the caller). */
  struct PP_Var (*Create)(void);
  /* The value under a string key, with a reference for the caller; undefined when the key is
   * missing or dict is not a dictionary. */
  struct PP_Var (*Get)(struct PP_Var dict, struct PP_Var key);
  /* Stores value under a string key; the dictionary takes its own references. */
  PP_Bool (*Set)(struct PP_Var dict, struct PP_Var key, struct PP_Var value);
};

#endif /* TOLMER_PEPPER_C_PPB_VAR_DICTIONARY_H_ */
