/* The three exports every plug-in library has. The host resolves them by name (dlsym). */
#ifndef TOLMER_PEPPER_C_PPP_H_
#define TOLMER_PEPPER_C_PPP_H_

#include <ppapi/c/pp_types.h>
#include <ppapi/c/ppb.h>

/* Called once after loading, before anything else. Returns PP_OK, or an error (the host then
 * unloads the library without calling PPP_ShutdownModule). */
PP_EXPORT int32_t PPP_InitializeModule(PP_Module module, PPB_GetInterface get_browser_interface);
/* The plug-in's table for an exact name such as "PPP_Instance;1.1", or NULL. */
PP_EXPORT const void* PPP_GetInterface(const char* interface_name);
/* Called once before unloading, after every instance got DidDestroy. */
PP_EXPORT void PPP_ShutdownModule(void);

/* Types of the exports, for a host resolving them with dlsym. */
typedef int32_t (*PP_InitializeModule_Func)(PP_Module module,
                                            PPB_GetInterface get_browser_interface);
typedef const void* (*PP_GetInterface_Func)(const char* interface_name);
typedef void (*PP_ShutdownModule_Func)(void);

#endif /* TOLMER_PEPPER_C_PPP_H_ */
