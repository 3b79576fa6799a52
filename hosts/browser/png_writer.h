// Writes pictures as RGBA PNG files with libpng.
#pragma once

#include <string>

#include "hosts/browser/h264_decoder.h"

namespace browser {

// Writes `picture` (top row first, in either byte order) to `path`. False with `error` filled on
// failure; a partly written file is removed.
bool WritePng(const std::string& path, const Picture& picture, std::string* error);

}  // namespace browser
