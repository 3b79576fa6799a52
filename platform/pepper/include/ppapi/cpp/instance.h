// One plug-in element in the page. The module creates an instance per element and deletes it
// when the host destroys the element.
#pragma once

#include <cstdint>

#include <ppapi/c/pp_types.h>
#include <ppapi/cpp/input_event.h>
#include <ppapi/cpp/rect.h>
#include <ppapi/cpp/url_loader.h>
#include <ppapi/cpp/var.h>

namespace pp {

class Graphics3D;

class Instance {
 public:
  explicit Instance(PP_Instance instance);
  virtual ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // The element's attributes; returning false refuses the instance.
  virtual bool Init(uint32_t argc, const char* argn[], const char* argv[]);
  // Forwards the view's rectangles to the next one.
  virtual void DidChangeView(const View& view);
  virtual void DidChangeView(const Rect& position, const Rect& clip);
  virtual void DidChangeFocus(bool has_focus);
  // true when the event was handled.
  virtual bool HandleInputEvent(const InputEvent& event);
  virtual bool HandleDocumentLoad(const URLLoader& url_loader);
  virtual void HandleMessage(const Var& message);

  PP_Instance pp_instance() const { return pp_instance_; }

  void PostMessage(const Var& message);
  bool BindGraphics(const Graphics3D& graphics);
  int32_t RequestInputEvents(uint32_t event_classes);

 private:
  PP_Instance pp_instance_;
};

}  // namespace pp
