/*
 * Supplies the default handlers a plug-in instance starts from, and forwards its outgoing requests
 * to the host tables collected by Module.
 */
#include <ppapi/cpp/graphics_3d.h>
#include <ppapi/cpp/instance.h>
#include <ppapi/cpp/module.h>

namespace pp {

Instance::Instance(PP_Instance instance) : pp_instance_(instance) {}

Instance::~Instance() = default;

bool Instance::Init(uint32_t, const char*[], const char*[]) { return true; }

// Splits the view into its two rectangles, so a subclass may override either form. Overriding this
// one bypasses the other unless it calls on.
void Instance::DidChangeView(const View& view) {
  DidChangeView(view.GetRect(), view.GetClipRect());
}

void Instance::DidChangeView(const Rect&, const Rect&) {}

void Instance::DidChangeFocus(bool) {}

bool Instance::HandleInputEvent(const InputEvent&) { return false; }

bool Instance::HandleDocumentLoad(const URLLoader&) { return false; }

void Instance::HandleMessage(const Var&) {}

// Without a module or a messaging interface the message is dropped silently.
void Instance::PostMessage(const Var& message) {
  Module* module = Module::Get();
  if (module && module->host().post_message) {
    module->host().post_message(pp_instance_, message.pp_var());
  }
}

// False covers both a missing host interface and a refusal by the host.
bool Instance::BindGraphics(const Graphics3D& graphics) {
  Module* module = Module::Get();
  if (!module || !module->host().instance) return false;
  return module->host().instance->BindGraphics(pp_instance_, graphics.pp_resource()) == PP_TRUE;
}

int32_t Instance::RequestInputEvents(uint32_t event_classes) {
  Module* module = Module::Get();
  if (!module || !module->host().input_event) return PP_ERROR_NOINTERFACE;
  return module->host().input_event->RequestInputEvents(pp_instance_, event_classes);
}

}  // namespace pp
