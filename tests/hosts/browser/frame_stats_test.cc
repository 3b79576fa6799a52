#include "hosts/browser/frame_stats.h"

#include <gtest/gtest.h>

namespace browser {
namespace {

constexpr uint32_t kTexture0 = 0x84C0;

TEST(FrameStats, CountsPaintedAndDroppedPicturesAndTheirLatency) {
  FrameStats stats;
  stats.OnDecode(0, 1000);
  stats.OnDecode(1, 2000);
  stats.OnDecode(2, 3000);
  for (int i = 0; i < 3; ++i) stats.OnPictureDecoded(10000 + i);
  stats.OnPictureDelivered(7, 0);
  stats.OnPictureDelivered(8, 1);
  // Picture 0 was replaced before it was drawn: newest-picture-wins dropped it.
  stats.OnPictureRecycled(7);
  stats.OnActiveTexture(kTexture0);
  stats.OnBindTexture(8);
  stats.OnDraw();
  stats.OnSwap(12000);  // shows picture 1, which arrived at 2000
  stats.OnPictureRecycled(8);
  stats.OnPictureDelivered(7, 2);
  stats.OnBindTexture(7);
  stats.OnDraw();
  stats.OnSwap(18000);  // picture 2, arrived at 3000
  stats.OnSwap(19000);  // nothing new drawn: not a painted picture
  StatsSummary s = stats.Summarize();
  EXPECT_EQ(s.decoded, 3);
  EXPECT_EQ(s.painted, 2);
  EXPECT_EQ(s.dropped, 1);
  EXPECT_EQ(s.swaps, 3);
  EXPECT_EQ(s.latency_samples, 2u);
  EXPECT_DOUBLE_EQ(s.latency_mean_ms, 12.5);  // (10 ms + 15 ms) / 2
  EXPECT_DOUBLE_EQ(s.latency_p99_ms, 15.0);
}

TEST(FrameStats, DrawsFromAnotherUnitDoNotCountAsThePicture) {
  FrameStats stats;
  stats.OnDecode(0, 0);
  stats.OnPictureDelivered(5, 0);
  stats.OnActiveTexture(kTexture0 + 1);
  stats.OnBindTexture(5);
  stats.OnDraw();
  stats.OnSwap(100);
  stats.OnPictureRecycled(5);
  StatsSummary s = stats.Summarize();
  EXPECT_EQ(s.painted, 0);
  EXPECT_EQ(s.dropped, 1);
}

}  // namespace
}  // namespace browser
