// The test pattern as a pixel buffer, the way the plug-in delivers pictures: 4:2:0 planar as the
// decoder hands them over, or 32-bit ARGB (the pattern's luma as grey) like the inactive picture.
#pragma once

#include <cstdint>

#include <CoreVideo/CoreVideo.h>

// Frame `index` of the pattern at width x height in `format` (kCVPixelFormatType_420YpCbCr8Planar
// or kCVPixelFormatType_32ARGB); nullptr for another format or an unusable size. Owned by the
// caller.
CVPixelBufferRef MakePatternPicture(int64_t index, int width, int height, OSType format);
