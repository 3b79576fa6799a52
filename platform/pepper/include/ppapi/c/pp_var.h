/* Host variables. Strings, arrays, dictionaries and array buffers live in the host and are
 * reference counted through PPB_Var (AddRef/Release); the other types are plain values.
 *
 * Ownership: a PP_Var returned by a host function carries one reference that the caller owns;
 * a PP_Var passed into a host function or into a PPP_ function is borrowed for the call (the
 * receiver adds a reference if it keeps the value). */
#ifndef TOLMER_PEPPER_C_PP_VAR_H_
#define TOLMER_PEPPER_C_PP_VAR_H_

#include <ppapi/c/pp_types.h>

typedef enum {
  PP_VARTYPE_UNDEFINED = 0,
  PP_VARTYPE_NULL = 1,
  PP_VARTYPE_BOOL = 2,
  PP_VARTYPE_INT32 = 3,
  PP_VARTYPE_DOUBLE = 4,
  PP_VARTYPE_STRING = 5,
  PP_VARTYPE_OBJECT = 6,
  PP_VARTYPE_ARRAY = 7,
  PP_VARTYPE_DICTIONARY = 8,
  PP_VARTYPE_ARRAY_BUFFER = 9
} PP_VarType;

union PP_VarValue {
  PP_Bool as_bool;
  int32_t as_int;
  double as_double;
  /* Host id of a string, array, dictionary or array buffer. */
  int64_t as_id;
};

struct PP_Var {
  PP_VarType type;
  int32_t padding;
  union PP_VarValue value;
};

#endif /* TOLMER_PEPPER_C_PP_VAR_H_ */
