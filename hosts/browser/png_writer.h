// Writes RGBA pictures as PNG files with libpng.
#pragma once

#include <string>

#include "hosts/browser/h264_decoder.h"

namespace browser {

// Writes `picture` (RGBA, top row first) to `path`. False with `error` filled on failure; a
// partly written file is removed.
bool WritePng(const std::string& path, const RgbaPicture& picture, std::string* error);

}  // namespace browser
