// Our stand-in for CoreVideo pixel buffers: a picture in memory with its pixel format, size and row
// strides. A pixel buffer either owns memory it allocated (CVPixelBufferCreate) or wraps a decoded
// FFmpeg frame without copying it (made by the decompression session).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include <CoreFoundation/CoreFoundation.h>

struct OpaqueCVBuffer;
using CVBufferRef = OpaqueCVBuffer*;
using CVImageBufferRef = CVBufferRef;
using CVPixelBufferRef = CVBufferRef;

using CVReturn = int32_t;
enum : CVReturn {
  kCVReturnSuccess = 0,
  kCVReturnError = -6660,
  kCVReturnInvalidArgument = -6661,
  kCVReturnAllocationFailed = -6662,
  kCVReturnInvalidPixelFormat = -6680,
  kCVReturnInvalidSize = -6681,
  kCVReturnPixelBufferNotOpenGLCompatible = -6683,
};

using CVOptionFlags = uint64_t;
using CVPixelBufferLockFlags = CVOptionFlags;
inline constexpr CVPixelBufferLockFlags kCVPixelBufferLock_ReadOnly = 1;

// Pixel formats.
inline constexpr OSType kCVPixelFormatType_32ARGB = 0x00000020;  // A R G B bytes, 4 per pixel
inline constexpr OSType kCVPixelFormatType_32BGRA = TLFourCharCode("BGRA");
// Planar Y'CbCr 4:2:0: three planes Y, Cb, Cr, chroma planes half width and half height (rounded
// up). This is what the H.264 decoder delivers for 4:2:0 streams.
inline constexpr OSType kCVPixelFormatType_420YpCbCr8Planar = TLFourCharCode("y420");
inline constexpr OSType kCVPixelFormatType_420YpCbCr8PlanarFullRange = TLFourCharCode("f420");
// Packed 4:2:2 (Cb Y0 Cr Y1), 2 bytes per pixel.
inline constexpr OSType kCVPixelFormatType_422YpCbCr8 = TLFourCharCode("2vuy");

// Attribute keys; accepted and ignored (every buffer we make can be drawn into).
extern const CFStringRef kCVPixelBufferCGImageCompatibilityKey;
extern const CFStringRef kCVPixelBufferCGBitmapContextCompatibilityKey;
extern const CFStringRef kCVPixelBufferPixelFormatTypeKey;
extern const CFStringRef kCVPixelBufferWidthKey;
extern const CFStringRef kCVPixelBufferHeightKey;

CFTypeID CVPixelBufferGetTypeID();
// A new buffer of width x height in a supported format (32ARGB, 32BGRA, 420 planar, 2vuy), its
// memory zeroed; rows are 64-byte aligned. Sizes of 0 or above 16384 give kCVReturnInvalidSize.
CVReturn CVPixelBufferCreate(CFAllocatorRef allocator, size_t width, size_t height,
                             OSType pixelFormatType, CFDictionaryRef pixelBufferAttributes,
                             CVPixelBufferRef* pixelBufferOut);
CVPixelBufferRef CVPixelBufferRetain(CVPixelBufferRef texture);
void CVPixelBufferRelease(CVPixelBufferRef texture);

// Lock before touching the memory, unlock after; the lock count must balance
// (kCVReturnInvalidArgument for an unlock without lock). Base addresses are valid while locked.
CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef pixelBuffer, CVPixelBufferLockFlags flags);
CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef pixelBuffer,
                                        CVPixelBufferLockFlags unlockFlags);
// For a packed format: its memory. For a planar one: the first plane.
void* CVPixelBufferGetBaseAddress(CVPixelBufferRef pixelBuffer);
size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef pixelBuffer);
size_t CVPixelBufferGetWidth(CVPixelBufferRef pixelBuffer);
size_t CVPixelBufferGetHeight(CVPixelBufferRef pixelBuffer);
OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef pixelBuffer);
Boolean CVPixelBufferIsPlanar(CVPixelBufferRef pixelBuffer);
// 0 for a packed format.
size_t CVPixelBufferGetPlaneCount(CVPixelBufferRef pixelBuffer);
// Null / 0 for a plane index out of range.
void* CVPixelBufferGetBaseAddressOfPlane(CVPixelBufferRef pixelBuffer, size_t planeIndex);
size_t CVPixelBufferGetBytesPerRowOfPlane(CVPixelBufferRef pixelBuffer, size_t planeIndex);
size_t CVPixelBufferGetWidthOfPlane(CVPixelBufferRef pixelBuffer, size_t planeIndex);
size_t CVPixelBufferGetHeightOfPlane(CVPixelBufferRef pixelBuffer, size_t planeIndex);
// Bytes of all planes as laid out (rows times strides).
size_t CVPixelBufferGetDataSize(CVPixelBufferRef pixelBuffer);

// Our addition: true when the buffer wraps a decoded frame (no copy was made), for tests and the
// benchmark.
Boolean TLCVPixelBufferWrapsDecodedFrame(CVPixelBufferRef pixelBuffer);

// Buffer-level attachments are kept as CoreMedia's attachment calls set them; the modes match.
using CVAttachmentMode = uint32_t;
enum : CVAttachmentMode {
  kCVAttachmentMode_ShouldNotPropagate = 0,
  kCVAttachmentMode_ShouldPropagate = 1,
};

// Test seam of the whole media stack, kept in its lowest library. When set, every creating call of
// CoreMedia, CoreVideo and VideoToolbox
// ("CMSimpleQueueCreate", "CMBlockBufferCreateWithMemoryBlock", "CMBlockBufferReplaceDataBytes",
// "CMSampleBufferCreate", "CMSampleBufferCreateForImageBuffer", "CMVideoFormatDescriptionCreate",
// "CMVideoFormatDescriptionCreateFromH264ParameterSets",
// "CMVideoFormatDescriptionCreateForImageBuffer", "CMAudioFormatDescriptionCreate",
// "CVPixelBufferCreate", "VTDecompressionSessionCreate", "VTDecompressionSessionDecodeFrame")
// first asks the hook with its own name; a non-zero answer makes the call fail with that status
// and create nothing. Pass an empty function to remove it. Thread-safe.
using TLCMFailureHook = std::function<OSStatus(const char* functionName)>;
void TLCMSetFailureHook(TLCMFailureHook hook);
