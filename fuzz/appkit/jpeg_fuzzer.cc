// Fuzzes the JPEG loading and drawing used for the still picture.
#include <cstddef>
#include <cstdint>

#include <AppKit/AppKit.h>
#include <CoreVideo/CoreVideo.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::shared_ptr<NSImage> image = NSImage::imageWithJPEGData(data, size);
  if (image == nullptr) return 0;
  // Draw into a small buffer: whatever the picture's size, nothing lands outside it.
  CVPixelBufferRef buffer = nullptr;
  if (CVPixelBufferCreate(nullptr, 16, 16, kCVPixelFormatType_32ARGB, nullptr, &buffer) != 0) {
    return 0;
  }
  CVPixelBufferLockBaseAddress(buffer, 0);
  CGColorSpaceRef space = CGColorSpaceCreateWithName(kCGColorSpaceGenericRGB);
  CGContextRef context =
      CGBitmapContextCreate(CVPixelBufferGetBaseAddress(buffer), 16, 16, 8,
                            CVPixelBufferGetBytesPerRow(buffer), space, kCGImageAlphaNoneSkipFirst);
  NSGraphicsContext::setCurrentContext(
      NSGraphicsContext::graphicsContextWithGraphicsPort(context, false));
  image->compositeToPoint(NSPoint{-3, 5}, NSCompositingOperationCopy);
  NSGraphicsContext::setCurrentContext(nullptr);
  CGContextRelease(context);
  CGColorSpaceRelease(space);
  CVPixelBufferUnlockBaseAddress(buffer, 0);
  CFRelease(buffer);
  return 0;
}
