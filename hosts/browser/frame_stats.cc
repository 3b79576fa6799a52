/*
 * Follows each picture from the arrival of its sample to the swap that shows it, and turns the
 * counts and times into a summary. The arrival time is kept under the decode id, moves to the
 * texture on delivery, and is picked up by the first draw that uses that texture on unit 0. The
 * next swap then counts one painted picture and takes the latency. Summarize() only reads this
 * state, so it can be called at any point.
 */
#include "hosts/browser/frame_stats.h"

#include <algorithm>
#include <cstdio>

namespace browser {

namespace {
// Equal to the initial active_unit_, so binds made before any OnActiveTexture() call count as unit
// 0.
constexpr uint32_t kTexture0 = 0x84C0;
}

void FrameStats::OnDecode(uint32_t decode_id, int64_t arrival_us) {
  arrivals_[decode_id] = arrival_us;
  // Samples that never gave a picture must not pile up.
  while (arrivals_.size() > 256) arrivals_.erase(arrivals_.begin());
}

void FrameStats::OnPictureDecoded(int64_t now_us) {
  ++decoded_;
  if (first_decode_us_ < 0) first_decode_us_ = now_us;
  last_decode_us_ = now_us;
}

void FrameStats::OnPictureDelivered(uint32_t texture, uint32_t decode_id) {
  Delivered d;
  auto it = arrivals_.find(decode_id);
  if (it != arrivals_.end()) {
    d.arrival_us = it->second;
    // Drops this id and all lower ones: with 3, 5 and 7 waiting, delivering 5 leaves only 7. An id
    // not found keeps arrival_us at -1.
    arrivals_.erase(arrivals_.begin(), std::next(it));
  }
  delivered_[texture] = d;
}

void FrameStats::OnPictureRecycled(uint32_t texture) {
  auto it = delivered_.find(texture);
  if (it == delivered_.end()) return;
  // Only a picture given back without ever being drawn counts as dropped.
  if (!it->second.drawn) ++dropped_;
  delivered_.erase(it);
}

void FrameStats::OnBindTexture(uint32_t texture) {
  if (active_unit_ == kTexture0) unit0_texture_ = texture;
}

void FrameStats::OnDraw() {
  auto it = delivered_.find(unit0_texture_);
  // Drawing the same picture again changes nothing, so repaints do not add to the painted count or
  // the latencies.
  if (it == delivered_.end() || it->second.drawn) return;
  it->second.drawn = true;
  drawn_arrival_us_ = it->second.arrival_us;
  drawn_since_swap_ = true;
}

void FrameStats::OnSwap(int64_t now_us) {
  ++swaps_;
  if (!drawn_since_swap_) return;
  drawn_since_swap_ = false;
  ++painted_;
  if (first_paint_us_ < 0) first_paint_us_ = now_us;
  last_paint_us_ = now_us;
  // A picture with an unknown arrival still counts as painted but gives no latency sample.
  if (drawn_arrival_us_ >= 0) latencies_us_.push_back(now_us - drawn_arrival_us_);
}

StatsSummary FrameStats::Summarize() const {
  StatsSummary s;
  s.decoded = decoded_;
  s.painted = painted_;
  s.dropped = dropped_;
  s.skipped = skipped_;
  s.swaps = swaps_;
  s.bytes_read = bytes_read_;
  s.reads = reads_;
  if (painted_ > 1 && last_paint_us_ > first_paint_us_) {
    // N paints span N - 1 intervals: 31 paints over 1000000 us give 30 fps.
    s.fps = (painted_ - 1) * 1e6 / static_cast<double>(last_paint_us_ - first_paint_us_);
  }
  if (decoded_ > 1 && last_decode_us_ > first_decode_us_) {
    s.decoded_fps = (decoded_ - 1) * 1e6 / static_cast<double>(last_decode_us_ - first_decode_us_);
  }
  s.latency_samples = latencies_us_.size();
  if (!latencies_us_.empty()) {
    std::vector<int64_t> sorted = latencies_us_;
    std::sort(sorted.begin(), sorted.end());
    double sum = 0;
    for (int64_t v : sorted) sum += static_cast<double>(v);
    s.latency_mean_ms = sum / sorted.size() / 1000.0;
    auto pick = [&](double q) {
      // Rounds to the nearest index: with 10 samples, p50 gives 0.5 * 9 + 0.5 = 5 and p99 gives
      // 9.41, cut to 9, the largest.
      size_t i = static_cast<size_t>(q * (sorted.size() - 1) + 0.5);
      return sorted[std::min(i, sorted.size() - 1)] / 1000.0;
    };
    s.latency_p50_ms = pick(0.50);
    s.latency_p99_ms = pick(0.99);
  }
  return s;
}

std::string SummaryLine(const StatsSummary& s) {
  char text[360];
  std::snprintf(text, sizeof(text),
                "summary: decoded %lld, painted %lld, dropped by newest-wins %lld, skipped as "
                "undecodable %lld, swaps %lld, "
                "%.1f fps painted, %.1f fps decoded, latency mean %.2f ms, p50 %.2f ms, p99 %.2f "
                "ms (%zu samples)",
                static_cast<long long>(s.decoded), static_cast<long long>(s.painted),
                static_cast<long long>(s.dropped), static_cast<long long>(s.skipped),
                static_cast<long long>(s.swaps), s.fps, s.decoded_fps, s.latency_mean_ms,
                s.latency_p50_ms, s.latency_p99_ms, s.latency_samples);
  return text;
}

std::string SummaryJson(const StatsSummary& s) {
  char text[512];
  std::snprintf(
      text, sizeof(text),
      "summary-json: {\"decoded\":%lld,\"painted\":%lld,\"dropped\":%lld,\"skipped\":%lld,"
      "\"swaps\":%lld,"
      "\"bytes_read\":%lld,\"reads\":%lld,\"fps\":%.3f,\"decoded_fps\":%.3f,\"latency_"
      "mean_ms\":%.3f,"
      "\"latency_p50_ms\":%.3f,\"latency_p99_ms\":%.3f,\"latency_samples\":%zu}",
      static_cast<long long>(s.decoded), static_cast<long long>(s.painted),
      static_cast<long long>(s.dropped), static_cast<long long>(s.skipped),
      static_cast<long long>(s.swaps), static_cast<long long>(s.bytes_read),
      static_cast<long long>(s.reads), s.fps, s.decoded_fps, s.latency_mean_ms, s.latency_p50_ms,
      s.latency_p99_ms, s.latency_samples);
  return text;
}

}  // namespace browser
