#include "hosts/browser/egl_context.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <vector>

#include "hosts/browser/x11_window.h"

namespace browser {

namespace {

std::string EglErrorText(const char* what) {
  char text[96];
  std::snprintf(text, sizeof(text), "%s failed (EGL error 0x%04x)", what, eglGetError());
  return text;
}

EGLDisplay OpenDisplay() {
  auto get_platform_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
      eglGetProcAddress("eglGetPlatformDisplayEXT"));
  if (!get_platform_display) return EGL_NO_DISPLAY;
  return get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
}

}  // namespace

EglContext::~EglContext() {
  if (!display_) return;
  EGLDisplay dpy = static_cast<EGLDisplay>(display_);
  eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  if (context_) eglDestroyContext(dpy, static_cast<EGLContext>(context_));
  if (surface_) eglDestroySurface(dpy, static_cast<EGLSurface>(surface_));
  // The display stays initialised for the life of the process: terminating it unloads Mesa's
  // driver, which leaves a few allocations of its own unreachable.
}

std::unique_ptr<EglContext> EglContext::Create(const EglContextConfig& config, std::string* error) {
  if (config.width <= 0 || config.height <= 0) {
    *error = "context size must be positive";
    return nullptr;
  }
  std::unique_ptr<EglContext> c(new EglContext());
  c->width_ = config.width;
  c->height_ = config.height;
  // Drawing always goes to a pbuffer; a window gets each frame from it at the swap. Mesa's own
  // X11 path would send every frame through the X connection, which costs the X server and us
  // twice what a shared-memory image does.
  c->window_ = config.window;
  c->on_screen_ = config.window != nullptr;
  EGLDisplay dpy = OpenDisplay();
  if (dpy == EGL_NO_DISPLAY) {
    *error = EglErrorText("eglGetPlatformDisplayEXT");
    return nullptr;
  }
  EGLint major = 0, minor = 0;
  if (!eglInitialize(dpy, &major, &minor)) {
    *error = EglErrorText("eglInitialize");
    return nullptr;
  }
  c->display_ = dpy;
  if (!eglBindAPI(EGL_OPENGL_ES_API)) {
    *error = EglErrorText("eglBindAPI");
    return nullptr;
  }
  const EGLint attribs[] = {
      EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_RED_SIZE,
      config.red,       EGL_GREEN_SIZE,  config.green,        EGL_BLUE_SIZE,      config.blue,
      EGL_ALPHA_SIZE,   config.alpha,    EGL_DEPTH_SIZE,      config.depth,       EGL_STENCIL_SIZE,
      config.stencil,   EGL_NONE};
  // eglChooseConfig puts deeper colour first (10-bit before 8-bit), so take the first
  // configuration whose sizes are exactly those asked for.
  EGLint count = 0;
  if (!eglChooseConfig(dpy, attribs, nullptr, 0, &count) || count < 1) {
    *error = "no EGL configuration for an RGBA GLES2 context";
    return nullptr;
  }
  std::vector<EGLConfig> configs(static_cast<size_t>(count));
  eglChooseConfig(dpy, attribs, configs.data(), count, &count);
  EGLConfig egl_config = nullptr;
  for (EGLint i = 0; i < count && !egl_config; ++i) {
    EGLint r = 0, g = 0, b = 0, a = 0, samples = 0;
    eglGetConfigAttrib(dpy, configs[i], EGL_RED_SIZE, &r);
    eglGetConfigAttrib(dpy, configs[i], EGL_GREEN_SIZE, &g);
    eglGetConfigAttrib(dpy, configs[i], EGL_BLUE_SIZE, &b);
    eglGetConfigAttrib(dpy, configs[i], EGL_ALPHA_SIZE, &a);
    eglGetConfigAttrib(dpy, configs[i], EGL_SAMPLES, &samples);
    if (r == config.red && g == config.green && b == config.blue && a == config.alpha &&
        samples == 0) {
      egl_config = configs[i];
    }
  }
  if (!egl_config) {
    *error = "no EGL configuration with exactly the colour sizes asked for";
    return nullptr;
  }
  const EGLint pbuffer[] = {EGL_WIDTH, config.width, EGL_HEIGHT, config.height, EGL_NONE};
  EGLSurface surface = eglCreatePbufferSurface(dpy, egl_config, pbuffer);
  if (surface == EGL_NO_SURFACE) {
    *error = EglErrorText("eglCreatePbufferSurface");
    return nullptr;
  }
  c->surface_ = surface;
  c->preserved_ = true;  // a pbuffer keeps its frame after a swap
  const EGLint context_attribs[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
  EGLContext context = eglCreateContext(dpy, egl_config, EGL_NO_CONTEXT, context_attribs);
  if (context == EGL_NO_CONTEXT) {
    *error = EglErrorText("eglCreateContext");
    return nullptr;
  }
  c->context_ = context;
  if (!c->MakeCurrent()) {
    *error = c->error_;
    return nullptr;
  }
  // The view's memory holds the top row first and in BGRA, as the window's image does: read that
  // way, a frame is one copy per row with no reordering.
  const char* extensions = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
  auto has = [extensions](const char* name) {
    return extensions && std::strstr(extensions, name) != nullptr;
  };
  c->read_bgra_ = has("GL_EXT_read_format_bgra");
  c->read_top_down_ = has("GL_ANGLE_pack_reverse_row_order");
  return c;
}

bool EglContext::MakeCurrent() {
  EGLDisplay dpy = static_cast<EGLDisplay>(display_);
  if (!eglMakeCurrent(dpy, static_cast<EGLSurface>(surface_), static_cast<EGLSurface>(surface_),
                      static_cast<EGLContext>(context_))) {
    error_ = EglErrorText("eglMakeCurrent");
    return false;
  }
  return true;
}

bool EglContext::SwapBuffers() {
  if (!window_) {
    // A pbuffer has nothing to present; finishing makes the frame complete before the swap
    // completes, as a display would.
    glFinish();
    return true;
  }
  // Reading the frame waits for it to be drawn; it goes straight into the window's image.
  PixelOrder order = PixelOrder::kBgra;
  uint8_t* pixels = window_->pixels();
  if (!ReadTopRowFirst(pixels, &order)) return false;
  if (order == PixelOrder::kRgba) {
    const size_t size = static_cast<size_t>(width_) * height_ * 4;
    for (size_t i = 0; i < size; i += 4) std::swap(pixels[i], pixels[i + 2]);
  }
  window_->Present();
  return true;
}

void EglContext::SetAsidePluginErrors() {
  // GL keeps at most one flag per kind of error, so this ends after a few rounds.
  for (GLenum e = glGetError(); e != GL_NO_ERROR; e = glGetError()) {
    if (plugin_errors_.size() < 8) plugin_errors_.push_back(e);
  }
}

uint32_t EglContext::NextPluginError() {
  if (plugin_errors_.empty()) return glGetError();
  uint32_t e = plugin_errors_.front();
  plugin_errors_.pop_front();
  return e;
}

bool EglContext::ReadTopRowFirst(uint8_t* dst, PixelOrder* order) {
  // The plug-in's pending GL errors stay its own.
  SetAsidePluginErrors();
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  if (read_top_down_) glPixelStorei(GL_PACK_REVERSE_ROW_ORDER_ANGLE, GL_TRUE);
  glReadPixels(0, 0, width_, height_, read_bgra_ ? GL_BGRA_EXT : GL_RGBA, GL_UNSIGNED_BYTE, dst);
  if (read_top_down_) glPixelStorei(GL_PACK_REVERSE_ROW_ORDER_ANGLE, GL_FALSE);
  if (GLenum code = glGetError(); code != GL_NO_ERROR) {
    // A lost context shows here now that a window's frame is read back rather than swapped.
    context_lost_ = code == GL_CONTEXT_LOST_KHR;
    char text[64];
    std::snprintf(text, sizeof(text), "reading the frame failed (GL error 0x%04x)", code);
    error_ = text;
    return false;
  }
  *order = read_bgra_ ? PixelOrder::kBgra : PixelOrder::kRgba;
  if (read_top_down_) return true;
  // GL gave the bottom row first.
  const size_t row = static_cast<size_t>(width_) * 4;
  std::vector<uint8_t> tmp(row);
  for (int y = 0; y < height_ / 2; ++y) {
    uint8_t* a = dst + row * y;
    uint8_t* b = dst + row * (height_ - 1 - y);
    std::memcpy(tmp.data(), a, row);
    std::memcpy(a, b, row);
    std::memcpy(b, tmp.data(), row);
  }
  return true;
}

bool EglContext::ReadPixels(Picture* out) {
  out->width = width_;
  out->height = height_;
  out->pixels.resize(static_cast<size_t>(width_) * height_ * 4);
  return ReadTopRowFirst(out->pixels.data(), &out->order);
}

}  // namespace browser
