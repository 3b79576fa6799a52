// Our stand-in for the CoreGraphics calls that draw into a pixel buffer's memory: a colour space by
// name and a bitmap context over caller-owned memory (8 bits per component, 4 bytes per pixel).
#pragma once

#include <cstddef>
#include <cstdint>

#include <CoreFoundation/CoreFoundation.h>

struct OpaqueCGColorSpace;
struct OpaqueCGContext;
using CGColorSpaceRef = OpaqueCGColorSpace*;
using CGContextRef = OpaqueCGContext*;
using CGFloat = double;

struct CGPoint {
  CGFloat x;
  CGFloat y;
};
struct CGSize {
  CGFloat width;
  CGFloat height;
};

extern const CFStringRef kCGColorSpaceGenericRGB;
extern const CFStringRef kCGColorSpaceSRGB;

// Null for a name other than the two above.
CGColorSpaceRef CGColorSpaceCreateWithName(CFStringRef name);
void CGColorSpaceRelease(CGColorSpaceRef space);

using CGBitmapInfo = uint32_t;
enum : CGBitmapInfo {
  kCGImageAlphaNone = 0,
  kCGImageAlphaPremultipliedLast = 1,
  kCGImageAlphaPremultipliedFirst = 2,
  kCGImageAlphaLast = 3,
  kCGImageAlphaFirst = 4,
  kCGImageAlphaNoneSkipLast = 5,
  kCGImageAlphaNoneSkipFirst = 6,
  kCGBitmapAlphaInfoMask = 0x1F,
  kCGBitmapByteOrderDefault = 0,
};

// A context drawing into `data` (not owned), top row first: 4 bytes per pixel, 8 bits per
// component, the alpha (or skipped) byte first or last as `bitmapInfo` says. Null when the data is
// null, a size is 0, the component size is not 8, the row stride is below width * 4, the colour
// space is null, or the alpha layout is not one of the four-byte ones.
CGContextRef CGBitmapContextCreate(void* data, size_t width, size_t height, size_t bitsPerComponent,
                                   size_t bytesPerRow, CGColorSpaceRef space,
                                   CGBitmapInfo bitmapInfo);
void CGContextRelease(CGContextRef context);
size_t CGBitmapContextGetWidth(CGContextRef context);
size_t CGBitmapContextGetHeight(CGContextRef context);

// Our addition, used by the image drawing: copies an RGB picture (3 bytes per pixel, top row
// first) into the context with its bottom-left corner at `origin` (context coordinates, y up, as
// an unflipped context has them). Whatever falls outside the context is clipped; the skipped or
// alpha byte is set to 255.
void TLCGContextDrawRGB(CGContextRef context, CGPoint origin, const uint8_t* rgb, size_t width,
                        size_t height, size_t bytesPerRow, bool flipped);
