/*
 * Joins a frame source to an H.264 encoder and hands out access units in order. Next() either
 * encodes on demand or, once Preencode() has filled the store, replays from it without touching
 * source or encoder. Frame numbers come from one counter that Rewind() leaves alone, so live
 * numbering runs on across connections.
 */
#include "tools/phonesim/stream/video_feed.h"

#include "media/frame_source.h"
#include "media/h264_encoder.h"

namespace stream {

std::unique_ptr<VideoFeed> VideoFeed::Open(const FeedConfig& config, std::string* error) {
  std::unique_ptr<VideoFeed> feed(new VideoFeed());
  if (config.file.empty()) {
    feed->source_ = media::MakePatternSource(config.width, config.height);
  } else {
    feed->source_ =
        media::MakeFileSource(config.file, config.width, config.height, config.loop, error);
  }
  if (!feed->source_) {
    // The pattern source is given no error string, so a failure there would otherwise leave the
    // message empty.
    if (error->empty()) *error = "cannot open the video source";
    return nullptr;
  }
  media::EncoderConfig ec;
  ec.width = config.width;
  ec.height = config.height;
  ec.fps = config.fps;
  ec.keyint = config.keyint;
  ec.bitrate_kbps = config.bitrate_kbps;
  ec.low_latency = true;
  feed->encoder_ = media::H264Encoder::Create(ec, error);
  if (!feed->encoder_) return nullptr;
  return feed;
}

bool VideoFeed::Encode(media::AccessUnit* out) {
  if (!source_->Next(&frame_)) {
    error_ = source_->error();
    return false;
  }
  // The file source numbers frames from its own start; the stream numbers what it sends.
  frame_.index = next_index_++;
  if (!encoder_->Encode(frame_, out)) {
    error_ = "x264 failed to encode frame " + std::to_string(frame_.index);
    return false;
  }
  return true;
}

bool VideoFeed::Preencode(int64_t count, std::string* error) {
  ready_.clear();
  ready_.reserve(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    media::AccessUnit au;
    // A source that ends early is accepted as long as it gave one frame: asking for 100 from a
    // 40-frame file stores 40.
    if (!Encode(&au)) break;
    ready_.push_back(std::move(au));
  }
  next_ready_ = 0;
  if (ready_.empty() && count > 0) {
    *error = error_.empty() ? "no frames" : error_;
    return false;
  }
  return true;
}

bool VideoFeed::Next(media::AccessUnit* out) {
  if (!ready_.empty()) {
    if (next_ready_ >= ready_.size()) {
      // Keeps the reason an early stop in Preencode() left behind, if there is one.
      if (error_.empty()) error_ = "end of the encoded frames";
      return false;
    }
    *out = ready_[next_ready_++];
    return true;
  }
  return Encode(out);
}

}  // namespace stream
