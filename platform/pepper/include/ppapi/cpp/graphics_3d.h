// A drawing context of the host (OpenGL ES 2 behind PPB_OpenGLES2).
#pragma once

#include <cstdint>

#include <ppapi/cpp/completion_callback.h>
#include <ppapi/cpp/resource.h>

namespace pp {

class Instance;

class Graphics3D : public Resource {
 public:
  Graphics3D() = default;  // null
  // attrib_list: (name, value) pairs ended by PP_GRAPHICS3DATTRIB_NONE. Null when the host
  // cannot create the context.
  Graphics3D(const Instance& instance, const int32_t attrib_list[]);

  // Shows what was drawn; the callback gets PP_OK or an error.
  int32_t SwapBuffers(const CompletionCallback& callback);
};

}  // namespace pp
