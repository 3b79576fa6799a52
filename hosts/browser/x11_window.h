// A plain X11 window for the on-screen mode: opened on $DISPLAY (Xvfb works), closed with the
// host. The window manager's close button ends the host.
#pragma once

#include <memory>
#include <string>

typedef struct _XDisplay Display;

namespace browser {

class X11Window {
 public:
  ~X11Window();
  // Null with `error` filled when no display can be opened.
  static std::unique_ptr<X11Window> Open(int width, int height, const std::string& title,
                                         std::string* error);
  Display* display() const { return display_; }
  unsigned long window() const { return window_; }
  // Descriptor of the display connection, for the main loop.
  int fd() const;
  // Handles the pending events; returns false once the user asked to close the window.
  bool ProcessEvents();

 private:
  X11Window() = default;
  Display* display_ = nullptr;
  unsigned long window_ = 0;
  unsigned long delete_atom_ = 0;
};

}  // namespace browser
