// The "capture" command against scripted devices: each warning, what each failure leaves behind,
// what a successful command sets up, and the output file opened without truncation.
#include "camtap/capture_setup.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "camtap/capture.h"
#include "camtap/screen_capture_devices.h"
#include "testing/avfoundation/AVCaptureScriptedDevice.h"
#include "tests/camtap/test_files.h"

namespace {

// The screen flag decides the media kind as well: a screen device offers video and no audio, any
// other device offers audio and no video.
avf::DeviceDescription description(const std::string& id, bool screen) {
  avf::DeviceDescription d;
  d.uniqueID = id;
  d.localizedName = "Scripted " + id;
  d.manufacturer = "Tests";
  d.modelID = "Scripted1,1";
  d.screenCapture = screen;
  d.hasVideo = screen;
  d.hasAudio = !screen;
  return d;
}

// Gives each test a fresh Capture and a scripted backend with one screen, "screen-1", and one
// microphone, "mic-1". Tests drive startCapture through run() and then inspect the public fields
// of the Capture to see how far the set-up got.
class CaptureSetup : public testing::Test {
 protected:
  void SetUp() override {
    backend = std::make_shared<avf::ScriptedBackend>();
    screen = std::make_shared<avf::ScriptedDevice>(description("screen-1", true));
    microphone = std::make_shared<avf::ScriptedDevice>(description("mic-1", false));
    backend->add(screen);
    backend->add(microphone);
    avf::SetBackend(backend);
    enableScreenCaptureDevices();  // as the process does at start
  }
  void TearDown() override {
    // Stop what the test started before the devices go away.
    capture.session = nullptr;
    avf::SetBackend(nullptr);
  }

  // Runs one "capture" command and gives what it wrote on standard output.
  std::string run(const NSJSONObject& command) {
    // Calls startCapture directly, without the text parsing of handleCommandLine. Just what is
    // written before startCapture returns is captured, so an empty result means that the command
    // itself stayed silent.
    testing::internal::CaptureStdout();
    startCapture(&capture, command);
    return testing::internal::GetCapturedStdout();
  }

  // The text is pasted in without JSON escaping, so it must hold no quotes or backslashes. The
  // comparison is byte for byte, including the key order and the newline at the end.
  static std::string warning(const std::string& text) {
    return "{\"type\":\"warning\",\"warning\":\"" + text + "\"}\n";
  }

  // Leaves out "preset", which is optional; tests that need one add it to the returned object.
  NSJSONObject command(const std::string& type, const std::string& filename,
                       const std::string& id) {
    return {{"type", "capture"}, {"capture", type}, {"filename", filename}, {"id", id}};
  }

  camtap_test::TempDir dir;
  std::shared_ptr<avf::ScriptedBackend> backend;
  std::shared_ptr<avf::ScriptedDevice> screen, microphone;
  // Declared last, so it is destroyed first, while the devices and the temporary folder still
  // exist.
  Capture capture;
};

// A required field that is absent, has the wrong JSON type or is null leads to the same warning.
// The four commands share one Capture, so the checks after the loop also show that none of them
// left anything behind.
TEST_F(CaptureSetup, MissingParameters) {
  const std::string file = dir.file("out.h264");
  NSJSONObject noFilename = {{"type", "capture"}, {"capture", "h264"}, {"id", "screen-1"}};
  NSJSONObject numericId = command("h264", file, "screen-1");
  numericId["id"] = 1;
  NSJSONObject noType = command("h264", file, "screen-1");
  noType.erase("capture");
  NSJSONObject nullFilename = command("h264", file, "screen-1");
  nullFilename["filename"] = nullptr;
  for (const NSJSONObject& c : {noFilename, numericId, noType, nullFilename}) {
    EXPECT_EQ(run(c), warning("capture missing parameter")) << c.dump();
  }
  EXPECT_FALSE(capture.device);
  EXPECT_FALSE(capture.session);
  EXPECT_FALSE(camtap_test::exists(file));
  EXPECT_EQ(screen->openCount(), 0);
}

// The device is looked up before the type is judged and before the output file is opened, so a
// wrong id can neither create a file nor be hidden by another mistake in the command.
TEST_F(CaptureSetup, DeviceNotFoundCreatesNoFile) {
  const std::string file = dir.file("out.h264");
  EXPECT_EQ(run(command("h264", file, "screen-2")), warning("capture device not found"));
  // The id is compared exactly.
  EXPECT_EQ(run(command("h264", file, "SCREEN-1")), warning("capture device not found"));
  // A wrong id wins over a wrong type.
  EXPECT_EQ(run(command("gif", file, "nobody")), warning("capture device not found"));
  EXPECT_FALSE(capture.device);
  EXPECT_FALSE(camtap_test::exists(file));
}

// The id matches here, but opening the device fails. The device that had been found must be reset
// again, and no session may be left.
TEST_F(CaptureSetup, InputErrorClearsTheDevice) {
  screen->failOpen("the phone went away");
  std::string out = run(command("h264", dir.file("out.h264"), "screen-1"));
  const std::string prefix = "{\"type\":\"warning\",\"warning\":\"capture error ";
  // With a start position of 0, rfind can match at index 0 and nowhere else, which makes this a
  // starts-with test. The rest of the message is merely searched for the scripted reason, so its
  // exact wording stays free.
  ASSERT_EQ(out.rfind(prefix, 0), 0u) << out;
  EXPECT_NE(out.find("the phone went away"), std::string::npos) << out;
  EXPECT_FALSE(capture.device);
  EXPECT_FALSE(capture.input);
  EXPECT_FALSE(capture.session);
}

// The preset is checked once device, input and session exist, but before the output is made and
// the file opened. "HIGH" fails because preset names are case-sensitive. The session stays
// allocated without running, and the running flag stays false, so this state does not count as an
// active capture.
TEST_F(CaptureSetup, UnknownPresetLeavesAnIdleSession) {
  NSJSONObject c = command("h264", dir.file("out.h264"), "screen-1");
  c["preset"] = "HIGH";
  EXPECT_EQ(run(c), warning("capture unknown preset"));
  EXPECT_EQ(capture.device.get() != nullptr, true);
  EXPECT_TRUE(capture.input);
  ASSERT_TRUE(capture.session);
  EXPECT_FALSE(capture.session->isRunning());
  EXPECT_FALSE(capture.output);
  EXPECT_FALSE(capture.running);
  EXPECT_FALSE(camtap_test::exists(dir.file("out.h264")));
}

// An unknown type is noticed later than a missing one: "gif" passes the parameter check and gets
// as far as a session, while an absent "capture" field stops before the device is looked up.
TEST_F(CaptureSetup, UnknownTypeAfterTheSessionIsMade) {
  EXPECT_EQ(run(command("gif", dir.file("out.gif"), "screen-1")), warning("unknown capture type"));
  EXPECT_TRUE(capture.device);
  EXPECT_TRUE(capture.input);
  ASSERT_TRUE(capture.session);
  EXPECT_FALSE(capture.session->isRunning());
  EXPECT_FALSE(capture.output);
  EXPECT_FALSE(camtap_test::exists(dir.file("out.gif")));
}

// The output object is created before the file is opened, so a failed open leaves an output
// without a file handle and a session that was not started. The three types run in turn on one
// Capture, which also shows that a failed command does not block the next.
TEST_F(CaptureSetup, OutputFileThatCannotBeOpened) {
  const std::string missing = dir.file("no/such/folder/out");
  for (const char* type : {"h264", "pcm", "jpg"}) {
    EXPECT_EQ(run(command(type, missing, "screen-1")),
              warning("capture output failed to open file"))
        << type;
    ASSERT_TRUE(capture.output) << type;
    EXPECT_FALSE(capture.fileHandle) << type;
    EXPECT_FALSE(capture.session->isRunning()) << type;
    EXPECT_FALSE(capture.running) << type;
  }
  EXPECT_EQ(screen->startCount(), 0);
  // The failed "jpg" came last; the "pcm" before it chose the audio layout already.
  EXPECT_FALSE(capture.isVideo);
}

// The movie file is opened later, on the movie queue: the command itself warns of nothing, and the
// failure, once the recording delegate hears it, ends the process with status 1 saying why. The
// main queue is served until then, so the delegate is still alive when it is told.
using CaptureSetupDeathTest = CaptureSetup;

// The exit status tells the outcomes apart: 1 is the expected end through the recording delegate,
// 2 means that the set-up differed from what was expected, and 3 means that the failure was not
// reported in time.
TEST_F(CaptureSetupDeathTest, MovieIntoAMissingFolderWritesNoWarningAndEndsWithStatus1) {
  // The threadsafe style starts the test program anew for the child process. A plain fork would
  // copy just the calling thread, which is unsafe when dispatch queues have threads of their own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto recordAndServe = [this] {
    std::string out = run(command("mp4", dir.file("no/such/folder/out.mp4"), "screen-1"));
    if (!out.empty() || !capture.running ||
        !std::dynamic_pointer_cast<AVCaptureMovieFileOutput>(capture.output) ||
        capture.fileHandle) {
      // Death tests look at standard error, so the explanation has to go there to appear in the
      // test report. _Exit ends the child at once, without running static destructors or exit
      // handlers.
      std::fprintf(stderr, "unexpected set-up of the movie capture; it wrote: %s\n", out.c_str());
      std::_Exit(2);
    }
    // The delay is in nanoseconds: 20'000'000'000 is 20 seconds. The watchdog must be queued
    // before run() takes over this thread, or a failure that is never reported would hang the
    // child.
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 20'000'000'000), dispatch_get_main_queue(), [] {
      std::fprintf(stderr, "the failed movie was never reported\n");
      std::_Exit(3);
    });
    NSApplication::sharedApplication()->run();
  };
  // Both parts must hold: the exit status is 1 and standard error contains a match for the text.
  EXPECT_EXIT(recordAndServe(), testing::ExitedWithCode(1), "the movie recording failed");
}

TEST_F(CaptureSetup, H264CaptureStartsSilently) {
  NSJSONObject c = command("h264", dir.file("out.h264"), "screen-1");
  c["preset"] = "low";
  EXPECT_EQ(run(c), "");
  EXPECT_TRUE(capture.running);
  EXPECT_TRUE(capture.isVideo);
  ASSERT_TRUE(capture.session);
  EXPECT_TRUE(capture.session->isRunning());
  EXPECT_TRUE(screen->isRunning());
  EXPECT_EQ(screen->lastPreset(), AVCaptureSessionPresetLow);
  auto video = std::dynamic_pointer_cast<AVCaptureVideoDataOutput>(capture.output);
  ASSERT_TRUE(video);
  // Late frames must be kept, because an H.264 frame can depend on earlier ones. Empty settings
  // ask AVFoundation for samples in the device's own format, without conversion.
  EXPECT_FALSE(video->alwaysDiscardsLateVideoFrames());
  EXPECT_TRUE(video->videoSettings().empty());
  // The Capture is its own sample delegate, through a raw pointer and on the main queue. It
  // therefore has to outlive the delivery of samples, which is why TearDown releases the session
  // first.
  EXPECT_EQ(video->sampleBufferDelegate(), &capture);
  EXPECT_EQ(video->sampleBufferCallbackQueue(), dispatch_get_main_queue());
  EXPECT_TRUE(capture.fileHandle);
  EXPECT_TRUE(camtap_test::exists(dir.file("out.h264")));
}

// A preset of the wrong JSON type is treated as absent and gives no warning, unlike an unknown
// string such as "HIGH", which stops the command.
TEST_F(CaptureSetup, PresetThatIsNoStringCountsAsNone) {
  NSJSONObject c = command("pcm", dir.file("out.pcm"), "mic-1");
  c["preset"] = 3;
  EXPECT_EQ(run(c), "");
  EXPECT_TRUE(microphone->isRunning());
  EXPECT_EQ(microphone->lastPreset(), AVCaptureSessionPresetHigh);  // the session's default
  EXPECT_FALSE(capture.isVideo);
  auto audio = std::dynamic_pointer_cast<AVCaptureAudioDataOutput>(capture.output);
  ASSERT_TRUE(audio);
  // The output is asked for 32-bit float samples with each channel in a buffer of its own. The
  // whole dictionary is compared, so an added or missing key fails as well.
  const AVSettings expected = {{AVFormatIDKey, int64_t{0x6C70636D}},
                               {AVLinearPCMIsFloatKey, true},
                               {AVLinearPCMBitDepthKey, int64_t{32}},
                               {AVLinearPCMIsNonInterleaved, true}};
  EXPECT_EQ(audio->audioSettings(), expected);
  EXPECT_EQ(audio->sampleBufferDelegate(), &capture);
}

// The failed "pcm" command leaves isVideo false. The next "h264" command must set it to true
// again, or video samples would be handled under the audio layout.
TEST_F(CaptureSetup, H264AfterAFailedPcmWritesVideoRecords) {
  EXPECT_EQ(run(command("pcm", dir.file("no/folder/x"), "mic-1")),
            warning("capture output failed to open file"));
  EXPECT_FALSE(capture.isVideo);
  EXPECT_EQ(run(command("h264", dir.file("out.h264"), "screen-1")), "");
  EXPECT_TRUE(capture.isVideo);
}

// The second command goes in as a line of text through handleCommandLine, as it would from
// standard input. It is valid in itself, with an existing microphone and a writable path, so the
// running capture is the one reason to refuse it.
TEST_F(CaptureSetup, SecondCaptureWhileOneRunsIsRefused) {
  ASSERT_EQ(run(command("h264", dir.file("a.h264"), "screen-1")), "");
  // Holding shared pointers keeps the first session and file handle alive, so a replacement could
  // not pass the comparison by reusing an old address.
  std::shared_ptr<AVCaptureSession> first = capture.session;
  std::shared_ptr<NSFileHandle> firstFile = capture.fileHandle;
  testing::internal::CaptureStdout();
  handleCommandLine(&capture, command("pcm", dir.file("b.pcm"), "mic-1").dump());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), warning("capture already running"));
  EXPECT_EQ(capture.session, first);
  EXPECT_EQ(capture.fileHandle, firstFile);
  // The refusal must come before the new command changes any state: "pcm" would have set isVideo
  // to false and created b.pcm.
  EXPECT_TRUE(capture.isVideo);
  EXPECT_FALSE(camtap_test::exists(dir.file("b.pcm")));
}

TEST(OpenOutputFile, CreatesAMissingFile) {
  camtap_test::TempDir dir;
  std::shared_ptr<NSFileHandle> file = openOutputFile(dir.file("new"));
  ASSERT_TRUE(file);
  EXPECT_TRUE(camtap_test::exists(dir.file("new")));
  EXPECT_TRUE(camtap_test::readFile(dir.file("new")).empty());
}

// Writing starts at offset 0 without truncation: 3 new bytes over 10 old ones leave 7 old bytes in
// place. The inner scope releases the handle before the file is read back.
TEST(OpenOutputFile, KeepsTheTailOfALongerFile) {
  camtap_test::TempDir dir;
  camtap_test::writeFile(dir.file("old"), std::vector<uint8_t>(10, 0xAA));
  {
    std::shared_ptr<NSFileHandle> file = openOutputFile(dir.file("old"));
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->writeData(std::vector<uint8_t>{1, 2, 3}));
  }
  EXPECT_EQ(camtap_test::readFile(dir.file("old")),
            (std::vector<uint8_t>{1, 2, 3, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}));
}

// A path that exists but is a folder gives a null handle, the same result that startCapture
// reports as a file that failed to open.
TEST(OpenOutputFile, RefusesAFolder) {
  camtap_test::TempDir dir;
  EXPECT_FALSE(openOutputFile(dir.path()));
}

// The rule differs by field: a preset that is not a string is dropped and the request stays valid,
// while a required field that is not a string makes the whole request empty.
TEST(CaptureRequest, ReadsStringsOnly) {
  std::optional<CaptureRequest> r = readCaptureRequest(
      {{"capture", "jpg"}, {"filename", "a.jpg"}, {"id", "x"}, {"preset", "medium"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->capture, "jpg");
  EXPECT_EQ(r->filename, "a.jpg");
  EXPECT_EQ(r->id, "x");
  EXPECT_EQ(r->preset, "medium");
  r = readCaptureRequest({{"capture", "jpg"}, {"filename", "a.jpg"}, {"id", "x"}, {"preset", 1}});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->preset);
  EXPECT_FALSE(readCaptureRequest({{"capture", "jpg"}, {"filename", true}, {"id", "x"}}));
}

// Names are matched exactly, with no trimming and no change of case. The empty string is an
// unknown name, not a request for the default.
TEST(CaptureRequest, PresetTable) {
  EXPECT_EQ(sessionPresetFor("high"), AVCaptureSessionPresetHigh);
  EXPECT_EQ(sessionPresetFor("medium"), AVCaptureSessionPresetMedium);
  EXPECT_EQ(sessionPresetFor("low"), AVCaptureSessionPresetLow);
  for (const char* other : {"High", "", "ultra", "high "}) EXPECT_FALSE(sessionPresetFor(other));
}

}  // namespace
