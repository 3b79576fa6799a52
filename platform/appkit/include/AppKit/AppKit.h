// Our stand-in for the AppKit image calls the camera plug-in makes for its still picture: the
// plug-in's bundle and its resources, a JPEG image (decoded with libjpeg-turbo), and drawing the
// image into a bitmap context through the current graphics context.
//
// Bundles: a plug-in built as <dir>/lib<name>.so has its resources in <dir>/<name>.resources/.
// A program's bundle (the main bundle) has them in <dir of the program>/<program>.resources/.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <CoreGraphics/CoreGraphics.h>

struct NSSize {
  double width;
  double height;
};
struct NSPoint {
  double x;
  double y;
};

enum NSCompositingOperation : unsigned long {
  NSCompositingOperationClear = 0,
  NSCompositingOperationCopy = 1,
  NSCompositingOperationSourceOver = 2,
};

// A decoded picture (RGB, 8 bits per component).
class NSImage {
 public:
  // Decodes a JPEG file; null (nothing allocated) when it cannot be read or is not a baseline or
  // progressive JPEG of at most 8192 pixels a side and 32 Mi pixels in all.
  static std::shared_ptr<NSImage> imageWithContentsOfFile(const std::string& path);
  // Decodes JPEG bytes, with the same limits.
  static std::shared_ptr<NSImage> imageWithJPEGData(const uint8_t* data, size_t size);

  // The image's nominal size in points (one point per pixel here).
  NSSize size() const { return {static_cast<double>(width_), static_cast<double>(height_)}; }
  // Draws the image with its bottom-left corner at `point` into the current graphics context
  // (NSGraphicsContext). Only the copy and source-over operations draw (the image is opaque, so
  // both copy). Nothing happens without a current context.
  void compositeToPoint(NSPoint point, NSCompositingOperation operation) const;

  size_t pixelsWide() const { return width_; }
  size_t pixelsHigh() const { return height_; }
  const std::vector<uint8_t>& rgb() const { return rgb_; }  // top row first, 3 bytes per pixel

  NSImage(size_t width, size_t height, std::vector<uint8_t> rgb)
      : width_(width), height_(height), rgb_(std::move(rgb)) {}

 private:
  size_t width_ = 0;
  size_t height_ = 0;
  std::vector<uint8_t> rgb_;
};

// A graphics context wrapping a bitmap context. The current context is per thread, as AppKit has
// it; saveGraphicsState / restoreGraphicsState push and pop it.
class NSGraphicsContext {
 public:
  // Null for a null port. The context does not own the port.
  static std::shared_ptr<NSGraphicsContext> graphicsContextWithGraphicsPort(CGContextRef port,
                                                                            bool flipped);
  static void saveGraphicsState();
  static void restoreGraphicsState();
  static void setCurrentContext(std::shared_ptr<NSGraphicsContext> context);
  static std::shared_ptr<NSGraphicsContext> currentContext();

  CGContextRef graphicsPort() const { return port_; }
  bool isFlipped() const { return flipped_; }

  NSGraphicsContext(CGContextRef port, bool flipped) : port_(port), flipped_(flipped) {}

 private:
  CGContextRef port_;
  bool flipped_;
};

class NSBundle {
 public:
  // The bundle of the module (program or shared library) that holds `addressInModule`, for
  // instance the address of any function of a plug-in; null when no module holds it.
  static std::shared_ptr<NSBundle> bundleForClass(const void* addressInModule);
  static std::shared_ptr<NSBundle> mainBundle();

  // The folder of the bundle's resources (it may not exist).
  const std::string& resourcePath() const { return resourcePath_; }
  // Full path of a resource; empty when the file does not exist. A name without an extension is
  // looked up as given, then with ".jpg". Names holding "/" or equal to ".." are refused.
  std::string pathForResource(const std::string& name) const;
  // The resource as an image, or null.
  std::shared_ptr<NSImage> imageForResource(const std::string& name) const;

  explicit NSBundle(std::string resourcePath) : resourcePath_(std::move(resourcePath)) {}

 private:
  std::string resourcePath_;
};
