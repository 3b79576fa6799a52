// Turning the H.264 samples of a capture device into one JPEG photo: decode (FFmpeg) and encode
// (libjpeg-turbo). Internal to the library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/avfoundation/AVCaptureSamples.h"

namespace avf {

// Decodes `samples` (length-prefixed H.264 of `format`, the first a sync sample) and encodes the
// last picture as a JPEG file. False with `error` set when no picture comes out.
bool EncodePhotoFromSamples(CMFormatDescriptionRef format, const std::vector<CFHolder>& samples,
                            std::vector<uint8_t>* jpeg, std::string* error);

// Encodes packed 24-bit RGB as a baseline JPEG file of the given quality (1-100).
bool EncodeJPEG(const uint8_t* rgb, int width, int height, int stride, int quality,
                std::vector<uint8_t>* jpeg, std::string* error);

// Converts length-prefixed NAL units (lengths of `lengthSize` bytes, big-endian) to start-code
// form, appending to `out`. False when a length runs past the end of the data.
bool LengthPrefixedToAnnexB(const uint8_t* data, size_t size, int lengthSize,
                            std::vector<uint8_t>* out);

}  // namespace avf
