// Colour spaces by name and bitmap contexts over caller memory, four bytes per pixel.
#include <CoreGraphics/CoreGraphics.h>

#include "platform/corefoundation/CFRuntime.h"

// Draws 24-bit RGB images into 32-bit pixel memory supplied by the caller. CGBitmapContextCreate
// checks the layout and records it in a context, whose alphaFirst flag later decides the byte
// order when TLCGContextDrawRGB copies pixels. The context keeps a bare pointer and does not free
// it, so the memory must outlive the last draw. Colour spaces are recognised by name and checked
// at creation, but no colour conversion takes place.
const CFStringRef kCGColorSpaceGenericRGB = CFSTR("kCGColorSpaceGenericRGB");
const CFStringRef kCGColorSpaceSRGB = CFSTR("kCGColorSpaceSRGB");

struct OpaqueCGColorSpace : CFRuntimeObject {
  OpaqueCGColorSpace() : CFRuntimeObject(kCFTypeIDColorSpace) {}
  std::string description() const override { return "<CGColorSpace RGB>"; }
};

struct OpaqueCGContext : CFRuntimeObject {
  OpaqueCGContext() : CFRuntimeObject(kCFTypeIDBitmapContext) {}
  std::string description() const override { return "<CGBitmapContext>"; }
  uint8_t* data = nullptr;
  size_t width = 0;
  size_t height = 0;
  size_t bytesPerRow = 0;
  bool alphaFirst = true;  // where the alpha (or skipped) byte sits in a pixel
};

CGColorSpaceRef CGColorSpaceCreateWithName(CFStringRef name) {
  // CFEqual matches by text, so a name built at run time works too; a null name matches neither
  // and gives null.
  if (!CFEqual(name, kCGColorSpaceGenericRGB) && !CFEqual(name, kCGColorSpaceSRGB)) return nullptr;
  return new OpaqueCGColorSpace();
}

void CGColorSpaceRelease(CGColorSpaceRef space) { CFRelease(space); }

CGContextRef CGBitmapContextCreate(void* data, size_t width, size_t height, size_t bitsPerComponent,
                                   size_t bytesPerRow, CGColorSpaceRef space,
                                   CGBitmapInfo bitmapInfo) {
  // The SIZE_MAX test comes before width * 4 so that the product cannot wrap. A width of 100 needs
  // at least 400 bytes per row, and more is allowed as padding. A null space has type id 0 and is
  // refused here too.
  if (data == nullptr || width == 0 || height == 0 || bitsPerComponent != 8 ||
      width > (SIZE_MAX / 4) || bytesPerRow < width * 4 ||
      CFGetTypeID(space) != kCFTypeIDColorSpace) {
    return nullptr;
  }
  CGBitmapInfo alpha = bitmapInfo & kCGBitmapAlphaInfoMask;
  bool first;
  // Skipped, premultiplied and plain alpha are treated alike, since drawing writes 255 in that
  // byte.
  switch (alpha) {
    case kCGImageAlphaNoneSkipFirst:
    case kCGImageAlphaPremultipliedFirst:
    case kCGImageAlphaFirst:
      first = true;
      break;
    case kCGImageAlphaNoneSkipLast:
    case kCGImageAlphaPremultipliedLast:
    case kCGImageAlphaLast:
      first = false;
      break;
    default:
      return nullptr;
  }
  auto* context = new OpaqueCGContext();
  context->data = static_cast<uint8_t*>(data);
  context->width = width;
  context->height = height;
  context->bytesPerRow = bytesPerRow;
  context->alphaFirst = first;
  return context;
}

void CGContextRelease(CGContextRef context) { CFRelease(context); }

size_t CGBitmapContextGetWidth(CGContextRef context) {
  auto* c = CFRuntimeCast<OpaqueCGContext>(context, kCFTypeIDBitmapContext);
  return c == nullptr ? 0 : c->width;
}

size_t CGBitmapContextGetHeight(CGContextRef context) {
  auto* c = CFRuntimeCast<OpaqueCGContext>(context, kCFTypeIDBitmapContext);
  return c == nullptr ? 0 : c->height;
}

void TLCGContextDrawRGB(CGContextRef context, CGPoint origin, const uint8_t* rgb, size_t width,
                        size_t height, size_t bytesPerRow, bool flipped) {
  auto* c = CFRuntimeCast<OpaqueCGContext>(context, kCFTypeIDBitmapContext);
  if (c == nullptr || rgb == nullptr || bytesPerRow < width * 3) return;
  // Whole pixels only; the origin is where the image's bottom-left corner lands (top-left when
  // the context is flipped).
  long ox = static_cast<long>(origin.x);
  long oy = static_cast<long>(origin.y);
  long ch = static_cast<long>(c->height);
  long cw = static_cast<long>(c->width);
  // In a context 10 rows high, a 4-row image at y 0 fills memory rows 6 to 9 when not flipped (row
  // 0: 10 - 1 - (0 + 3) = 6) and rows 0 to 3 when flipped.
  for (size_t row = 0; row < height; ++row) {
    // Memory row of image row `row` (0 = top of the image).
    long memoryRow =
        flipped ? oy + static_cast<long>(row) : ch - 1 - (oy + static_cast<long>(height - 1 - row));
    // Clips rows outside the context. The arithmetic is signed so that a negative row is caught
    // before the size_t cast.
    if (memoryRow < 0 || memoryRow >= ch) continue;
    uint8_t* out = c->data + static_cast<size_t>(memoryRow) * c->bytesPerRow;
    const uint8_t* in = rgb + row * bytesPerRow;
    for (size_t col = 0; col < width; ++col) {
      long x = ox + static_cast<long>(col);
      if (x < 0 || x >= cw) continue;
      uint8_t* px = out + static_cast<size_t>(x) * 4;
      const uint8_t* src = in + col * 3;
      // Source 10, 20, 30 becomes 255, 10, 20, 30 here and 10, 20, 30, 255 in the other branch;
      // the old pixel is replaced without blending.
      if (c->alphaFirst) {
        px[0] = 255;
        px[1] = src[0];
        px[2] = src[1];
        px[3] = src[2];
      } else {
        px[0] = src[0];
        px[1] = src[1];
        px[2] = src[2];
        px[3] = 255;
      }
    }
  }
}
