// One camera-socket connection: parameter sets first, then pictures, with the edge cases the
// options ask for.
#pragma once

#include <memory>
#include <vector>

#include "tools/phonesim/camera/camera_encoder.h"
#include "tools/phonesim/camera/options.h"
#include "tools/phonesim/camera/screen.h"

namespace phonesim_camera {

// Pictures encoded once for every connection.
struct Preencoded {
  std::vector<uint8_t> sps, pps;
  std::vector<EncodedPicture> pictures;
};

// Serves `fd` until the pictures run out, the peer goes away, the screen turns or an edge case
// ends it; closes it. `preencoded` may be null (then each connection encodes live, at the
// screen's size when it opens).
void ServeConnection(int fd, int connectionNumber, const Options& options,
                     std::shared_ptr<const Preencoded> preencoded, const Screen& screen);

// Encodes `count` pictures of the configured source; false with `error` on failure.
bool Preencode(const Options& options, int64_t count, Preencoded* out, std::string* error);

}  // namespace phonesim_camera
