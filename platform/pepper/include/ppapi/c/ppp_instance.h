#ifndef TOLMER_PEPPER_C_PPP_INSTANCE_H_
#define TOLMER_PEPPER_C_PPP_INSTANCE_H_

#include <ppapi/c/pp_types.h>

#define PPP_INSTANCE_INTERFACE_1_1 "PPP_Instance;1.1"

/* The view is passed as its two rectangles (position in the page, visible clip), in pixels.
 * DidCreate returns PP_FALSE when the plug-in refuses the instance; the host then calls nothing
 * else for it (not even DidDestroy). DidDestroy is the last call for an instance. */
struct PPP_Instance_1_1 {
  PP_Bool (*DidCreate)(PP_Instance instance, uint32_t argc, const char* argn[], const char* argv[]);
  void (*DidDestroy)(PP_Instance instance);
  void (*DidChangeView)(PP_Instance instance, const struct PP_Rect* position,
                        const struct PP_Rect* clip);
  void (*DidChangeFocus)(PP_Instance instance, PP_Bool has_focus);
  PP_Bool (*HandleDocumentLoad)(PP_Instance instance, PP_Resource url_loader);
};

#endif /* TOLMER_PEPPER_C_PPP_INSTANCE_H_ */
