#include "hosts/browser/x11_window.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace browser {

X11Window::~X11Window() {
  if (!display_) return;
  if (window_) XDestroyWindow(display_, window_);
  XCloseDisplay(display_);
}

std::unique_ptr<X11Window> X11Window::Open(int width, int height, const std::string& title,
                                           std::string* error) {
  std::unique_ptr<X11Window> w(new X11Window());
  w->display_ = XOpenDisplay(nullptr);
  if (!w->display_) {
    *error = "cannot open the X display (is DISPLAY set?)";
    return nullptr;
  }
  int screen = DefaultScreen(w->display_);
  w->window_ =
      XCreateSimpleWindow(w->display_, RootWindow(w->display_, screen), 0, 0,
                          static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
                          BlackPixel(w->display_, screen), BlackPixel(w->display_, screen));
  if (!w->window_) {
    *error = "XCreateSimpleWindow failed";
    return nullptr;
  }
  XStoreName(w->display_, w->window_, title.c_str());
  // A fixed size: the plug-in never resizes its context.
  XSizeHints hints{};
  hints.flags = PMinSize | PMaxSize;
  hints.min_width = hints.max_width = width;
  hints.min_height = hints.max_height = height;
  XSetWMNormalHints(w->display_, w->window_, &hints);
  Atom del = XInternAtom(w->display_, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(w->display_, w->window_, &del, 1);
  w->delete_atom_ = del;
  XSelectInput(w->display_, w->window_, StructureNotifyMask | ExposureMask);
  XMapWindow(w->display_, w->window_);
  XFlush(w->display_);
  return w;
}

int X11Window::fd() const { return ConnectionNumber(display_); }

bool X11Window::ProcessEvents() {
  bool open = true;
  while (XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    if (event.type == ClientMessage &&
        static_cast<unsigned long>(event.xclient.data.l[0]) == delete_atom_) {
      open = false;
    } else if (event.type == DestroyNotify) {
      open = false;
    }
  }
  return open;
}

}  // namespace browser
