#ifndef TOLMER_PEPPER_C_PPB_VAR_ARRAY_BUFFER_H_
#define TOLMER_PEPPER_C_PPB_VAR_ARRAY_BUFFER_H_

#include <ppapi/c/pp_types.h>
#include <ppapi/c/pp_var.h>

#define PPB_VAR_ARRAY_BUFFER_INTERFACE_1_0 "PPB_VarArrayBuffer;1.0"

struct PPB_VarArrayBuffer_1_0 {
  /* A new zero-filled array buffer (one reference owned by the caller). */
  struct PP_Var (*Create)(uint32_t size_in_bytes);
  /* Stores the size in *byte_length; PP_FALSE (and 0) for a non-array-buffer. */
  PP_Bool (*ByteLength)(struct PP_Var array, uint32_t* byte_length);
  /* The buffer's bytes, valid while the buffer is referenced; NULL for a non-array-buffer.
   * A zero-length buffer may map to NULL. */
  void* (*Map)(struct PP_Var array);
  void (*Unmap)(struct PP_Var array);
};

#endif /* TOLMER_PEPPER_C_PPB_VAR_ARRAY_BUFFER_H_ */
