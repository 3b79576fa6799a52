// How the decompression session makes pixel buffers from decoded frames.
#pragma once

#include <CoreVideo/CoreVideo.h>

struct AVFrame;

// A pixel buffer that wraps `frame` without copying its pictures: it takes a new reference to the
// frame's buffers and drops it when the pixel buffer is destroyed. 4:2:0 frames become
// kCVPixelFormatType_420YpCbCr8Planar (full range: ...FullRange); other formats are converted to
// 4:2:0 planar once (a copy). Null when the frame is empty or cannot be converted.
CVPixelBufferRef TLCVPixelBufferCreateWithAVFrame(const AVFrame* frame);
