// What the host counts on the road of each picture: decoded, painted, dropped by the plug-in's
// newest-picture-wins rule, and the latency from the packet's arrival to the swap that showed it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace browser {

struct StatsSummary {
  int64_t decoded = 0;
  int64_t painted = 0;
  int64_t dropped = 0;
  int64_t skipped = 0;  // access units the decoder could not decode, or skipped to a key frame
  int64_t swaps = 0;
  int64_t bytes_read = 0;
  int64_t reads = 0;       // socket reads that delivered bytes
  double fps = 0;          // painted pictures per second, first to last paint
  double decoded_fps = 0;  // decoded pictures per second, first to last picture
  double latency_mean_ms = 0, latency_p50_ms = 0, latency_p99_ms = 0;
  size_t latency_samples = 0;
};

class FrameStats {
 public:
  // A sample went to the decoder; `arrival_us` is when its bytes reached the host.
  void OnDecode(uint32_t decode_id, int64_t arrival_us);
  void OnPictureDecoded(int64_t now_us);
  void OnAccessUnitSkipped() { ++skipped_; }
  // The decoder handed the picture in `texture` to the plug-in.
  void OnPictureDelivered(uint32_t texture, uint32_t decode_id);
  // The plug-in gave the texture back.
  void OnPictureRecycled(uint32_t texture);
  // GL calls that tell which texture a draw showed.
  void OnActiveTexture(uint32_t unit) { active_unit_ = unit; }
  void OnBindTexture(uint32_t texture);
  void OnDraw();
  // A swap completed at `now_us`.
  void OnSwap(int64_t now_us);
  void OnBytesRead(int64_t n) {
    bytes_read_ += n;
    ++reads_;
  }

  StatsSummary Summarize() const;
  int64_t painted() const { return painted_; }

 private:
  struct Delivered {
    int64_t arrival_us = -1;
    bool drawn = false;
  };
  std::map<uint32_t, int64_t> arrivals_;     // decode id -> arrival
  std::map<uint32_t, Delivered> delivered_;  // texture -> its picture
  uint32_t active_unit_ = 0x84C0;
  uint32_t unit0_texture_ = 0;
  int64_t drawn_arrival_us_ = -1;
  bool drawn_since_swap_ = false;
  int64_t decoded_ = 0, painted_ = 0, dropped_ = 0, skipped_ = 0, swaps_ = 0, bytes_read_ = 0,
          reads_ = 0;
  int64_t first_paint_us_ = -1, last_paint_us_ = -1;
  int64_t first_decode_us_ = -1, last_decode_us_ = -1;
  std::vector<int64_t> latencies_us_;
};

// The summary as the host prints it: one readable line and one JSON line.
std::string SummaryLine(const StatsSummary& s);
std::string SummaryJson(const StatsSummary& s);

}  // namespace browser
