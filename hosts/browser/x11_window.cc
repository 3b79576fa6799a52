/*
 * Opens a fixed-size X11 window and shows BGRA frames in it. Open builds the connection, window
 * and image in steps, and the destructor undoes whichever of them exist, so an early return there
 * leaks nothing. A caller writes a frame into pixels() and calls Present, which sends it through
 * Put; ProcessEvents calls Put again when the window is uncovered. CreateImage settles whether the
 * pixels live in shared memory or on the heap, and shm_info_ records that choice for Put and the
 * destructor.
 */
#include "hosts/browser/x11_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdlib>

namespace browser {

X11Window::~X11Window() {
  if (!display_) return;
  if (image_) {
    if (shm_info_) {
      auto* info = static_cast<XShmSegmentInfo*>(shm_info_);
      // The sync makes the server let go of the segment before this side unmaps it. Clearing data
      // then keeps XDestroyImage away from memory that did not come from malloc.
      XShmDetach(display_, info);
      XSync(display_, False);
      shmdt(info->shmaddr);
      image_->data = nullptr;
      delete info;
    }
    XDestroyImage(image_);  // frees the pixels of a plain image
  }
  if (gc_) XFreeGC(display_, reinterpret_cast<GC>(gc_));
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
  w->width_ = width;
  w->height_ = height;
  int screen = DefaultScreen(w->display_);
  // This check has to come before CreateImage, which hard-codes a depth of 24 and 32 bits per
  // pixel.
  Visual* visual = DefaultVisual(w->display_, screen);
  // Frames come as BGRA bytes, which is this visual's own layout on a little-endian machine.
  if (DefaultDepth(w->display_, screen) != 24 || visual->red_mask != 0xff0000 ||
      visual->green_mask != 0xff00 || visual->blue_mask != 0xff) {
    *error = "the X screen is not 24-bit TrueColor";
    return nullptr;
  }
  w->window_ =
      XCreateSimpleWindow(w->display_, RootWindow(w->display_, screen), 0, 0,
                          static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
                          BlackPixel(w->display_, screen), BlackPixel(w->display_, screen));
  if (!w->window_) {
    *error = "XCreateSimpleWindow failed";
    return nullptr;
  }
  XStoreName(w->display_, w->window_, title.c_str());
  // Which process owns the window, for window managers and for tools that watch it.
  unsigned long pid = static_cast<unsigned long>(getpid());
  // Xlib takes format 32 properties as an array of long, even where long has 64 bits, hence the
  // unsigned long pid.
  XChangeProperty(w->display_, w->window_, XInternAtom(w->display_, "_NET_WM_PID", False),
                  XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
  // A fixed size: the plug-in never resizes its context.
  XSizeHints hints{};
  hints.flags = PMinSize | PMaxSize;
  hints.min_width = hints.max_width = width;
  hints.min_height = hints.max_height = height;
  XSetWMNormalHints(w->display_, w->window_, &hints);
  // Having announced this protocol, the window gets a ClientMessage when its close button is
  // pressed, instead of having its connection cut by the window manager.
  Atom del = XInternAtom(w->display_, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(w->display_, w->window_, &del, 1);
  w->delete_atom_ = del;
  // Selected before the window is mapped, so the first Expose is not missed.
  XSelectInput(w->display_, w->window_, StructureNotifyMask | ExposureMask);
  w->gc_ = reinterpret_cast<unsigned long>(XCreateGC(w->display_, w->window_, 0, nullptr));
  if (!w->CreateImage()) {
    *error = "cannot make an image of the window's size";
    return nullptr;
  }
  XMapWindow(w->display_, w->window_);
  XFlush(w->display_);
  return w;
}

bool X11Window::CreateImage() {
  int screen = DefaultScreen(display_);
  Visual* visual = DefaultVisual(display_, screen);
  const size_t bytes = static_cast<size_t>(width_) * height_ * 4;
  if (XShmQueryExtension(display_)) {
    auto* info = new XShmSegmentInfo{};
    image_ = XShmCreateImage(display_, visual, 24, ZPixmap, nullptr, info,
                             static_cast<unsigned>(width_), static_cast<unsigned>(height_));
    // Frames are written in whole rows of width * 4 bytes.
    bool rows_fit = image_ && image_->bytes_per_line == width_ * 4 && image_->bits_per_pixel == 32;
    int id = rows_fit ? shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600) : -1;
    void* address = id >= 0 ? shmat(id, nullptr, 0) : reinterpret_cast<void*>(-1);
    if (address != reinterpret_cast<void*>(-1)) {
      info->shmid = id;
      info->shmaddr = static_cast<char*>(address);
      info->readOnly = False;
      image_->data = info->shmaddr;
      // XShmAttach only queues a request; the sync lets the server map the segment before its id
      // is marked for removal.
      if (XShmAttach(display_, info)) {
        XSync(display_, False);
        // Marked for removal now: it goes away with the last user, even if we crash.
        shmctl(id, IPC_RMID, nullptr);
        shm_segment_ = id;
        shm_info_ = info;
        return true;
      }
      shmdt(address);
    }
    // Without this the segment would outlive the process.
    if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    if (image_) {
      image_->data = nullptr;
      XDestroyImage(image_);
      image_ = nullptr;
    }
    delete info;
  }
  // No shared memory with this server: the pixels go through the connection.
  char* data = static_cast<char*>(std::calloc(bytes, 1));
  if (!data) return false;
  // On success the image owns data and XDestroyImage frees it; on failure it is still ours to
  // free.
  image_ = XCreateImage(display_, visual, 24, ZPixmap, 0, data, static_cast<unsigned>(width_),
                        static_cast<unsigned>(height_), 32, width_ * 4);
  if (!image_) std::free(data);
  return image_ != nullptr;
}

void X11Window::Put() {
  GC gc = reinterpret_cast<GC>(gc_);
  if (shm_info_) {
    // The final False asks for no completion event, because the sync below does the waiting.
    XShmPutImage(display_, window_, gc, image_, 0, 0, 0, 0, static_cast<unsigned>(width_),
                 static_cast<unsigned>(height_), False);
  } else {
    XPutImage(display_, window_, gc, image_, 0, 0, 0, 0, static_cast<unsigned>(width_),
              static_cast<unsigned>(height_));
  }
  // Until the server has copied the image, the memory behind it must not change.
  XSync(display_, False);
}

uint8_t* X11Window::pixels() { return reinterpret_cast<uint8_t*>(image_->data); }

void X11Window::Present() {
  has_frame_ = true;
  Put();
}

// The sync in Put can move events into Xlib's own queue, where this descriptor no longer shows
// them as readable.
int X11Window::fd() const { return ConnectionNumber(display_); }

// Never blocks. The result covers only the events handled in this call, so the caller must act on
// the first false.
bool X11Window::ProcessEvents() {
  bool open = true;
  bool exposed = false;
  while (XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    if (event.type == ClientMessage &&
        static_cast<unsigned long>(event.xclient.data.l[0]) == delete_atom_) {
      open = false;
    } else if (event.type == DestroyNotify) {
      open = false;
    } else if (event.type == Expose) {
      exposed = true;
    }
  }
  // Several exposes lead to one repaint. Before the first Present there is no frame to repeat.
  if (exposed && has_frame_ && open) Put();
  return open;
}

}  // namespace browser
