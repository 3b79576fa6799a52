// Reading what a node offers from its format parameters, and the formats our streams ask for.
#include "platform/avfoundation/backends/pipewire/stream_formats.h"

#include <gtest/gtest.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <cstring>

#include <AVFoundation/AVFoundation.h>

namespace avf::pipewire {
namespace {

// Builds SPA format parameters by hand and checks what the readers make of them, and reads back
// the formats we build ourselves. Pods are written into stack buffers and copied into byte
// vectors, the form in which the readers take a node's parameters. The copies are independent, so
// a test can damage one and keep the good one. The last test needs no pods: it checks the
// arithmetic that turns an offer and a preset into a picture size and a frame rate.
std::vector<uint8_t> Bytes(const spa_pod* pod) {
  const auto* p = reinterpret_cast<const uint8_t*>(pod);
  return std::vector<uint8_t>(p, p + SPA_POD_SIZE(pod));
}

// A raw (or `subtype`) video format with `format`, a list of sizes and a list of rates.
std::vector<uint8_t> VideoParam(uint32_t subtype, uint32_t format, std::vector<spa_rectangle> sizes,
                                std::vector<spa_fraction> rates) {
  // The finished pod lies inside this array, so it has to be copied out before the function
  // returns.
  uint8_t storage[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  spa_pod_frame object, choice;
  spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
  spa_pod_builder_add(&b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
                      SPA_FORMAT_mediaSubtype, SPA_POD_Id(subtype), SPA_FORMAT_VIDEO_format,
                      SPA_POD_Id(format), 0);
  spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_size, 0);
  spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Enum, 0);
  // The first value of an Enum choice is its default and the alternatives follow, so the first
  // size is written twice: here and again in the loop. The list must therefore not be empty. The
  // rates below work the same way.
  spa_pod_builder_rectangle(&b, sizes[0].width, sizes[0].height);
  for (const spa_rectangle& s : sizes) spa_pod_builder_rectangle(&b, s.width, s.height);
  spa_pod_builder_pop(&b, &choice);
  spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_framerate, 0);
  spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Enum, 0);
  spa_pod_builder_fraction(&b, rates[0].num, rates[0].denom);
  for (const spa_fraction& r : rates) spa_pod_builder_fraction(&b, r.num, r.denom);
  spa_pod_builder_pop(&b, &choice);
  return Bytes(static_cast<spa_pod*>(spa_pod_builder_pop(&b, &object)));
}

// The MJPEG and v210 entries are larger but must be passed over, one for its subtype and the other
// for its pixel format. Among the YUY2 entries size counts before rate: 1280x720 at 10 beats
// 640x480 at 30.
TEST(StreamFormats, TheLargestRawPictureInAFormatWeTakeIsTheBest) {
  const std::vector<std::vector<uint8_t>> camera = {
      VideoParam(SPA_MEDIA_SUBTYPE_mjpg, SPA_VIDEO_FORMAT_UNKNOWN, {{1920, 1080}}, {{30, 1}}),
      VideoParam(SPA_MEDIA_SUBTYPE_raw, SPA_VIDEO_FORMAT_YUY2, {{640, 480}, {320, 240}},
                 {{30, 1}, {15, 1}}),
      VideoParam(SPA_MEDIA_SUBTYPE_raw, SPA_VIDEO_FORMAT_YUY2, {{1280, 720}}, {{5, 1}, {10, 1}}),
      VideoParam(SPA_MEDIA_SUBTYPE_raw, SPA_VIDEO_FORMAT_v210, {{3840, 2160}}, {{30, 1}}),
  };
  std::optional<VideoOffer> best = BestVideoOffer(camera);
  ASSERT_TRUE(best);
  EXPECT_EQ(best->width, 1280);
  EXPECT_EQ(best->height, 720);
  // The highest listed rate is expected, not the default: this entry lists 5 first, then 10.
  EXPECT_EQ(best->rateNum, 10u);
  EXPECT_EQ(best->rateDenom, 1u);
  // With only the MJPEG and v210 entries left there is nothing we can take, so the result is
  // empty, as it is for no parameters at all.
  EXPECT_FALSE(BestVideoOffer({camera[0], camera[3]}));
  EXPECT_FALSE(BestVideoOffer({}));
}

TEST(StreamFormats, OurVideoOfferReadsBackAsItsPreference) {
  uint8_t storage[2048];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  const spa_pod* pod = BuildVideoEnumFormat(&b, VideoOffer{1920, 1080, 60, 1});
  // A range's default is what a node that follows it produces.
  std::optional<VideoOffer> back = BestVideoOffer({Bytes(pod)});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 1920);
  EXPECT_EQ(back->height, 1080);
  EXPECT_EQ(back->rateNum, 60u);
  // Every pixel format we convert is offered.
  const spa_pod_prop* formats = spa_pod_find_prop(pod, nullptr, SPA_FORMAT_VIDEO_format);
  ASSERT_NE(formats, nullptr);
  uint32_t count = 0, choice = 0;
  // For a choice this returns the pod that describes the values, with their number in count and
  // the kind of choice in choice. The values are packed one after another in the body, which is
  // why they can be copied as an array of 32-bit ids.
  const spa_pod* values = spa_pod_get_values(&formats->value, &count, &choice);
  EXPECT_EQ(choice, uint32_t{SPA_CHOICE_Enum});
  std::vector<uint32_t> offered(static_cast<const uint32_t*>(SPA_POD_BODY_CONST(values)),
                                static_cast<const uint32_t*>(SPA_POD_BODY_CONST(values)) + count);
  for (PixelFormat f : AllPixelFormats()) {
    // The search skips element 0, the default, because only the elements after it are the
    // alternatives. A format that stood only as the default would fail here.
    EXPECT_NE(std::find(offered.begin() + 1, offered.end(), SpaVideoFormat(f)), offered.end())
        << PixelFormatName(f);
    // The mapping has to work both ways, or a format we offered could not be recognised when a
    // node picks it.
    EXPECT_EQ(PixelFormatOfSpa(SpaVideoFormat(f)), f);
  }
  EXPECT_FALSE(PixelFormatOfSpa(SPA_VIDEO_FORMAT_v210));
}

TEST(StreamFormats, TheNodesOwnAudioFormat) {
  uint8_t storage[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  // Zeroed flags leave the "unpositioned" flag unset, so the builder writes the channel positions
  // too.
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32P;
  info.rate = 44100;
  info.channels = 2;
  info.position[0] = SPA_AUDIO_CHANNEL_FL;
  info.position[1] = SPA_AUDIO_CHANNEL_FR;
  const std::vector<uint8_t> format =
      Bytes(spa_format_audio_raw_build(&b, SPA_PARAM_Format, &info));
  std::optional<AudioOffer> offer = NativeAudioOffer({format});
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->rate, 44100u);
  EXPECT_EQ(offer->channels, 2u);
  EXPECT_EQ(offer->positions, (std::vector<uint32_t>{SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR}));

  // What a sound card offers: rates as a range around its default, six channels, no positions.
  int32_t rate = 48000, lowest = 8000, highest = 192000;
  // The same builder goes on writing behind the first pod in storage. The rate is a range with
  // default 48000, and that default is what the reader should return, not 8000 or 192000.
  const std::vector<uint8_t> card = Bytes(static_cast<spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
      SPA_POD_Id(SPA_MEDIA_TYPE_audio), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
      SPA_FORMAT_AUDIO_format, SPA_POD_Id(SPA_AUDIO_FORMAT_S16), SPA_FORMAT_AUDIO_rate,
      SPA_POD_CHOICE_RANGE_Int(rate, lowest, highest), SPA_FORMAT_AUDIO_channels, SPA_POD_Int(6))));
  offer = NativeAudioOffer({card});
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->rate, 48000u);
  EXPECT_EQ(offer->channels, 6u);
  EXPECT_TRUE(offer->positions.empty());

  // Our offer asks for exactly that, as planar float.
  const spa_pod* ours =
      BuildAudioEnumFormat(&b, AudioOffer{44100, 2, {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR}});
  spa_audio_info_raw parsed{};
  ASSERT_GE(spa_format_audio_raw_parse(ours, &parsed), 0);
  EXPECT_EQ(parsed.format, SPA_AUDIO_FORMAT_F32P);
  EXPECT_EQ(parsed.rate, 44100u);
  EXPECT_EQ(parsed.channels, 2u);
  EXPECT_EQ(parsed.position[1], uint32_t{SPA_AUDIO_CHANNEL_FR});
  // Without knowing the node's format it asks for planar float only.
  ours = BuildAudioEnumFormat(&b, std::nullopt);
  // Cleared so that the zeros expected below cannot be hidden by the 44100 and 2 of the previous
  // parse. A field the format does not mention stays 0.
  parsed = spa_audio_info_raw{};
  ASSERT_GE(spa_format_audio_raw_parse(ours, &parsed), 0);
  EXPECT_EQ(parsed.rate, 0u);
  EXPECT_EQ(parsed.channels, 0u);
}

TEST(StreamFormats, MalformedParametersAreSkipped) {
  std::vector<uint8_t> good =
      VideoParam(SPA_MEDIA_SUBTYPE_raw, SPA_VIDEO_FORMAT_I420, {{320, 240}}, {{30, 1}});
  // The pod's header still states the full size, so it now claims 8 bytes more than the vector
  // holds.
  std::vector<uint8_t> truncated(good.begin(), good.end() - 8);
  // Three bytes cannot even hold the 8-byte pod header.
  std::vector<uint8_t> tiny = {1, 2, 3};
  // A size choice whose body is too short to hold its own header.
  std::vector<uint8_t> shortChoice = good;
  // The property found points into the copy's own bytes, so the edit below changes this vector and
  // leaves good intact.
  const spa_pod_prop* size = spa_pod_find_prop(reinterpret_cast<spa_pod*>(shortChoice.data()),
                                               nullptr, SPA_FORMAT_VIDEO_size);
  ASSERT_NE(size, nullptr);
  // A choice body starts with 16 bytes of its own: kind, flags and the header of its values.
  const_cast<spa_pod*>(&size->value)->size = 4;
  // A size choice whose values claim to be of another type.
  std::vector<uint8_t> wrongType = good;
  size = spa_pod_find_prop(reinterpret_cast<spa_pod*>(wrongType.data()), nullptr,
                           SPA_FORMAT_VIDEO_size);
  const_cast<spa_pod*>(SPA_POD_CHOICE_CHILD(&size->value))->type = SPA_TYPE_Int;
  EXPECT_FALSE(BestVideoOffer({truncated, tiny, shortChoice, wrongType, {}}));
  // A bad parameter ahead of a good one must not end the search.
  std::optional<VideoOffer> best = BestVideoOffer({tiny, good});
  ASSERT_TRUE(best);
  EXPECT_EQ(best->width, 320);
  // The intact parameter describes video, so it must not be taken for an audio format.
  EXPECT_FALSE(NativeAudioOffer({good, tiny, truncated}));
}

TEST(StreamFormats, PresetSizesAndRates) {
  const struct {
    const AVCaptureSessionPreset* preset;
    int w, h, outW, outH;
  } sizes[] = {
      {&AVCaptureSessionPresetHigh, 1280, 720, 1280, 720},
      {&AVCaptureSessionPresetMedium, 1280, 720, 640, 360},
      {&AVCaptureSessionPresetLow, 1280, 720, 320, 180},
      {&AVCaptureSessionPresetHigh, 641, 481, 640, 480},
      {&AVCaptureSessionPresetLow, 100, 60, 24, 16},
      {&AVCaptureSessionPresetLow, 10, 6, 10, 6},
      {&AVCaptureSessionPresetMedium, 1, 1, 2, 2},
  };
  for (const auto& c : sizes) {
    int w = 0, h = 0;
    CaptureSize(*c.preset, c.w, c.h, &w, &h);
    EXPECT_EQ(w, c.outW) << *c.preset << " " << c.w;
    EXPECT_EQ(h, c.outH) << *c.preset << " " << c.h;
  }
  // The first fraction is the rate and the second stands in when the first is zero. 30000/1001 is
  // 29.97 and rounds to 30. With neither usable, zero denominators included, the result is 30. It
  // is held between 1 and 240, so 1000 gives 240 and one picture in five seconds gives 1.
  EXPECT_EQ(FramesPerSecond(30000, 1001, 0, 1), 30);
  EXPECT_EQ(FramesPerSecond(0, 1, 60, 1), 60);
  EXPECT_EQ(FramesPerSecond(0, 1, 0, 1), 30);
  EXPECT_EQ(FramesPerSecond(1, 0, 0, 0), 30);
  EXPECT_EQ(FramesPerSecond(1000, 1, 0, 1), 240);
  EXPECT_EQ(FramesPerSecond(1, 5, 0, 1), 1);
}

}  // namespace
}  // namespace avf::pipewire
