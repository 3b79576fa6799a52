// An OpenGL ES 2 context on Mesa through EGL, drawing into a pbuffer of the surfaceless platform;
// with a window, each swap shows the pbuffer's frame in it. The context is made current once and
// stays current on the main thread.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "hosts/browser/h264_decoder.h"

namespace browser {

class X11Window;

struct EglContextConfig {
  int width = 0;
  int height = 0;
  int red = 8, green = 8, blue = 8, alpha = 8, depth = 0, stencil = 0;
  X11Window* window = nullptr;  // null: off-screen
};

class EglContext {
 public:
  ~EglContext();
  // Null with `error` filled on failure.
  static std::unique_ptr<EglContext> Create(const EglContextConfig& config, std::string* error);

  bool MakeCurrent();
  // Presents the frame. False with error() filled on failure; context_lost() tells whether the
  // failure was a lost context.
  bool SwapBuffers();
  // Reads the current colour buffer into `out`, top row first, in the colour buffer's own byte
  // order where the GL can give it (BGRA here).
  bool ReadPixels(Picture* out);

  // The plug-in and the host share this context, but not its GL error flags: before the host's
  // own GL work, the errors the plug-in left are set aside, and the plug-in's GetError reads them
  // first. The host's own errors it reads itself with glGetError, so they never reach the plug-in.
  void SetAsidePluginErrors();
  // The plug-in's GetError: an error set aside first, else the context's.
  uint32_t NextPluginError();

  int width() const { return width_; }
  int height() const { return height_; }
  bool on_screen() const { return on_screen_; }
  bool context_lost() const { return context_lost_; }
  // The colour buffer still holds the last frame after a swap (always true off-screen).
  bool preserved() const { return preserved_; }
  const std::string& error() const { return error_; }

 private:
  EglContext() = default;
  // Reads the colour buffer into `dst` (width * height * 4 bytes), top row first; sets `order`.
  bool ReadTopRowFirst(uint8_t* dst, PixelOrder* order);

  void* display_ = nullptr;      // EGLDisplay
  void* surface_ = nullptr;      // EGLSurface
  void* context_ = nullptr;      // EGLContext
  X11Window* window_ = nullptr;  // null: off-screen
  int width_ = 0, height_ = 0;
  bool read_bgra_ = false;      // glReadPixels gives BGRA
  bool read_top_down_ = false;  // and can give the top row first
  bool on_screen_ = false;
  bool context_lost_ = false;
  bool preserved_ = false;
  std::deque<uint32_t> plugin_errors_;
  std::string error_;
};

}  // namespace browser
