// Reads the picture size out of an H.264 sequence parameter set, bounds-checked throughout: the
// input is outside data.
#pragma once

#include <cstddef>
#include <cstdint>

// `nal` is the NAL unit without start code or length, beginning with its header byte (type 7).
// False for anything that is not a complete, sane sequence parameter set.
bool TLH264ParseSPSDimensions(const uint8_t* nal, size_t size, int32_t* width, int32_t* height);
