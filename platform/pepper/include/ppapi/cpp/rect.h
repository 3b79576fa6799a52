// Plain geometry values of the plug-in interface.
#pragma once

#include <cstdint>

#include <ppapi/c/pp_types.h>

namespace pp {

class Size {
 public:
  Size() = default;
  Size(int32_t width, int32_t height) : width_(width), height_(height) {}
  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  void set_width(int32_t width) { width_ = width; }
  void set_height(int32_t height) { height_ = height; }

 private:
  int32_t width_ = 0;
  int32_t height_ = 0;
};

class Rect {
 public:
  Rect() = default;
  explicit Rect(const PP_Rect& rect)
      : x_(rect.point.x), y_(rect.point.y), width_(rect.size.width), height_(rect.size.height) {}
  Rect(int32_t x, int32_t y, int32_t width, int32_t height)
      : x_(x), y_(y), width_(width), height_(height) {}
  int32_t x() const { return x_; }
  int32_t y() const { return y_; }
  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  Size size() const { return Size(width_, height_); }

 private:
  int32_t x_ = 0;
  int32_t y_ = 0;
  int32_t width_ = 0;
  int32_t height_ = 0;
};

// What the host tells an instance about its element: where it is and what of it is visible.
class View {
 public:
  View(const Rect& rect, const Rect& clip_rect) : rect_(rect), clip_rect_(clip_rect) {}
  const Rect& GetRect() const { return rect_; }
  const Rect& GetClipRect() const { return clip_rect_; }

 private:
  Rect rect_;
  Rect clip_rect_;
};

}  // namespace pp
