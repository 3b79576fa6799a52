#ifndef TOLMER_PEPPER_C_PPB_GRAPHICS_3D_H_
#define TOLMER_PEPPER_C_PPB_GRAPHICS_3D_H_

#include <ppapi/c/pp_completion_callback.h>
#include <ppapi/c/pp_types.h>

#define PPB_GRAPHICS_3D_INTERFACE_1_0 "PPB_Graphics3D;1.0"

/* Attribute names of the list given to Create: pairs of (name, value) ended by
 * PP_GRAPHICS3DATTRIB_NONE. */
typedef enum {
  PP_GRAPHICS3DATTRIB_ALPHA_SIZE = 0x3021,
  PP_GRAPHICS3DATTRIB_BLUE_SIZE = 0x3022,
  PP_GRAPHICS3DATTRIB_GREEN_SIZE = 0x3023,
  PP_GRAPHICS3DATTRIB_RED_SIZE = 0x3024,
  PP_GRAPHICS3DATTRIB_DEPTH_SIZE = 0x3025,
  PP_GRAPHICS3DATTRIB_STENCIL_SIZE = 0x3026,
  PP_GRAPHICS3DATTRIB_SAMPLES = 0x3031,
  PP_GRAPHICS3DATTRIB_SAMPLE_BUFFERS = 0x3032,
  PP_GRAPHICS3DATTRIB_NONE = 0x3038,
  PP_GRAPHICS3DATTRIB_HEIGHT = 0x3056,
  PP_GRAPHICS3DATTRIB_WIDTH = 0x3057
} PP_Graphics3DAttrib;

/* Create: a new context (one reference owned by the caller), 0 on failure. share_context is 0.
 * SwapBuffers: shows what was drawn; completes with PP_OK, or PP_ERROR_CONTEXT_LOST /
 *   another negative error. */
struct PPB_Graphics3D_1_0 {
  PP_Resource (*Create)(PP_Instance instance, PP_Resource share_context,
                        const int32_t attrib_list[]);
  int32_t (*SwapBuffers)(PP_Resource context, struct PP_CompletionCallback callback);
};

#endif /* TOLMER_PEPPER_C_PPB_GRAPHICS_3D_H_ */
