/*
 * Runs VideoDecoder on real H.264 made by the project's own encoder from a numbered test pattern,
 * and reads the resulting textures back through OpenGL ES. A test initializes the decoder, then
 * pairs GetPicture requests with Decode calls; both complete through callbacks on the shared event
 * loop. Textures the caller holds must be returned with RecyclePicture, because decoding stalls
 * without a free one. The number drawn in each picture proves which frame a texture holds.
 */
#include "hosts/browser/video_decoder.h"

#include <GLES2/gl2.h>
#include <gtest/gtest.h>

#include <functional>

#include <ppapi/c/pp_errors.h>

#include "hosts/browser/egl_context.h"
#include "media/frame_source.h"
#include "media/h264_encoder.h"
#include "media/pattern.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace browser {
namespace {

// The callback fills this through a raw pointer, so it has to outlive the operation it was passed
// to.
struct Outcome {
  bool done = false;
  int32_t result = 0;
};
void Record(void* user, int32_t result) {
  auto* o = static_cast<Outcome*>(user);
  o->done = true;
  o->result = result;
}
PP_CompletionCallback Callback(Outcome* o) { return PP_CompletionCallback{Record, o, 0}; }

// Returns when the condition holds or when the limit, ten seconds by default, runs out. It does
// not say which, so callers check the Outcome; one test passes a short limit because it expects
// nothing to happen.
void RunUntil(EventLoop& loop, const std::function<bool()>& done, int64_t limit_us = 10000000) {
  int64_t end = EventLoop::NowUs() + limit_us;
  std::function<void()> check = [&] {
    if (done() || EventLoop::NowUs() > end) {
      loop.Quit();
      return;
    }
    loop.PostDelayed(1000, check);
  };
  loop.Post(check);
  loop.Run();
}

// Holds a 320 x 240 GL context and eight encoded access units for the tests. The sizes of the
// context, encoder, source and pixel readback must agree.
class VideoDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    EglContextConfig config;
    config.width = 320;
    config.height = 240;
    context_ = EglContext::Create(config, &error);
    ASSERT_TRUE(context_) << error;
    media::EncoderConfig ec;
    ec.width = 320;
    ec.height = 240;
    // Longer than the eight frames encoded, so the units form one run and are to be decoded in
    // order starting from unit 0.
    ec.keyint = 10;
    auto encoder = media::H264Encoder::Create(ec, &error);
    ASSERT_TRUE(encoder) << error;
    auto source = media::MakePatternSource(320, 240);
    media::Frame frame;
    // The texture-wait test reads up to units_[kDefaultPictureCount + 1], so the number of units
    // made here must stay at least two above that constant.
    for (int i = 0; i < 8; ++i) {
      media::AccessUnit au;
      ASSERT_TRUE(source->Next(&frame));
      ASSERT_TRUE(encoder->Encode(frame, &au));
      units_.push_back(au.data);
    }
  }

  // The RGBA pixels of `texture`, read through a framebuffer. Row 0 of a texture is the first
  // row uploaded, the top of the picture.
  std::vector<uint8_t> PixelsOf(uint32_t texture) {
    // OpenGL ES 2 cannot read a texture directly, so it is attached to a temporary framebuffer and
    // read from there.
    GLuint fbo = 0;
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    std::vector<uint8_t> pixels(320 * 240 * 4);
    glReadPixels(0, 0, 320, 240, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    // Binding 0 again puts the default framebuffer back, so later GL work does not depend on the
    // temporary one.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &fbo);
    return pixels;
  }
  // The frame number the pattern in `texture` shows.
  int64_t FrameNumberIn(uint32_t texture) {
    return media::ReadFrameNumberFromRGBA(PixelsOf(texture).data(), 320, 240, 320 * 4);
  }

  // Initializes for software decoding; returns the completion's result.
  int32_t Initialize(VideoDecoder& decoder) {
    Outcome init;
    decoder.Initialize(context_, PP_VIDEOPROFILE_H264MAIN, PP_HARDWAREACCELERATION_NONE, 0,
                       Callback(&init));
    RunUntil(loop_, [&] { return init.done; });
    // A completion that never came is reported as PP_ERROR_TIMEDOUT instead of the untouched
    // result 0, which would look like PP_OK.
    return init.done ? init.result : PP_ERROR_TIMEDOUT;
  }

  // Decoders take references to the loop and the stats. As fixture members these outlive the
  // decoders local to a test body.
  EventLoop loop_;
  FrameStats stats_;
  std::shared_ptr<EglContext> context_;
  std::vector<std::vector<uint8_t>> units_;
};

TEST_F(VideoDecoderTest, HardwareOnlyIsNotSupportedAndOtherProfilesAreRefused) {
  // Hardware-only and the unlisted profile 11 are unsupported, while acceleration 7 is a bad
  // argument. Asking for hardware with fallback succeeds, since software can serve it.
  struct Case {
    int32_t profile;
    int32_t acceleration;
    int32_t expected;
  } cases[] = {
      {PP_VIDEOPROFILE_H264MAIN, PP_HARDWAREACCELERATION_ONLY, PP_ERROR_NOTSUPPORTED},
      {11, PP_HARDWAREACCELERATION_NONE, PP_ERROR_NOTSUPPORTED},
      {PP_VIDEOPROFILE_H264MAIN, 7, PP_ERROR_BADARGUMENT},
      {PP_VIDEOPROFILE_H264MAIN, PP_HARDWAREACCELERATION_WITHFALLBACK, PP_OK},
      {PP_VIDEOPROFILE_H264HIGH, PP_HARDWAREACCELERATION_NONE, PP_OK},
  };
  for (const Case& c : cases) {
    VideoDecoder decoder(1, loop_, stats_, nullptr, 1);
    Outcome init;
    // Refusals also arrive through the callback: the call itself returns pending for every row,
    // including those that end in an error.
    ASSERT_EQ(decoder.Initialize(context_, c.profile, c.acceleration, 0, Callback(&init)),
              PP_OK_COMPLETIONPENDING);
    EXPECT_FALSE(init.done);
    RunUntil(loop_, [&] { return init.done; });
    EXPECT_EQ(init.result, c.expected);
  }
}

TEST_F(VideoDecoderTest, PicturesAreTexturesOfTheDecodedFramesWithTheirColours) {
  // The same access units decoded and converted to RGBA apart from the host's decoder.
  std::string error;
  auto reference_decoder = H264Decoder::Create(1, &error);
  ASSERT_TRUE(reference_decoder) << error;
  PictureConverter converter(PixelOrder::kRgba);
  std::vector<std::vector<uint8_t>> reference;
  for (uint32_t i = 0; i < 3; ++i) {
    // The units go in order through one decoder, because later frames may refer to earlier ones.
    reference_decoder->Decode(units_[i].data(), units_[i].size(), [&](const AVFrame& frame) {
      Picture picture;
      ASSERT_TRUE(converter.Convert(frame, &picture));
      reference.push_back(picture.pixels);
    });
  }
  // One picture per unit, with none held back, lets reference[i] be matched to unit i below.
  ASSERT_EQ(reference.size(), 3u);

  VideoDecoder decoder(1, loop_, stats_, nullptr, 1);
  ASSERT_EQ(Initialize(decoder), PP_OK);
  for (uint32_t i = 0; i < 3; ++i) {
    PP_VideoPicture picture{};
    // The extra Outcome is handed to calls that must be refused, and it has to remain untouched.
    Outcome got, decoded, extra;
    // The request goes in before the data and stays pending; the decoder fills the picture struct
    // through this pointer, so it must live until the callback.
    ASSERT_EQ(decoder.GetPicture(&picture, Callback(&got)), PP_OK_COMPLETIONPENDING);
    EXPECT_EQ(decoder.GetPicture(&picture, Callback(&extra)), PP_ERROR_INPROGRESS);
    ASSERT_EQ(decoder.Decode(100 + i, static_cast<uint32_t>(units_[i].size()), units_[i].data(),
                             Callback(&decoded)),
              PP_OK_COMPLETIONPENDING);
    // A second Decode is refused while the first is pending, whatever its arguments.
    EXPECT_EQ(decoder.Decode(0, 1, units_[i].data(), Callback(&extra)), PP_ERROR_INPROGRESS);
    RunUntil(loop_, [&] { return got.done && decoded.done; });
    ASSERT_EQ(decoded.result, PP_OK);
    ASSERT_EQ(got.result, PP_OK);
    EXPECT_FALSE(extra.done);
    // The ids start at 100, so they differ from the frame numbers and show that the caller's id is
    // carried through to the picture.
    EXPECT_EQ(picture.decode_id, 100 + i);
    EXPECT_EQ(picture.texture_target, static_cast<uint32_t>(GL_TEXTURE_2D));
    EXPECT_EQ(picture.texture_size.width, 320);
    EXPECT_EQ(picture.texture_size.height, 240);
    EXPECT_EQ(picture.visible_rect.size.width, 320);
    EXPECT_EQ(FrameNumberIn(picture.texture_id), static_cast<int64_t>(i));
    // The frame number proves the right picture arrived; comparing every byte also catches wrong
    // colours or a flipped image.
    EXPECT_TRUE(PixelsOf(picture.texture_id) == reference[i]) << "picture " << i << "'s colours";
    // Gives the texture back so that the next pictures have one to go into.
    decoder.RecyclePicture(picture);
  }
}

TEST_F(VideoDecoderTest, DecodingWaitsForATextureWhenThePluginHoldsThemAll) {
  VideoDecoder decoder(1, loop_, stats_, nullptr, 1);
  ASSERT_EQ(Initialize(decoder), PP_OK);
  std::vector<PP_VideoPicture> held;
  // Takes one picture for each texture the decoder has and recycles none, which uses up the pool.
  for (uint32_t i = 0; i < VideoDecoder::kDefaultPictureCount; ++i) {
    PP_VideoPicture picture{};
    Outcome got, decoded;
    decoder.GetPicture(&picture, Callback(&got));
    decoder.Decode(i, static_cast<uint32_t>(units_[i].size()), units_[i].data(),
                   Callback(&decoded));
    RunUntil(loop_, [&] { return got.done && decoded.done; });
    ASSERT_EQ(got.result, PP_OK);
    held.push_back(picture);
  }
  // The next access unit is taken (its bytes are copied), but its picture has no texture to go
  // into, so the one after it waits.
  uint32_t n = VideoDecoder::kDefaultPictureCount;
  Outcome taken, decoded;
  decoder.Decode(n, static_cast<uint32_t>(units_[n].size()), units_[n].data(), Callback(&taken));
  RunUntil(loop_, [&] { return taken.done; });
  EXPECT_EQ(taken.result, PP_OK);
  decoder.Decode(n + 1, static_cast<uint32_t>(units_[n + 1].size()), units_[n + 1].data(),
                 Callback(&decoded));
  // This wait is meant to run out: 300 ms pass with no completion. The Outcome stays registered
  // with the decoder and is filled in later, after a texture is returned.
  RunUntil(
      loop_, [&] { return decoded.done; }, 300000);
  EXPECT_FALSE(decoded.done) << "a picture waits for a texture, so no more input is taken";
  // One returned texture frees the whole chain: the waiting picture is uploaded into it, and then
  // the pending Decode can complete.
  decoder.RecyclePicture(held.front());
  RunUntil(loop_, [&] { return decoded.done; });
  EXPECT_EQ(decoded.result, PP_OK);
  PP_VideoPicture picture{};
  Outcome got;
  decoder.GetPicture(&picture, Callback(&got));
  RunUntil(loop_, [&] { return got.done; });
  EXPECT_EQ(picture.decode_id, n);
  // The picture lands in the very texture just recycled, and its number shows that the old
  // contents were overwritten.
  EXPECT_EQ(picture.texture_id, held.front().texture_id);
  EXPECT_EQ(FrameNumberIn(picture.texture_id), static_cast<int64_t>(n));
}

TEST_F(VideoDecoderTest, AGlErrorThePluginLeftNeitherFailsTheUploadNorGetsLost) {
  VideoDecoder decoder(1, loop_, stats_, nullptr, 1);
  ASSERT_EQ(Initialize(decoder), PP_OK);
  // The plug-in's own mistake, not yet read back with GetError.
  glBindBuffer(0x1234, 0);
  PP_VideoPicture picture{};
  Outcome got, decoded;
  decoder.GetPicture(&picture, Callback(&got));
  decoder.Decode(0, static_cast<uint32_t>(units_[0].size()), units_[0].data(), Callback(&decoded));
  RunUntil(loop_, [&] { return got.done && decoded.done; });
  EXPECT_EQ(decoded.result, PP_OK);
  ASSERT_EQ(got.result, PP_OK) << "the upload took the plug-in's error for its own";
  EXPECT_EQ(FrameNumberIn(picture.texture_id), 0);
  // GL keeps an error flag until it is read, so the upload must set the plug-in's error aside to
  // judge its own calls. That error is then handed out once, and the next query finds nothing.
  EXPECT_EQ(context_->NextPluginError(), static_cast<uint32_t>(GL_INVALID_ENUM));
  EXPECT_EQ(context_->NextPluginError(), static_cast<uint32_t>(GL_NO_ERROR));
}

TEST_F(VideoDecoderTest, ShutdownAbortsTheWaitingPictureRequest) {
  auto decoder = std::make_unique<VideoDecoder>(1, loop_, stats_, nullptr, 1);
  Outcome init, got;
  decoder->Initialize(context_, PP_VIDEOPROFILE_H264MAIN, PP_HARDWAREACCELERATION_NONE, 0,
                      Callback(&init));
  RunUntil(loop_, [&] { return init.done; });
  PP_VideoPicture picture{};
  // No data is ever decoded here, so this request can only wait until Shutdown ends it.
  decoder->GetPicture(&picture, Callback(&got));
  decoder->Shutdown();
  // Shutdown does not call back directly; the abort is delivered by the loop.
  EXPECT_FALSE(got.done);
  RunUntil(loop_, [&] { return got.done; });
  EXPECT_EQ(got.result, PP_ERROR_ABORTED);
  // After Shutdown a new request fails through the return value at once instead of being queued.
  EXPECT_EQ(decoder->GetPicture(&picture, Callback(&got)), PP_ERROR_FAILED);
}

}  // namespace
}  // namespace browser
