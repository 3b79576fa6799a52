// Pixel buffers: our own memory, or a decoded FFmpeg frame wrapped as it is.
extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/corefoundation/CFRuntime.h"
#include "platform/corevideo/AttachmentStore.h"
#include "platform/corevideo/CVPixelBufferInternal.h"
#include "platform/corevideo/FailureHook.h"

const CFStringRef kCVPixelBufferCGImageCompatibilityKey = CFSTR("CGImageCompatibility");
const CFStringRef kCVPixelBufferCGBitmapContextCompatibilityKey =
    CFSTR("CGBitmapContextCompatibility");
const CFStringRef kCVPixelBufferPixelFormatTypeKey = CFSTR("PixelFormatType");
const CFStringRef kCVPixelBufferWidthKey = CFSTR("Width");
const CFStringRef kCVPixelBufferHeightKey = CFSTR("Height");

namespace {
// Keeps the size arithmetic small: the largest packed picture is 65536 bytes per row times 16384
// rows, or 1 GiB, and a row length still fits the int strides swscale takes.
constexpr size_t kMaxSide = 16384;
constexpr size_t kSlack = 4096;

// One picture plane. The data pointer is not owned; it points into the buffer's own allocation or
// into the wrapped frame. Width is in samples, while bytesPerRow also counts padding, so rows must
// be stepped by bytesPerRow.
struct Plane {
  uint8_t* data = nullptr;
  size_t bytesPerRow = 0;
  size_t width = 0;
  size_t height = 0;
};
}  // namespace

// The pixels have one owner, either memory or frame, and the other stays null. The planes array
// describes them the same way in both cases, so the getters need not know which it is.
struct OpaqueCVBuffer : CFRuntimeObject {
  OpaqueCVBuffer() : CFRuntimeObject(kCFTypeIDPixelBuffer) {}
  ~OpaqueCVBuffer() override {
    // Drops this buffer's reference to the decoded picture; FFmpeg frees the data once no other
    // frame refers to it. For a wrapped frame memory is null, and free ignores that.
    if (frame != nullptr) av_frame_free(&frame);
    std::free(memory);
  }
  std::string description() const override {
    return "<CVPixelBuffer " + std::to_string(width) + "x" + std::to_string(height) + ">";
  }
  size_t width = 0;
  size_t height = 0;
  OSType format = 0;
  bool planar = false;
  Plane planes[3];
  size_t planeCount = 0;     // planes in use (1 for packed formats)
  void* memory = nullptr;    // our own allocation, or null
  AVFrame* frame = nullptr;  // the wrapped frame, or null
  // Counts outstanding locks only. The pixels are in ordinary memory at a fixed address, so the
  // address getters do not consult it.
  std::atomic<int> lockCount{0};
  TLAttachmentStore attachments;
};

namespace {
OpaqueCVBuffer* AsPixelBuffer(CVPixelBufferRef b) {
  return CFRuntimeCast<OpaqueCVBuffer>(b, kCFTypeIDPixelBuffer);
}

// Rounds up to a multiple of 64: 1920 stays 1920, 1921 becomes 1984.
size_t Align64(size_t n) { return (n + 63) & ~size_t{63}; }
}  // namespace

TLAttachmentStore* TLPixelBufferAttachmentStore(CFTypeRef object) {
  OpaqueCVBuffer* b = AsPixelBuffer(static_cast<CVPixelBufferRef>(const_cast<void*>(object)));
  // The store is a member of the buffer, so this pointer is good only while the buffer is alive.
  return b == nullptr ? nullptr : &b->attachments;
}

CFTypeID CVPixelBufferGetTypeID() { return kCFTypeIDPixelBuffer; }

// The allocator and the attribute dictionary are ignored; only size and format shape the result.
// On success the caller owns the new buffer and must release it.
CVReturn CVPixelBufferCreate(CFAllocatorRef, size_t width, size_t height, OSType pixelFormatType,
                             CFDictionaryRef, CVPixelBufferRef* pixelBufferOut) {
  if (pixelBufferOut == nullptr) return kCVReturnInvalidArgument;
  *pixelBufferOut = nullptr;
  // Runs after the output is cleared, so a forced failure also leaves the caller with null.
  if (OSStatus failure = TLCMCheckFailure("CVPixelBufferCreate")) return failure;
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) {
    return kCVReturnInvalidSize;
  }
  auto* b = new OpaqueCVBuffer();
  b->width = width;
  b->height = height;
  b->format = pixelFormatType;
  size_t total = 0;
  switch (pixelFormatType) {
    case kCVPixelFormatType_32ARGB:
    case kCVPixelFormatType_32BGRA:
      b->planes[0] = {nullptr, Align64(width * 4), width, height};
      b->planeCount = 1;
      break;
    case kCVPixelFormatType_422YpCbCr8:
      // Two neighbouring pixels share four bytes, so an odd width is rounded up to a whole pair:
      // width 5 gives 3 pairs, 12 bytes, padded to 64.
      b->planes[0] = {nullptr, Align64(((width + 1) / 2) * 4), width, height};
      b->planeCount = 1;
      break;
    case kCVPixelFormatType_420YpCbCr8Planar:
    case kCVPixelFormatType_420YpCbCr8PlanarFullRange: {
      // Chroma has half the resolution each way, rounded up so the last odd column and row keep a
      // sample: 101x51 luma has 51x26 chroma.
      size_t cw = (width + 1) / 2, ch = (height + 1) / 2;
      b->planes[0] = {nullptr, Align64(width), width, height};
      b->planes[1] = {nullptr, Align64(cw), cw, ch};
      b->planes[2] = {nullptr, Align64(cw), cw, ch};
      b->planeCount = 3;
      b->planar = true;
      break;
    }
    default:
      delete b;
      return kCVReturnInvalidPixelFormat;
  }
  // For 1920x1080 planar this is 1920*1080 plus twice 960*540, or 3110400 bytes.
  for (size_t i = 0; i < b->planeCount; ++i)
    total += b->planes[i].bytesPerRow * b->planes[i].height;
  // Vector code (swscale and the like) reads a little past the last row, as FFmpeg's own frames
  // allow; keep a page of slack behind the pictures.
  size_t allocation = Align64(total) + kSlack;
  // aligned_alloc wants a size that is a multiple of the alignment. Align64 and the 4096 bytes of
  // slack, itself 64 times 64, keep it so.
  b->memory = std::aligned_alloc(64, allocation);
  if (b->memory == nullptr) {
    delete b;
    return kCVReturnAllocationFailed;
  }
  // Clears the slack too, so reads past the last row see zeros. For the YCbCr formats zero is not
  // black, since neutral chroma is 128.
  std::memset(b->memory, 0, allocation);
  uint8_t* p = static_cast<uint8_t*>(b->memory);
  // Planes lie back to back. Each row length is a multiple of 64, so every plane also starts on a
  // 64-byte boundary.
  for (size_t i = 0; i < b->planeCount; ++i) {
    b->planes[i].data = p;
    p += b->planes[i].bytesPerRow * b->planes[i].height;
  }
  *pixelBufferOut = b;
  return kCVReturnSuccess;
}

CVPixelBufferRef TLCVPixelBufferCreateWithAVFrame(const AVFrame* source) {
  // The signs are tested before the casts, as a negative int would turn into a huge size_t.
  if (source == nullptr || source->width <= 0 || source->height <= 0 ||
      static_cast<size_t>(source->width) > kMaxSide ||
      static_cast<size_t>(source->height) > kMaxSide) {
    return nullptr;
  }
  AVPixelFormat format = static_cast<AVPixelFormat>(source->format);
  // Only 4:2:0 planar frames with positive strides are wrapped. FFmpeg uses negative strides for
  // bottom-up pictures, which the unsigned bytesPerRow cannot express, so those take the
  // conversion below.
  if ((format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P) && source->linesize[0] > 0 &&
      source->linesize[1] > 0 && source->linesize[2] > 0) {
    AVFrame* frame = av_frame_alloc();
    // Takes a reference of our own, so the pixels outlive the caller's frame, which the caller may
    // unref afterwards.
    if (frame == nullptr || av_frame_ref(frame, source) < 0) {
      av_frame_free(&frame);
      return nullptr;
    }
    auto* b = new OpaqueCVBuffer();
    b->frame = frame;
    b->width = static_cast<size_t>(frame->width);
    b->height = static_cast<size_t>(frame->height);
    b->format = format == AV_PIX_FMT_YUVJ420P ? kCVPixelFormatType_420YpCbCr8PlanarFullRange
                                              : kCVPixelFormatType_420YpCbCr8Planar;
    b->planar = true;
    b->planeCount = 3;
    size_t cw = (b->width + 1) / 2, ch = (b->height + 1) / 2;
    for (int i = 0; i < 3; ++i) {
      // Strides are the decoder's own and need not match what CVPixelBufferCreate would choose for
      // this width. Plane 0 has full size, planes 1 and 2 the halved one.
      b->planes[i] = {frame->data[i], static_cast<size_t>(frame->linesize[i]), i ? cw : b->width,
                      i ? ch : b->height};
    }
    return b;
  }
  // Any other decoder output: one conversion to 4:2:0 planar.
  CVPixelBufferRef converted = nullptr;
  // Goes through the public call, so its failure hook can fail this path too, while the wrapping
  // path above does not reach it.
  if (CVPixelBufferCreate(nullptr, static_cast<size_t>(source->width),
                          static_cast<size_t>(source->height), kCVPixelFormatType_420YpCbCr8Planar,
                          nullptr, &converted) != kCVReturnSuccess) {
    return nullptr;
  }
  // Source and target have the same size, so the bilinear filter matters only where chroma has to
  // be resampled.
  SwsContext* sws =
      sws_getContext(source->width, source->height, format, source->width, source->height,
                     AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (sws == nullptr) {
    CFRelease(converted);
    return nullptr;
  }
  OpaqueCVBuffer* b = AsPixelBuffer(converted);
  // swscale expects four plane slots; the fourth is unused for 4:2:0. It writes straight into the
  // new buffer's planes.
  uint8_t* dst[4] = {b->planes[0].data, b->planes[1].data, b->planes[2].data, nullptr};
  int dstStride[4] = {static_cast<int>(b->planes[0].bytesPerRow),
                      static_cast<int>(b->planes[1].bytesPerRow),
                      static_cast<int>(b->planes[2].bytesPerRow), 0};
  sws_scale(sws, source->data, source->linesize, 0, source->height, dst, dstStride);
  sws_freeContext(sws);
  return converted;
}

CVPixelBufferRef CVPixelBufferRetain(CVPixelBufferRef texture) {
  CFRetain(texture);
  return texture;
}

void CVPixelBufferRelease(CVPixelBufferRef texture) { CFRelease(texture); }

CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef pixelBuffer, CVPixelBufferLockFlags) {
  OpaqueCVBuffer* b = AsPixelBuffer(pixelBuffer);
  if (b == nullptr) return kCVReturnInvalidArgument;
  // Locks nest: each one needs its own unlock.
  b->lockCount.fetch_add(1);
  return kCVReturnSuccess;
}

CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef pixelBuffer, CVPixelBufferLockFlags) {
  OpaqueCVBuffer* b = AsPixelBuffer(pixelBuffer);
  if (b == nullptr) return kCVReturnInvalidArgument;
  int count = b->lockCount.load();
  // A failed exchange reloads count, so the loop retries with the current value and stops at zero
  // rather than going below it. On success count keeps the value from before the decrement, so a
  // last unlock leaves 1 here and an unlock without a lock leaves 0, which the return tells apart.
  while (count > 0 && !b->lockCount.compare_exchange_weak(count, count - 1)) {
  }
  return count > 0 ? kCVReturnSuccess : kCVReturnInvalidArgument;
}

void* CVPixelBufferGetBaseAddress(CVPixelBufferRef pixelBuffer) {
  OpaqueCVBuffer* b = AsPixelBuffer(pixelBuffer);
  // For a planar buffer this is the luma plane alone; the others are reached through the per-plane
  // getters.
  return b == nullptr ? nullptr : b->planes[0].data;
}

size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef pixelBuffer) {
  OpaqueCVBuffer* b = AsPixelBuffer(pixelBuffer);
  return b == nullptr ? 0 : b->planes[0].bytesPerRow;
}

size_t CVPixelBufferGetWidth(CVPixelBufferRef pixelBuffer) {
  OpaqueCVBuffer* b = AsPixelBuffer(pixelBuffer);
  // Zero means the object is not a pixel buffer, since both ways of creating one refuse an empty
  // size.
  return b == nullptr ? 0 : b->width;
}

size_t CVPixelBufferGetHeight(CVPixelBufferRef pixelBuffer) {
  OpaqueCVBuffer* b = AsPixelBuffer(pixelBuffer);
  return b == nullptr ? 0 : b->height;
}

OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef pixelBuffer) {
  OpaqueCVBuffer* b = AsPixelBuffer(pixelBuffer);
  return b == nullptr ? 0 : b->format;
}

Boolean CVPixelBufferIsPlanar(CVPixelBufferRef pixelBuffer) {
  OpaqueCVBuffer* b = AsPixelBuffer(pixelBuffer);
  return b != nullptr && b->planar;
}

size_t CVPixelBufferGetPlaneCount(CVPixelBufferRef pixelBuffer) {
  OpaqueCVBuffer* b = AsPixelBuffer(pixelBuffer);
  // Packed formats report 0 although planeCount holds 1 for them internally.
  return (b == nullptr || !b->planar) ? 0 : b->planeCount;
}

namespace {
// Shared check of the per-plane getters below. Packed buffers are refused even for index 0, so
// those getters answer null or 0 for them.
const Plane* PlaneOf(CVPixelBufferRef pixelBuffer, size_t planeIndex) {
  OpaqueCVBuffer* b = AsPixelBuffer(pixelBuffer);
  if (b == nullptr || !b->planar || planeIndex >= b->planeCount) return nullptr;
  return &b->planes[planeIndex];
}
}  // namespace

void* CVPixelBufferGetBaseAddressOfPlane(CVPixelBufferRef pixelBuffer, size_t planeIndex) {
  const Plane* p = PlaneOf(pixelBuffer, planeIndex);
  return p == nullptr ? nullptr : p->data;
}

size_t CVPixelBufferGetBytesPerRowOfPlane(CVPixelBufferRef pixelBuffer, size_t planeIndex) {
  const Plane* p = PlaneOf(pixelBuffer, planeIndex);
  return p == nullptr ? 0 : p->bytesPerRow;
}

size_t CVPixelBufferGetWidthOfPlane(CVPixelBufferRef pixelBuffer, size_t planeIndex) {
  const Plane* p = PlaneOf(pixelBuffer, planeIndex);
  return p == nullptr ? 0 : p->width;
}

size_t CVPixelBufferGetHeightOfPlane(CVPixelBufferRef pixelBuffer, size_t planeIndex) {
  const Plane* p = PlaneOf(pixelBuffer, planeIndex);
  return p == nullptr ? 0 : p->height;
}

size_t CVPixelBufferGetDataSize(CVPixelBufferRef pixelBuffer) {
  OpaqueCVBuffer* b = AsPixelBuffer(pixelBuffer);
  if (b == nullptr) return 0;
  size_t total = 0;
  // Includes row padding but not the slack behind the planes. For a wrapped frame it sums the
  // decoder's strides, and the planes need not be contiguous, so it is no length to copy from the
  // base address.
  for (size_t i = 0; i < b->planeCount; ++i)
    total += b->planes[i].bytesPerRow * b->planes[i].height;
  return total;
}

Boolean TLCVPixelBufferWrapsDecodedFrame(CVPixelBufferRef pixelBuffer) {
  OpaqueCVBuffer* b = AsPixelBuffer(pixelBuffer);
  // False for a decoded frame that had to be converted, as its pixels are in our own memory.
  return b != nullptr && b->frame != nullptr;
}
