// The stream server's service (tools/phonesim/stream/service.h) as the device serves it on each
// adb stream: the same client commands (as service names), passwords and packets.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/phonesim/adbd/transport.h"
#include "tools/phonesim/stream/options.h"
#include "tools/phonesim/stream/video_feed.h"

namespace adbd {

class VideoService : public StreamService {
 public:
  // `only` (when not empty) are the service names taken; else whatever the stream server takes.
  // `options` and `dump` (may be null) outlive the service.
  VideoService(const stream::Options& options, std::vector<std::string> only, FILE* dump)
      : options_(options), only_(std::move(only)), dump_(dump) {}

  bool AcceptsService(std::string_view name) override;
  bool AcceptsPassword(std::string_view password) override;
  // Each stream has its own encoder, so every stream starts at frame 0 with a key frame.
  std::unique_ptr<StreamFeed> OpenFeed(std::string* error) override;

 private:
  const stream::Options& options_;
  std::vector<std::string> only_;
  FILE* dump_;
};

}  // namespace adbd
