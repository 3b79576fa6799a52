// From the plug-in's sample buffers to the camera node.
#include "hosts/pipewire_camera/publisher.h"

#include <cmath>
#include <cstdio>

#include "hosts/dal_client/receiver.h"

namespace pipewire_camera {

// Merges a later interval into this one. The counters add up in either order, but the time span
// does not: the first stamp is kept once it is set, and the last one is overwritten by any
// non-zero stamp. Intervals must therefore be added oldest first, or the span behind the frame
// rate comes out wrong.
void PublishStats::Add(const PublishStats& o) {
  published += o.published;
  publishedStream += o.publishedStream;
  publishedInactive += o.publishedInactive;
  noReader += o.noReader;
  noBuffer += o.noBuffer;
  skipped += o.skipped;
  failed += o.failed;
  unsupported += o.unsupported;
  starts += o.starts;
  stops += o.stops;
  // Zero means that no stream picture was published yet, so an empty interval leaves both ends of
  // the span alone.
  if (firstStreamNs == 0) firstStreamNs = o.firstStreamNs;
  if (o.lastStreamNs != 0) lastStreamNs = o.lastStreamNs;
  latenciesMs.insert(latenciesMs.end(), o.latenciesMs.begin(), o.latenciesMs.end());
}

nlohmann::json PublishStats::Json() const {
  double fps = 0;
  // A rate needs two pictures at different times. With fewer it stays 0, which also avoids a
  // division by zero.
  if (publishedStream > 1 && lastStreamNs > firstStreamNs) {
    // Counts the gaps between pictures, not the pictures: 31 pictures whose first and last stamps
    // are 1e9 ns apart give 30 fps.
    fps = (publishedStream - 1) * 1e9 / static_cast<double>(lastStreamNs - firstStreamNs);
  }
  auto round2 = [](double v) { return std::round(v * 100) / 100; };
  return {{"published", published},
          {"published_stream", publishedStream},
          {"published_inactive", publishedInactive},
          {"dropped_no_reader", noReader},
          {"dropped_no_buffer", noBuffer},
          {"skipped_for_rate", skipped},
          {"failed", failed},
          {"unsupported", unsupported},
          {"starts", starts},
          {"stops", stops},
          {"fps", round2(fps)},
          {"latency_samples", latenciesMs.size()},
          {"latency_p50_ms", round2(dal_client::Percentile(latenciesMs, 50))},
          {"latency_p99_ms", round2(dal_client::Percentile(latenciesMs, 99))}};
}

void Publisher::Picture(CMSampleBufferRef sample, bool fromStream) {
  CVImageBufferRef picture = CMSampleBufferGetImageBuffer(sample);
  VideoLayout layout;
  std::string error;
  if (picture == nullptr ||
      !LayoutForPixelFormat(CVPixelBufferGetPixelFormatType(picture),
                            CVPixelBufferGetWidth(picture), CVPixelBufferGetHeight(picture),
                            &layout, &error)) {
    ++stats_.unsupported;
    // The null test short-circuits the layout call, so error is still empty here and needs its own
    // text.
    if (picture == nullptr) error = "a sample buffer without a picture";
    // Told once per kind of picture, not for every picture.
    if (reported_.insert(error).second) {
      std::fprintf(stderr, "pipewire_camera: %s; these pictures are not published\n",
                   error.c_str());
    }
    return;
  }
  // The comparison includes the colour range, so a switch between video and full range is logged
  // too. The initial layout has width 0 and never matches, which is why the first picture logs
  // "none".
  if (!layout.SameFormat(current_)) {
    std::printf("pictures from the plug-in: %s -> %s\n",
                current_.width == 0 ? "none" : DescribeLayout(current_).c_str(),
                DescribeLayout(layout).c_str());
    std::fflush(stdout);
    current_ = layout;
  }
  // The inactive picture must not pass for the phone's own size, so only stream pictures update
  // it.
  if (fromStream) {
    phoneWidth_ = layout.width;
    phoneHeight_ = layout.height;
  }
  CMTime pts = CMSampleBufferGetPresentationTimeStamp(sample);
  // Seconds become nanoseconds, 1.5 s giving 1500000000. An invalid stamp is passed to the clock
  // as 0.
  int64_t ptsNs = CMTIME_IS_VALID(pts) ? static_cast<int64_t>(CMTimeGetSeconds(pts) * 1e9) : 0;
  int64_t now = static_cast<int64_t>(mach_absolute_time());
  PublishResult result =
      node_->Publish(picture, clock_.Map(ptsNs, now), CMIOSampleBufferGetSequenceNumber(sample));
  Count(result, sample, fromStream);
}

PublishStats Publisher::TakeStats() {
  PublishStats s = std::move(stats_);
  // Moving leaves the plain counters as they were, so they are reset explicitly. The span restarts
  // too, and the next interval gets its own frame rate.
  stats_ = PublishStats();
  return s;
}

void Publisher::Count(PublishResult result, CMSampleBufferRef sample, bool fromStream) {
  switch (result) {
    case PublishResult::kPublished: {
      ++stats_.published;
      // Inactive pictures stay out of the time span and the latencies, so both describe the
      // phone's stream alone.
      if (!fromStream) {
        ++stats_.publishedInactive;
        break;
      }
      ++stats_.publishedStream;
      // Read after the node's Publish has returned, so the latency includes the time spent there.
      uint64_t now = mach_absolute_time();
      if (stats_.firstStreamNs == 0) stats_.firstStreamNs = static_cast<int64_t>(now);
      stats_.lastStreamNs = static_cast<int64_t>(now);
      double ms = 0;
      if (measureLatency_ && sample != nullptr && dal_client::PacketLatencyMs(sample, now, &ms)) {
        stats_.latenciesMs.push_back(ms);
      }
      break;
    }
    case PublishResult::kNoReader:
      ++stats_.noReader;
      break;
    case PublishResult::kNoBuffer:
      ++stats_.noBuffer;
      break;
    case PublishResult::kSkipped:
      ++stats_.skipped;
      break;
    case PublishResult::kFailed:
      ++stats_.failed;
      break;
  }
}

}  // namespace pipewire_camera
