// Encoded video for the stream: frames from the test pattern or a file, encoded with x264 for low
// latency, either one at a time as they are sent or all at once beforehand.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "media/frame_source.h"
#include "media/h264_encoder.h"

namespace stream {

struct FeedConfig {
  int width = 1280, height = 720, fps = 60, keyint = 60, bitrate_kbps = 4000;
  std::string file;  // empty: test pattern
  bool loop = false;
};

class VideoFeed {
 public:
  // Null with `error` filled when the source or the encoder cannot be opened.
  static std::unique_ptr<VideoFeed> Open(const FeedConfig& config, std::string* error);
  // Encodes `count` frames now, so that Next() later costs nothing.
  bool Preencode(int64_t count, std::string* error);
  // Starts the encoded frames over for the next connection; a live source just goes on.
  void Rewind() { next_ready_ = 0; }
  // The next access unit. False at the end of a non-looping file or on an error (error() says).
  bool Next(media::AccessUnit* out);
  const std::string& error() const { return error_; }

 private:
  VideoFeed() = default;
  bool Encode(media::AccessUnit* out);

  std::unique_ptr<media::FrameSource> source_;
  std::unique_ptr<media::H264Encoder> encoder_;
  media::Frame frame_;
  std::vector<media::AccessUnit> ready_;
  size_t next_ready_ = 0;
  int64_t next_index_ = 0;
  std::string error_;
};

}  // namespace stream
