#ifndef TOLMER_PEPPER_C_PPP_GRAPHICS_3D_H_
#define TOLMER_PEPPER_C_PPP_GRAPHICS_3D_H_

#include <ppapi/c/pp_types.h>

#define PPP_GRAPHICS_3D_INTERFACE_1_0 "PPP_Graphics_3D;1.0"

struct PPP_Graphics3D_1_0 {
  /* The instance's Graphics3D context is lost; it can no longer draw or swap. */
  void (*Graphics3DContextLost)(PP_Instance instance);
};

#endif /* TOLMER_PEPPER_C_PPP_GRAPHICS_3D_H_ */
