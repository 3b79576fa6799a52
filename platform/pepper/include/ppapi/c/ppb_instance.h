#ifndef TOLMER_PEPPER_C_PPB_INSTANCE_H_
#define TOLMER_PEPPER_C_PPB_INSTANCE_H_

#include <ppapi/c/pp_types.h>

#define PPB_INSTANCE_INTERFACE_1_0 "PPB_Instance;1.0"

struct PPB_Instance_1_0 {
  /* Makes a Graphics3D context the instance's visible surface. */
  PP_Bool (*BindGraphics)(PP_Instance instance, PP_Resource device);
};

#endif /* TOLMER_PEPPER_C_PPB_INSTANCE_H_ */
