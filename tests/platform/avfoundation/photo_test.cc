// The photo output: a JPEG of the newest picture after the request, decoded from the last sync
// sample on, and the errors when no picture can be had.
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "media/pattern.h"
#include "tests/platform/avfoundation/test_support.h"

namespace {

// Requests photos from a session fed with scripted H.264 pictures and checks the JPEG, or the
// error, that the delegate receives. PhotoRig joins device, session, output and settings; a test
// starts the session, makes a request, delivers pictures and waits for PhotoRecorder to be called.
// The recorder is filled from another thread, so tests lock its waiter's mutex before reading it.
// Pictures carry their index in their brightness, and DecodeJpegLuma recovers it to show which one
// became the photo.
class PhotoRecorder : public AVCapturePhotoCaptureDelegate {
 public:
  // The photo object is used without a null check, so it must be given on failure too, just
  // without data. The error may be null, in which case text and code keep their initial values.
  void captureOutputDidFinishProcessingPhoto(AVCapturePhotoOutput* output, AVCapturePhoto* photo,
                                             const NSError* error) override {
    const auto thread = std::this_thread::get_id();
    waiter.update([&] {
      ++calls;
      this->output = output;
      data = photo->fileDataRepresentation();
      timestamp = photo->timestamp();
      if (error) errorText = error->description();
      if (error) errorCode = error->code();
      callbackThread = thread;
    });
  }
  bool waitForCall() {
    return waiter.waitFor([&] { return calls > 0; });
  }

  avftest::Waiter waiter;
  // Counted, not just flagged, so a second answer to the same request can be noticed.
  int calls = 0;
  AVCapturePhotoOutput* output = nullptr;
  // Empty when the photo has no file data, which is how failures are told from successes.
  std::optional<std::vector<uint8_t>> data;
  CMTime timestamp = kCMTimeInvalid;
  std::string errorText;
  int64_t errorCode = 0;
  std::thread::id callbackThread;
};

// The luma plane of a JPEG file (libjpeg-turbo decoding straight to grey).
std::vector<uint8_t> DecodeJpegLuma(const std::vector<uint8_t>& jpeg, int* width, int* height) {
  jpeg_decompress_struct info;
  jpeg_error_mgr errors;
  // The standard handler ends the process on a fatal decoding error, so broken data would stop the
  // whole test program instead of failing one check.
  info.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&info);
  // libjpeg reads straight from the caller's vector, which must stay unchanged until decoding is
  // finished.
  jpeg_mem_src(&info, jpeg.data(), jpeg.size());
  jpeg_read_header(&info, TRUE);
  // Must stand between reading the header, which sets a default colour space, and starting the
  // decompression, which fixes it. Grey output gives one byte per pixel.
  info.out_color_space = JCS_GRAYSCALE;
  jpeg_start_decompress(&info);
  *width = static_cast<int>(info.output_width);
  *height = static_cast<int>(info.output_height);
  // The output size is known only once decompression has started. A 320 by 240 photo needs 76800
  // bytes.
  std::vector<uint8_t> luma(static_cast<size_t>(*width) * *height);
  // jpeg_read_scanlines advances output_scanline itself, which ends the loop. Row 2 of a 320 wide
  // picture is written at offset 640.
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = luma.data() + static_cast<size_t>(info.output_scanline) * *width;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return luma;
}

// The backend comes first among the members, so it outlives the device, session and output built
// on it.
struct PhotoRig {
  PhotoRig() : device(std::make_shared<avf::ScriptedDevice>(avftest::VideoDevice("cam"))) {
    (*backend).add(device);
    session = AVCaptureSession::create();
    session->addInput(
        AVCaptureDeviceInput::initWithDevice(std::make_shared<AVCaptureDevice>(device), nullptr));
    output = AVCapturePhotoOutput::create();
    session->addOutput(output);
    settings =
        AVCapturePhotoSettings::photoSettingsWithFormat({{AVVideoCodecKey, AVVideoCodecTypeJPEG}});
  }
  avftest::ScopedScriptedBackend backend;
  std::shared_ptr<avf::ScriptedDevice> device;
  std::shared_ptr<AVCaptureSession> session;
  std::shared_ptr<AVCapturePhotoOutput> output;
  std::shared_ptr<AVCapturePhotoSettings> settings;
};

TEST(PhotoSettings, OnlyJpegIsOffered) {
  auto jpeg =
      AVCapturePhotoSettings::photoSettingsWithFormat({{AVVideoCodecKey, AVVideoCodecTypeJPEG}});
  ASSERT_NE(jpeg, nullptr);
  EXPECT_EQ(jpeg->format().size(), 1u);
  auto other =
      AVCapturePhotoSettings::photoSettingsWithFormat({{AVVideoCodecKey, AVVideoCodecTypeJPEG}});
  ASSERT_NE(other, nullptr);
  // Equal formats still give separate settings with their own IDs.
  EXPECT_NE(jpeg->uniqueID(), other->uniqueID());
  // A missing codec, another codec, and a value of the wrong type under the right key all give
  // null instead of settings.
  EXPECT_EQ(AVCapturePhotoSettings::photoSettingsWithFormat({}), nullptr);
  EXPECT_EQ(
      AVCapturePhotoSettings::photoSettingsWithFormat({{AVVideoCodecKey, std::string("hvc1")}}),
      nullptr);
  EXPECT_EQ(AVCapturePhotoSettings::photoSettingsWithFormat({{AVVideoCodecKey, int64_t{1}}}),
            nullptr);
}

TEST(PhotoOutput, PhotoIsTheNewestPictureAfterTheRequest) {
  PhotoRig rig;
  // With a sync picture every 30, only picture 0 is one, so picture 7 can be decoded only if the
  // output kept 0 to 6 from before the request.
  const std::vector<avftest::ClipPicture> clip = avftest::EncodeClip(320, 240, 12, 30);
  ASSERT_EQ(clip.size(), 12u);
  rig.session->startRunning();
  // Pictures before the request are only the run-up the decoder needs.
  for (int i = 0; i < 7; ++i) rig.device->deliver(avftest::SampleOf(clip[i]).sample());
  PhotoRecorder recorder;
  rig.output->capturePhotoWithSettings(rig.settings, &recorder);
  rig.device->deliver(avftest::SampleOf(clip[7]).sample());
  // Waiting here before picture 8 is delivered makes 7 the one possible answer.
  ASSERT_TRUE(recorder.waitForCall());
  // Later pictures change nothing: the request was answered once.
  rig.device->deliver(avftest::SampleOf(clip[8]).sample());

  std::lock_guard<std::mutex> lock(recorder.waiter.mutex());
  EXPECT_EQ(recorder.calls, 1);
  EXPECT_EQ(recorder.output, rig.output.get());
  EXPECT_EQ(recorder.errorText, "");
  EXPECT_NE(recorder.callbackThread, std::this_thread::get_id());
  ASSERT_TRUE(recorder.data.has_value());
  const std::vector<uint8_t>& jpeg = *recorder.data;
  // Makes sure that the four index accesses below are inside the data.
  ASSERT_GT(jpeg.size(), 4u);
  // A JPEG file starts with the bytes FF D8 and ends with FF D9, so these checks show the file is
  // not cut off at either end.
  EXPECT_EQ(jpeg[0], 0xFF);
  EXPECT_EQ(jpeg[1], 0xD8);
  EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF);
  EXPECT_EQ(jpeg[jpeg.size() - 1], 0xD9);
  // The photo has its picture's own time, 7/30 of a second, not that of the request or of the sync
  // picture.
  EXPECT_EQ(CMTimeCompare(recorder.timestamp, CMTimeMake(7, 30)), 0);
  int width = 0, height = 0;
  std::vector<uint8_t> luma = DecodeJpegLuma(jpeg, &width, &height);
  EXPECT_EQ(width, 320);
  EXPECT_EQ(height, 240);
  // The number read back proves the whole run-up was decoded: stopping at the sync picture would
  // give 0.
  EXPECT_EQ(media::ReadFrameNumberFromLuma(luma.data(), width, height, width), 7);
}

TEST(PhotoOutput, JpegIsAcceptedByFFprobe) {
  PhotoRig rig;
  const std::vector<avftest::ClipPicture> clip = avftest::EncodeClip(320, 240, 2, 30);
  ASSERT_EQ(clip.size(), 2u);
  rig.session->startRunning();
  PhotoRecorder recorder;
  rig.output->capturePhotoWithSettings(rig.settings, &recorder);
  // A single sync picture is enough for a photo, with no earlier pictures to build on.
  rig.device->deliver(avftest::SampleOf(clip[0]).sample());
  ASSERT_TRUE(recorder.waitForCall());
  std::lock_guard<std::mutex> lock(recorder.waiter.mutex());
  ASSERT_TRUE(recorder.data.has_value());
  const std::string dir = avftest::TemporaryDirectory();
  const std::string path = dir + "/photo.jpg";
  // The temporary stream is closed at the end of the statement, so ffprobe finds the complete
  // file.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(recorder.data->data()),
             static_cast<std::streamsize>(recorder.data->size()));
  int status = 0;
  const std::string probe = avftest::RunCommand(
      "ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 " + path, &status);
  EXPECT_EQ(status, 0);
  // ffprobe names the codec of a still JPEG "mjpeg".
  EXPECT_EQ(probe, "mjpeg,320,240\n");
  // The file goes first, since rmdir removes only empty directories.
  unlink(path.c_str());
  rmdir(dir.c_str());
}

TEST(PhotoOutput, FailuresComeAsErrorsWithoutData) {
  struct Case {
    std::string name;
    // Tells whether the session is started before the request.
    bool run;
    // What the device delivers after the request.
    std::function<std::vector<avf::CFHolder>(const std::vector<avftest::ClipPicture>&)> samples;
    int64_t code;
  } cases[] = {
      {"session not running", false,
       [](const std::vector<avftest::ClipPicture>&) { return std::vector<avf::CFHolder>{}; },
       AVErrorSessionNotRunning},
      {"format without parameter sets", true,
       [](const std::vector<avftest::ClipPicture>& clip) {
         avf::CFHolder bare = avf::MakeH264FormatWithoutParameterSets(320, 240);
         return std::vector<avf::CFHolder>{avf::MakeVideoSample(
             bare.format(), clip[0].data, CMTimeMake(0, 30), CMTimeMake(1, 30), std::nullopt)};
       },
       AVErrorDecodeFailed},
      {"data that is no H.264", true,
       [](const std::vector<avftest::ClipPicture>& clip) {
         std::vector<uint8_t> junk = {0, 0, 0, 3, 0xff, 0xee, 0xdd, 0, 0, 0, 200, 1};
         // The format is a good one taken from the clip, so only the data can cause the failure.
         return std::vector<avf::CFHolder>{avf::MakeVideoSample(
             clip[0].format.format(), junk, CMTimeMake(0, 30), CMTimeMake(1, 30), std::nullopt)};
       },
       AVErrorDecodeFailed},
      {"sample without data", true,
       [](const std::vector<avftest::ClipPicture>& clip) {
         // Format and time are in order here; only the data is missing.
         return std::vector<avf::CFHolder>{
             avf::MakeSampleWithoutData(clip[0].format.format(), CMTimeMake(0, 30))};
       },
       AVErrorDecodeFailed},
  };
  const std::vector<avftest::ClipPicture> clip = avftest::EncodeClip(320, 240, 1, 30);
  ASSERT_EQ(clip.size(), 1u);
  for (const Case& c : cases) {
    PhotoRig rig;
    if (c.run) rig.session->startRunning();
    PhotoRecorder recorder;
    rig.output->capturePhotoWithSettings(rig.settings, &recorder);
    for (const avf::CFHolder& sample : c.samples(clip)) {
      // An empty holder would mean that building the sample failed, not that the photo output did.
      ASSERT_TRUE(sample) << c.name;
      rig.device->deliver(sample.sample());
    }
    ASSERT_TRUE(recorder.waitForCall()) << c.name;
    std::lock_guard<std::mutex> lock(recorder.waiter.mutex());
    EXPECT_EQ(recorder.calls, 1) << c.name;
    EXPECT_FALSE(recorder.data.has_value()) << c.name;
    EXPECT_EQ(recorder.errorCode, c.code) << c.name;
    // Looks only at the beginning of the text, since the message after the code differs between
    // the cases.
    EXPECT_EQ(recorder.errorText.rfind("Error Domain=AVFoundationErrorDomain Code=", 0), 0u)
        << c.name;
  }
}

TEST(PhotoOutput, StoppingTheSessionAnswersAWaitingRequest) {
  PhotoRig rig;
  rig.session->startRunning();
  PhotoRecorder recorder;
  rig.output->capturePhotoWithSettings(rig.settings, &recorder);
  // No picture was delivered, so the request is still open at this point. Stopping has to answer
  // it, with the same code as a request to a session that never ran.
  rig.session->stopRunning();
  ASSERT_TRUE(recorder.waitForCall());
  std::lock_guard<std::mutex> lock(recorder.waiter.mutex());
  EXPECT_EQ(recorder.errorCode, AVErrorSessionNotRunning);
  EXPECT_FALSE(recorder.data.has_value());
}

TEST(PhotoOutput, ARequestWithoutPicturesFailsAfterTheWait) {
  PhotoRig rig;
  rig.session->startRunning();
  PhotoRecorder recorder;
  rig.output->capturePhotoWithSettings(rig.settings, &recorder);
  // Non-sync pictures alone never make a photo.
  const std::vector<avftest::ClipPicture> clip = avftest::EncodeClip(320, 240, 3, 30);
  ASSERT_EQ(clip.size(), 3u);
  // Pictures 1 and 2 need picture 0, which is never delivered, so they neither give a photo nor
  // end the wait; the answer comes when the output gives up.
  for (int i = 1; i < 3; ++i) rig.device->deliver(avftest::SampleOf(clip[i]).sample());
  ASSERT_TRUE(recorder.waitForCall());
  std::lock_guard<std::mutex> lock(recorder.waiter.mutex());
  EXPECT_EQ(recorder.errorCode, AVErrorNoDataCaptured);
  EXPECT_EQ(recorder.errorText,
            "Error Domain=AVFoundationErrorDomain Code=-11805 \"No video picture arrived for the "
            "photo\"");
}

}  // namespace

namespace {

TEST(PhotoOutput, ADeviceThatFailsAnswersAWaitingRequestWithItsError) {
  PhotoRig rig;
  rig.session->startRunning();
  PhotoRecorder recorder;
  rig.output->capturePhotoWithSettings(rig.settings, &recorder);
  // Keeps the session's message about the failed device out of the test's output.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(rig.device->fail(std::make_shared<NSError>(
      AVFoundationErrorDomain, AVErrorDeviceWasDisconnected, "The camera was unplugged")));
  ASSERT_TRUE(recorder.waitForCall());
  // The capture ends only after the device has stopped, so that a message written on the way is
  // still caught.
  rig.device->waitUntilRunning(false);
  testing::internal::GetCapturedStderr();
  std::lock_guard<std::mutex> lock(recorder.waiter.mutex());
  // The device's own code reaches the delegate, not the general one for a session that is not
  // running, although the failure ends the session too.
  EXPECT_EQ(recorder.errorCode, AVErrorDeviceWasDisconnected);
  EXPECT_EQ(recorder.errorText,
            "Error Domain=AVFoundationErrorDomain Code=-11808 \"The camera was unplugged\"");
  EXPECT_FALSE(recorder.data.has_value());
}

}  // namespace
