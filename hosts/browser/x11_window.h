// A plain X11 window for the on-screen mode: opened on $DISPLAY (Xvfb works), closed with the
// host. The window manager's close button ends the host. Frames reach it as BGRA pixels, through
// a shared-memory image when the server offers MIT-SHM (no copy through the socket), else with a
// plain PutImage.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

typedef struct _XDisplay Display;
typedef struct _XImage XImage;

namespace browser {

class X11Window {
 public:
  ~X11Window();
  // Null with `error` filled when no display can be opened or its screen is not 24-bit colour.
  static std::unique_ptr<X11Window> Open(int width, int height, const std::string& title,
                                         std::string* error);
  Display* display() const { return display_; }
  unsigned long window() const { return window_; }
  // Descriptor of the display connection, for the main loop.
  int fd() const;
  // Handles the pending events (repainting what an expose uncovered); returns false once the
  // user asked to close the window.
  bool ProcessEvents();

  // The memory of the window's image: BGRA, width * 4 bytes a row, top row first. A frame
  // written here is shown by Present(), which returns once the X server has taken it.
  uint8_t* pixels();
  void Present();
  bool shared_memory() const { return shm_segment_ >= 0; }

 private:
  X11Window() = default;
  bool CreateImage();
  void Put();

  Display* display_ = nullptr;
  unsigned long window_ = 0;
  unsigned long delete_atom_ = 0;
  unsigned long gc_ = 0;  // GC
  int width_ = 0, height_ = 0;
  XImage* image_ = nullptr;
  int shm_segment_ = -1;
  void* shm_info_ = nullptr;  // XShmSegmentInfo
  bool has_frame_ = false;
};

}  // namespace browser
