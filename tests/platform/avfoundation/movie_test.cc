// The movie file output: MP4 files checked by ffprobe/ffmpeg and by reading the pictures' frame
// numbers back, fragments, and every way a recording can fail.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "media/frame_source.h"
#include "media/pattern.h"
#include "tests/platform/avfoundation/test_support.h"

namespace {

// Records scripted H.264 pictures through a capture session into movie files, then judges the
// files with ffprobe, ffmpeg and the project's own reader. MovieRig joins device, session and
// output, and Record runs one take: start the session, ask for the recording, wait for the start
// call, deliver pictures, stop, wait for the finish call. The recorder gathers the delegate's
// calls, which can come from another thread, so tests lock its waiter's mutex before reading its
// fields. It is handed over as a plain pointer and has to live until the finish call, and the file
// is read only after that.
class RecordingRecorder : public AVCaptureFileOutputRecordingDelegate {
 public:
  // All changes go through the waiter, so a thread blocked in waitForStart or waitForFinish sees
  // them under the same lock.
  void captureOutputDidStartRecordingToOutputFileAtURL(
      AVCaptureFileOutput* output, const NSURL& url,
      const std::vector<AVCaptureConnection*>& connections) override {
    waiter.update([&] {
      events.push_back("start " + url.path());
      this->output = output;
      connectionCount = connections.size();
    });
  }
  // Flattens the error into plain values, so tests never touch the error object after the call. A
  // null error becomes code 0 and empty text.
  void captureOutputDidFinishRecordingToOutputFileAtURL(AVCaptureFileOutput* output,
                                                        const NSURL& url,
                                                        const std::vector<AVCaptureConnection*>&,
                                                        const NSError* error) override {
    // Compares the calling thread with the one that constructed the recorder.
    const bool elsewhere = std::this_thread::get_id() != testThread;
    waiter.update([&] {
      events.push_back("finish " + url.path());
      errorCode = error ? error->code() : 0;
      errorText = error ? error->description() : "";
      // True only if there is an error, it carries the key, and the key's value is true. The count
      // check comes first because at() throws on a missing key.
      finishedWhole = error && error->userInfo().count(AVErrorRecordingSuccessfullyFinishedKey) &&
                      error->userInfo().at(AVErrorRecordingSuccessfullyFinishedKey);
      finishedElsewhere = elsewhere;
      this->output = output;
    });
  }
  // Searches all events, since a recording that cannot start has a finish and no start before it.
  // rfind with position 0 matches only at the beginning, so "start /x/finish.mp4" does not count.
  bool waitForFinish() {
    return waiter.waitFor([&] {
      for (const auto& e : events) {
        if (e.rfind("finish", 0) == 0) return true;
      }
      return false;
    });
  }
  // Any event ends this wait, including the finish of a recording that failed at once; a caller
  // that needs a real start must check the events.
  bool waitForStart() {
    return waiter.waitFor([&] { return !events.empty(); });
  }

  avftest::Waiter waiter;
  // One entry for each call, "start " or "finish " followed by the path, in order of arrival.
  std::vector<std::string> events;
  AVCaptureFileOutput* output = nullptr;
  size_t connectionCount = 0;
  int64_t errorCode = 0;
  std::string errorText;
  bool finishedWhole = false;  // the error says the movie was finished whole all the same
  bool finishedElsewhere = false;
  // Set at construction, so the recorder must be created on the test's own thread.
  std::thread::id testThread = std::this_thread::get_id();
};

// One scripted camera feeding one movie output, with a temporary directory for the files. The
// backend is declared first, so it is installed before the other members are built and goes away
// after they are destroyed.
struct MovieRig {
  MovieRig() : device(std::make_shared<avf::ScriptedDevice>(avftest::VideoDevice("cam"))) {
    (*backend).add(device);
    session = AVCaptureSession::create();
    session->addInput(
        AVCaptureDeviceInput::initWithDevice(std::make_shared<AVCaptureDevice>(device), nullptr));
    output = AVCaptureMovieFileOutput::create();
    session->addOutput(output);
    dir = avftest::TemporaryDirectory();
  }
  // Lets go of the session before deleting the directory it recorded into. The status is required
  // by RunCommand but not checked.
  ~MovieRig() {
    session.reset();
    int status = 0;
    avftest::RunCommand("rm -rf " + dir, &status);
  }
  avftest::ScopedScriptedBackend backend;
  std::shared_ptr<avf::ScriptedDevice> device;
  std::shared_ptr<AVCaptureSession> session;
  std::shared_ptr<AVCaptureMovieFileOutput> output;
  std::string dir;
};

// Gives an empty string if the file cannot be opened. Binary mode and stream buffer iterators keep
// every byte, whitespace included.
std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// True for anything at the path, a directory as well as a file.
bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Records `pictures` of `clip` (by index) and returns the finished file's path.
std::string Record(MovieRig& rig, RecordingRecorder& recorder,
                   const std::vector<avftest::ClipPicture>& clip, const std::vector<int>& pictures,
                   const std::string& name = "movie.mp4") {
  const std::string path = rig.dir + "/" + name;
  rig.session->startRunning();
  rig.output->startRecordingToOutputFileURL(NSURL::fileURLWithPath(path), &recorder);
  // The output counts as recording as soon as the request returns, before the delegate's start
  // call is waited for.
  EXPECT_TRUE(rig.output->isRecording());
  // Without a start there is nothing to deliver to; the path is still returned, and the caller's
  // checks on the events or the file report the failure.
  if (!recorder.waitForStart()) return path;
  for (int i : pictures) rig.device->deliver(avftest::SampleOf(clip[i]).sample());
  rig.output->stopRecording();
  // The flag drops at once, while the finish call may still be on its way.
  EXPECT_FALSE(rig.output->isRecording());
  // The file is complete only after this call, so the wait must come before the path is handed to
  // ffprobe.
  recorder.waitForFinish();
  return path;
}

// The end is left out: Range(3, 40) gives 3 to 39, which is 37 indices.
std::vector<int> Range(int from, int to) {
  std::vector<int> r;
  for (int i = from; i < to; ++i) r.push_back(i);
  return r;
}

TEST(MovieFileOutput, RecordsEveryPictureInOrder) {
  MovieRig rig;
  // 45 pictures with a sync picture every 15, so at 0, 15 and 30.
  const auto clip = avftest::EncodeClip(320, 240, 45, 15);
  ASSERT_EQ(clip.size(), 45u);
  // An invalid time turns fragments off, which the search for "moof" further down relies on.
  rig.output->setMovieFragmentInterval(kCMTimeInvalid);
  RecordingRecorder recorder;
  const std::string path = Record(rig, recorder, clip, Range(0, 45));
  {
    std::lock_guard<std::mutex> lock(recorder.waiter.mutex());
    // Comparing the whole list shows that each call came once, and in this order.
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"start " + path, "finish " + path}));
    EXPECT_EQ(recorder.errorCode, 0) << recorder.errorText;
    EXPECT_TRUE(recorder.finishedElsewhere);
    EXPECT_EQ(recorder.output, rig.output.get());
    EXPECT_EQ(recorder.connectionCount, 1u);
  }
  int status = 0;
  // With -count_frames ffprobe decodes the stream and counts, so 45 does not rest on what the
  // file's header claims. The format name is quoted in the output because it contains commas.
  const std::string probe = avftest::RunCommand(
      "ffprobe -v error -count_frames -show_entries "
      "stream=codec_name,width,height,nb_read_frames:format=format_name -of csv=p=0 " +
          path,
      &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(probe, "h264,320,240,45\n\"mov,mp4,m4a,3gp,3g2,mj2\"\n");
  const std::string duration = avftest::RunCommand(
      "ffprobe -v error -show_entries format=duration -of csv=p=0 " + path, &status);
  // 45 pictures at 30 a second last 1.5 seconds.
  EXPECT_EQ(duration, "1.500000\n");
  // Decodes everything and throws the result away. Error messages are merged into the captured
  // output, so an empty string means the decoder had nothing to report.
  EXPECT_EQ(avftest::RunCommand("ffmpeg -v error -i " + path + " -f null - 2>&1", &status), "");
  EXPECT_EQ(status, 0);
  // No fragments were asked for.
  EXPECT_EQ(FileText(path).find("moof"), std::string::npos);

  // The pictures come back in order, each exactly once.
  std::string error;
  auto source = media::MakeFileSource(path, 320, 240, false, &error);
  ASSERT_NE(source, nullptr) << error;
  media::Frame frame;
  std::vector<int64_t> numbers;
  while (source->Next(&frame)) {
    // Each picture carries its own index in its brightness values, so the content itself tells
    // which picture it is. The last argument is the row stride, equal to the width here.
    numbers.push_back(media::ReadFrameNumberFromLuma(frame.y.data(), 320, 240, 320));
  }
  std::vector<int64_t> expected(45);
  for (int i = 0; i < 45; ++i) expected[i] = i;
  // A lost, doubled or swapped picture makes the lists differ, where a bare count could miss a
  // swap.
  EXPECT_EQ(numbers, expected);
}

TEST(MovieFileOutput, StartsAtTheFirstSyncPictureAndFollowsASizeChange) {
  MovieRig rig;
  // Key pictures at 0, 10, 20 and at the turn (25), where width and height swap.
  const auto clip = avftest::EncodeClip(320, 240, 40, 10, {25});
  ASSERT_EQ(clip.size(), 40u);
  RecordingRecorder recorder;
  // Delivery begins between key pictures: 3 to 9 build on picture 0, which the output never
  // received, so they cannot be decoded and must be left out.
  const std::string path = Record(rig, recorder, clip, Range(3, 40), "turned.mov");
  {
    std::lock_guard<std::mutex> lock(recorder.waiter.mutex());
    EXPECT_EQ(recorder.errorCode, 0) << recorder.errorText;
  }
  int status = 0;
  // Pictures 10 to 39: 30 of them; the container keeps the first size.
  EXPECT_EQ(avftest::RunCommand("ffprobe -v error -count_frames -show_entries "
                                "stream=codec_name,width,height,nb_read_frames -of csv=p=0 " +
                                    path,
                                &status),
            "h264,320,240,30\n");
  EXPECT_EQ(avftest::RunCommand("ffmpeg -v error -i " + path + " -f null - 2>&1", &status), "");
  // The decoder sees the turned pictures at their own size.
  const std::string frames = avftest::RunCommand(
      "ffprobe -v error -select_streams v -show_entries frame=width -of default=nw=1 " + path,
      &status);
  // Counts occurrences of a whole line's ending; the newline in the pattern stops "width=320" from
  // matching a longer number.
  auto count = [&](const std::string& line) {
    size_t n = 0;
    for (size_t at = frames.find(line); at != std::string::npos; at = frames.find(line, at + 1)) {
      ++n;
    }
    return n;
  };
  // Pictures 10 to 24 have the first size and 25 to 39 the swapped one, 15 each.
  EXPECT_EQ(count("width=320\n"), 15u);
  EXPECT_EQ(count("width=240\n"), 15u);
  // Whatever the name says, the file is MP4 (here fragmented, the default).
  EXPECT_EQ(FileText(path).substr(4, 4), "ftyp");
  // ffprobe reports a list of related format names, so the check looks for one of them instead of
  // comparing the whole text.
  EXPECT_NE(avftest::RunCommand(
                "ffprobe -v error -show_entries format=format_name -of csv=p=0 " + path, &status)
                .find("mp4"),
            std::string::npos);
}

TEST(MovieFileOutput, FragmentIntervalMakesAFragmentedMovie) {
  MovieRig rig;
  const auto clip = avftest::EncodeClip(320, 240, 30, 10);
  ASSERT_EQ(clip.size(), 30u);
  // The default interval is 10 seconds; a comparison result of 0 means the times are equal.
  EXPECT_EQ(CMTimeCompare(rig.output->movieFragmentInterval(), CMTimeMake(10, 1)), 0);
  // A tenth of a second is well below the clip's one second, so the movie cannot fit into a single
  // interval.
  rig.output->setMovieFragmentInterval(CMTimeMake(1, 10));
  RecordingRecorder recorder;
  const std::string path = Record(rig, recorder, clip, Range(0, 30));
  // "moof" is the type of the MP4 box that opens a fragment, so finding it shows the movie was
  // written in fragments.
  EXPECT_NE(FileText(path).find("moof"), std::string::npos);
  int status = 0;
  EXPECT_EQ(avftest::RunCommand("ffprobe -v error -count_frames -show_entries "
                                "stream=nb_read_frames -of csv=p=0 " +
                                    path,
                                &status),
            "30\n");
}

TEST(MovieFileOutput, FailedRecordingsTellTheDelegate) {
  // Picture 0 is a sync picture and picture 1 depends on it; the cases use each for a different
  // failure.
  const auto clip = avftest::EncodeClip(320, 240, 2, 10);
  ASSERT_EQ(clip.size(), 2u);
  struct Case {
    std::string name;
    std::string file;      // relative to the rig's directory
    std::string existing;  // content of a file already there ("" for none)
    // A function, so that samples are built when the case runs. The one that uses clip captures it
    // by reference, which is why clip is declared before the table.
    std::function<std::vector<avf::CFHolder>()> samples;
    int64_t code;
    // Tells whether the delegate hears of a start before the failure. An existing file or a
    // missing directory is refused beforehand; the other cases fail only after recording began.
    bool started;
    bool fileAfter;
  } cases[] = {
      {"file exists", "old.mp4", "keep me", [] { return std::vector<avf::CFHolder>{}; },
       AVErrorFileAlreadyExists, false, true},
      {"directory missing", "missing/movie.mp4", "", [] { return std::vector<avf::CFHolder>{}; },
       AVErrorUnknown, false, false},
      {"nothing recorded", "empty.mp4", "", [] { return std::vector<avf::CFHolder>{}; },
       AVErrorNoDataCaptured, true, false},
      {"only non-sync pictures", "late.mp4", "",
       [&] { return std::vector<avf::CFHolder>{avftest::SampleOf(clip[1])}; },
       AVErrorNoDataCaptured, true, false},
      {"format without parameter sets", "bare.mp4", "",
       [&] {
         // The recording has started by the time this sample shows that its format cannot describe
         // a track, so both a start and a failed finish are expected.
         avf::CFHolder bare = avf::MakeH264FormatWithoutParameterSets(320, 240);
         return std::vector<avf::CFHolder>{avf::MakeVideoSample(
             bare.format(), clip[0].data, CMTimeMake(0, 30), CMTimeMake(1, 30), std::nullopt)};
       },
       AVErrorUnknown, true, false},
  };
  for (const Case& c : cases) {
    // A fresh rig for each case gives it an empty directory and an output with no earlier
    // recording.
    MovieRig rig;
    const std::string path = rig.dir + "/" + c.file;
    // The temporary stream is closed at the end of the statement, so the content is on disk before
    // the recording is requested.
    if (!c.existing.empty()) std::ofstream(path) << c.existing;
    rig.session->startRunning();
    RecordingRecorder recorder;
    rig.output->startRecordingToOutputFileURL(NSURL::fileURLWithPath(path), &recorder);
    for (const avf::CFHolder& sample : c.samples()) rig.device->deliver(sample.sample());
    // Skipped when no start is expected, because the finish event would satisfy this wait too.
    if (c.started) {
      ASSERT_TRUE(recorder.waitForStart()) << c.name;
    }
    rig.output->stopRecording();
    ASSERT_TRUE(recorder.waitForFinish()) << c.name;
    // A stop after the finish changes nothing.
    rig.output->stopRecording();
    // Declared after the recorder, so the lock is released before the mutex it holds is destroyed.
    std::lock_guard<std::mutex> lock(recorder.waiter.mutex());
    std::vector<std::string> expected;
    if (c.started) expected.push_back("start " + path);
    expected.push_back("finish " + path);
    EXPECT_EQ(recorder.events, expected) << c.name;
    EXPECT_EQ(recorder.errorCode, c.code) << c.name << ": " << recorder.errorText;
    // Unlike the recording ended by a failing device, none of these leaves a usable movie behind.
    EXPECT_FALSE(recorder.finishedWhole) << c.name;
    // A failed recording leaves no file of its own, but a file that was there before must stay.
    EXPECT_EQ(Exists(path), c.fileAfter) << c.name;
    if (!c.existing.empty()) {
      EXPECT_EQ(FileText(path), c.existing) << c.name;
    }
  }
}

TEST(MovieFileOutput, StoppingTheSessionFinishesTheRecording) {
  MovieRig rig;
  const auto clip = avftest::EncodeClip(320, 240, 10, 10);
  ASSERT_EQ(clip.size(), 10u);
  RecordingRecorder recorder;
  const std::string path = rig.dir + "/stopped.mp4";
  rig.session->startRunning();
  rig.output->startRecordingToOutputFileURL(NSURL::fileURLWithPath(path), &recorder);
  ASSERT_TRUE(recorder.waitForStart());
  for (const auto& picture : clip) rig.device->deliver(avftest::SampleOf(picture).sample());
  // The output is not told to stop. Stopping the session has to finish the file and report it
  // without an error.
  rig.session->stopRunning();
  ASSERT_TRUE(recorder.waitForFinish());
  {
    std::lock_guard<std::mutex> lock(recorder.waiter.mutex());
    EXPECT_EQ(recorder.errorCode, 0) << recorder.errorText;
  }
  int status = 0;
  EXPECT_EQ(avftest::RunCommand("ffprobe -v error -count_frames -show_entries "
                                "stream=nb_read_frames -of csv=p=0 " +
                                    path,
                                &status),
            "10\n");
}

}  // namespace

namespace {

TEST(MovieFileOutput, ADeviceThatFailsFinishesTheMovieWithTheSessionsError) {
  MovieRig rig;
  const auto clip = avftest::EncodeClip(320, 240, 12, 10);
  ASSERT_EQ(clip.size(), 12u);
  RecordingRecorder recorder;
  const std::string path = rig.dir + "/unplugged.mp4";
  rig.session->startRunning();
  rig.output->startRecordingToOutputFileURL(NSURL::fileURLWithPath(path), &recorder);
  ASSERT_TRUE(recorder.waitForStart());
  for (const auto& picture : clip) rig.device->deliver(avftest::SampleOf(picture).sample());
  // Begun just before the failure, so the captured text holds only what the failure causes.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(rig.device->fail(std::make_shared<NSError>(
      AVFoundationErrorDomain, AVErrorDeviceWasDisconnected, "The camera was unplugged")));
  ASSERT_TRUE(recorder.waitForFinish());
  // The finish call alone does not show that the session is done. Waiting for the device to stop
  // comes before its state and the captured text are read.
  rig.device->waitUntilRunning(false);
  EXPECT_FALSE(rig.session->isRunning());
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(said,
            "AVCaptureSession: stopped, a device failed: Error Domain=AVFoundationErrorDomain "
            "Code=-11808 "
            "\"The camera was unplugged\"\n");
  {
    std::lock_guard<std::mutex> lock(recorder.waiter.mutex());
    // The finish carries the device's own error, yet the error also says that the movie was
    // finished whole. A caller must therefore not treat each error as a lost recording.
    EXPECT_EQ(recorder.errorCode, AVErrorDeviceWasDisconnected) << recorder.errorText;
    EXPECT_TRUE(recorder.finishedWhole);
  }
  // Everything before the failure is in the movie, which is finished and whole.
  int status = 0;
  EXPECT_EQ(avftest::RunCommand("ffprobe -v error -count_frames -show_entries "
                                "stream=nb_read_frames -of csv=p=0 " +
                                    path,
                                &status),
            "12\n");
}

}  // namespace
