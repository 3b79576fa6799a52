/*
 * Wraps a 3D context of the host as a resource, reaching the host's function table through the
 * current Module.
 */
#include <ppapi/cpp/graphics_3d.h>
#include <ppapi/cpp/instance.h>
#include <ppapi/cpp/module.h>

namespace pp {

namespace {

const PPB_Graphics3D_1_0* Graphics3DInterface() {
  Module* module = Module::Get();
  return module ? module->host().graphics_3d : nullptr;
}

// Returns 0 when there is no module or no 3D interface, which leaves the Graphics3D null.
PP_Resource CreateContext(const Instance& instance, const int32_t attrib_list[]) {
  const PPB_Graphics3D_1_0* graphics = Graphics3DInterface();
  if (!graphics) return 0;
  return graphics->Create(instance.pp_instance(), 0, attrib_list);
}

}  // namespace

Graphics3D::Graphics3D(const Instance& instance, const int32_t attrib_list[])
    : Resource(PassRef(), CreateContext(instance, attrib_list)) {}

// MayForce turns an immediate result into a later callback, so a caller with a non-null callback
// hears of errors there too.
int32_t Graphics3D::SwapBuffers(const CompletionCallback& callback) {
  const PPB_Graphics3D_1_0* graphics = Graphics3DInterface();
  if (!graphics || is_null()) return callback.MayForce(PP_ERROR_BADRESOURCE);
  return callback.MayForce(graphics->SwapBuffers(pp_resource(), callback.pp_completion_callback()));
}

}  // namespace pp
