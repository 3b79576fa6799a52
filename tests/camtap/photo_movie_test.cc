// The photo delegate (bytes written as they are, or one plain line for a failure) and "stop-mp4"
// (only a movie output is stopped).
#include "camtap/photo_movie.h"

#include <gtest/gtest.h>

#include "camtap/capture.h"
#include "camtap/capture_setup.h"
#include "tests/camtap/test_files.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Calls the photo delegate method directly, with no session or device, so the file handle is the
// one part of the Capture that has to be prepared.
class PhotoFinished : public testing::Test {
 protected:
  // Empty old contents mean that no file is written beforehand, so openOutputFile has to create
  // it.
  void open(const Bytes& oldContents) {
    path = dir.file("photo.jpg");
    if (!oldContents.empty()) camtap_test::writeFile(path, oldContents);
    capture.fileHandle = openOutputFile(path);
    ASSERT_TRUE(capture.fileHandle);
  }
  // Passes what the platform would: photo data, an error, or neither. The output argument is null,
  // so the delegate must not rely on it.
  std::string finish(std::optional<Bytes> data, const NSError* error) {
    AVCapturePhoto photo(std::move(data), kCMTimeZero);
    testing::internal::CaptureStdout();
    capture.captureOutputDidFinishProcessingPhoto(nullptr, &photo, error);
    return testing::internal::GetCapturedStdout();
  }

  camtap_test::TempDir dir;
  std::string path;
  Capture capture;
};

const Bytes kJpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0xFF, 0xD9};

TEST_F(PhotoFinished, WritesTheBytesAndClosesTheFile) {
  open({});
  EXPECT_EQ(finish(kJpeg, nullptr), "");
  EXPECT_EQ(camtap_test::readFile(path), kJpeg);
  // The handle object stays in the Capture after closing; a descriptor of -1 is what shows that it
  // is closed.
  EXPECT_EQ(capture.fileHandle->fileDescriptor(), -1);
}

// The file is not cut to the length of the photo: 12 new bytes over 16 old ones leave the last 4
// in place.
TEST_F(PhotoFinished, LongerOldFileKeepsItsTail) {
  open(Bytes(16, 0x55));
  EXPECT_EQ(finish(kJpeg, nullptr), "");
  Bytes expected = kJpeg;
  expected.insert(expected.end(), 4, 0x55);
  EXPECT_EQ(camtap_test::readFile(path), expected);
}

// Unlike the warnings of the "capture" command, this failure is the bare description and a
// newline, without JSON around it.
TEST_F(PhotoFinished, FailureWritesTheDescriptionAsOnePlainLine) {
  open({});
  NSError error(AVFoundationErrorDomain, AVErrorNoDataCaptured, "no picture arrived");
  EXPECT_EQ(finish(std::nullopt, &error), error.description() + "\n");
  EXPECT_TRUE(camtap_test::readFile(path).empty());
}

// A missing photo without an error must not pass silently or lead to reading an absent error; a
// fixed line takes the place of the description.
TEST_F(PhotoFinished, NeitherDataNorErrorIsReportedLikeAFailure) {
  open({});
  EXPECT_EQ(finish(std::nullopt, nullptr), "photo finished without data and without an error\n");
  EXPECT_TRUE(camtap_test::readFile(path).empty());
}

// The result depends on the type of the output, not on a recording being under way: no output, a
// video output and a photo output give false, while a movie output that was never started gives
// true.
TEST(StopMovie, OnlyAMovieOutputIsStopped) {
  Capture capture;
  EXPECT_FALSE(stopMovieRecording(&capture));
  capture.output = AVCaptureVideoDataOutput::create();
  EXPECT_FALSE(stopMovieRecording(&capture));
  capture.output = AVCapturePhotoOutput::create();
  EXPECT_FALSE(stopMovieRecording(&capture));
  capture.output = AVCaptureMovieFileOutput::create();
  EXPECT_TRUE(stopMovieRecording(&capture));
}

}  // namespace
