// The node's offer as readers read it, and the reader's choice read back from a real SPA param.
#include "hosts/pipewire_camera/format_offer.h"

#include <gtest/gtest.h>
#include <spa/param/format-utils.h>
#include <spa/param/video/format-utils.h>

#include <set>
#include <tuple>
#include <vector>

namespace pipewire_camera {
namespace {

std::vector<std::pair<uint32_t, uint32_t>> Sizes(const std::vector<OfferedFormat>& offers) {
  std::vector<std::pair<uint32_t, uint32_t>> sizes;
  for (const OfferedFormat& o : offers) {
    if (sizes.empty() || sizes.back() != std::make_pair(o.width, o.height)) {
      sizes.emplace_back(o.width, o.height);
    }
  }
  return sizes;
}

TEST(FormatOffer, OffersWebcamSizesAndFormatsWithThePhonesOwnSizeFirst) {
  using Sizes_ = std::vector<std::pair<uint32_t, uint32_t>>;
  struct Case {
    uint32_t phoneWidth, phoneHeight;
    Sizes_ sizes;
  };
  const Case cases[] = {
      {0, 0, {{1280, 720}, {1920, 1080}, {640, 360}}},
      {720, 1280, {{720, 1280}, {1280, 720}, {1920, 1080}, {640, 360}}},
      // A common size is not offered twice; an odd side is rounded down to even.
      {1920, 1080, {{1920, 1080}, {1280, 720}, {640, 360}}},
      {1081, 2341, {{1080, 2340}, {1280, 720}, {1920, 1080}, {640, 360}}},
      // Sizes no camera reader expects are left out.
      {8192, 4320, {{1280, 720}, {1920, 1080}, {640, 360}}},
      {1, 1, {{1280, 720}, {1920, 1080}, {640, 360}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.phoneWidth) + "x" + std::to_string(c.phoneHeight));
    std::vector<OfferedFormat> offers = WebcamFormats(c.phoneWidth, c.phoneHeight);
    EXPECT_EQ(Sizes(offers), c.sizes);
    // Every size in each format at 60 and 30, no combination twice, I420 at 60 first.
    std::set<std::tuple<int, uint32_t, uint32_t, uint32_t>> distinct;
    for (const OfferedFormat& o : offers) distinct.insert({o.format, o.width, o.height, o.fps});
    EXPECT_EQ(distinct.size(), offers.size());
    EXPECT_EQ(offers.size(), c.sizes.size() * 6 * 2);
    EXPECT_EQ(offers.front().format, SPA_VIDEO_FORMAT_I420);
    EXPECT_EQ(offers.front().fps, 60u);
    for (spa_video_format f :
         {SPA_VIDEO_FORMAT_I420, SPA_VIDEO_FORMAT_NV12, SPA_VIDEO_FORMAT_YUY2,
          SPA_VIDEO_FORMAT_UYVY, SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_ARGB}) {
      EXPECT_TRUE(distinct.count({f, 640, 360, 30})) << VideoFormatName(f);
    }
  }
}

TEST(FormatOffer, EveryOfferIsAFixedRawFormatAndReadsBackAsTheReadersChoice) {
  for (const OfferedFormat& offered : WebcamFormats(720, 1280)) {
    SCOPED_TRACE(DescribeOffered(offered));
    uint8_t storage[1024];
    spa_pod_builder builder;
    spa_pod_builder_init(&builder, storage, sizeof(storage));
    const spa_pod* param = BuildEnumFormat(&builder, offered);
    ASSERT_NE(param, nullptr);
    // Fixed values only: readers that list capabilities skip choices.
    const spa_pod_prop* size = spa_pod_find_prop(param, nullptr, SPA_FORMAT_VIDEO_size);
    ASSERT_NE(size, nullptr);
    EXPECT_EQ(size->value.type, SPA_TYPE_Rectangle);
    ReaderFormat reader;
    std::string error;
    ASSERT_TRUE(ParseReaderFormat(param, &reader, &error)) << error;
    EXPECT_EQ(reader.layout.format, offered.format);
    EXPECT_EQ(reader.layout.width, offered.width);
    EXPECT_EQ(reader.layout.height, offered.height);
    EXPECT_EQ(reader.framerate.num, offered.fps);
    EXPECT_EQ(reader.framerate.denom, 1u);
  }
}

TEST(FormatOffer, RefusesWhatTheNodeCannotWrite) {
  uint8_t storage[1024];
  spa_pod_builder builder;
  spa_pod_builder_init(&builder, storage, sizeof(storage));
  std::string error;
  ReaderFormat reader;
  EXPECT_FALSE(ParseReaderFormat(nullptr, &reader, &error));

  spa_video_info_raw info{};
  info.format = SPA_VIDEO_FORMAT_RGB;
  info.size = spa_rectangle{640, 360};
  const spa_pod* rgb = spa_format_video_raw_build(&builder, SPA_PARAM_Format, &info);
  EXPECT_FALSE(ParseReaderFormat(rgb, &reader, &error));
  EXPECT_NE(error.find("not one the node writes"), std::string::npos) << error;

  info.format = SPA_VIDEO_FORMAT_I420;
  info.size = spa_rectangle{0, 360};
  const spa_pod* empty = spa_format_video_raw_build(&builder, SPA_PARAM_Format, &info);
  EXPECT_FALSE(ParseReaderFormat(empty, &reader, &error));

  // No frame rate: delivered at the plug-in's pace.
  info.size = spa_rectangle{640, 360};
  const spa_pod* any = spa_format_video_raw_build(&builder, SPA_PARAM_Format, &info);
  ASSERT_TRUE(ParseReaderFormat(any, &reader, &error)) << error;
  EXPECT_EQ(reader.framerate.num, 0u);
}

// Pictures at 60 per second with up to +-5 ms of jitter; how many of them a reader gets.
int Delivered(spa_fraction readerRate, int pictures, int64_t gapFromNs = -1, int64_t gapNs = 0) {
  ReaderPace pace;
  pace.Reset(readerRate, 60);
  const int64_t jitterNs[] = {0, 4000000, -5000000, 2000000, -3000000, 5000000};
  int delivered = 0;
  for (int i = 0; i < pictures; ++i) {
    int64_t pts = i * int64_t{1000000000} / 60 + jitterNs[i % 6];
    if (gapFromNs >= 0 && pts >= gapFromNs) pts += gapNs;
    if (pace.Due(pts)) {
      pace.Delivered(pts);
      ++delivered;
    }
  }
  return delivered;
}

TEST(ReaderPace, DeliversTheReadersRateEvenlyWhateverThePhonesJitter) {
  EXPECT_EQ(Delivered({60, 1}, 600), 600);
  EXPECT_EQ(Delivered({0, 1}, 600), 600);    // no rate agreed: as the plug-in delivers
  EXPECT_EQ(Delivered({120, 1}, 600), 600);  // more than the plug-in has
  EXPECT_EQ(Delivered({30, 1}, 600), 300);
  EXPECT_EQ(Delivered({15, 1}, 600), 150);
  EXPECT_NEAR(Delivered({30000, 1001}, 600), 300, 1);
  // A pause of the phone's pictures (a stalled connection) is not made up for with a burst.
  EXPECT_EQ(Delivered({30, 1}, 600, 5000000000, 2000000000), 300);
}

}  // namespace
}  // namespace pipewire_camera
