// H.264 decompression sessions: one callback per sample on the session's own thread, pictures
// wrapping the decoded frames, and no callback once invalidation has returned.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <VideoToolbox/VideoToolbox.h>

#include "media/pattern.h"
#include "testing/coremedia/h264_fixture.h"

namespace {

// Holds what one callback reported, copied into plain values so that a test can check it after the
// callback has returned and its picture may be gone.
struct Output {
  OSStatus status;
  bool hasImage;
  int64_t frameNumber;  // read from the picture, -1 when none
  double seconds;
  std::thread::id thread;
  bool wrapsFrame;
  OSType pixelFormat;
  size_t width, height;
};

// Gathers the callbacks of one session. The mutex guards outputs because callbacks run on another
// thread; tests read the vector directly once Invalidate has returned. The session keeps a bare
// pointer to this object, so it must outlive the session's last callback.
struct Collector {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Output> outputs;

  // Static because the session takes a plain function pointer; the collector comes back through
  // refCon. The unnamed second pointer is the per-frame one, which these tests pass as null.
  static void Callback(void* refCon, void*, OSStatus status, VTDecodeInfoFlags,
                       CVImageBufferRef image, CMTime pts, CMTime) {
    auto* self = static_cast<Collector*>(refCon);
    // Starts from the values that stand for "no picture", so an error callback leaves frameNumber
    // at -1 and the sizes at 0.
    Output o{status,
             image != nullptr,
             -1,
             CMTimeGetSeconds(pts),
             std::this_thread::get_id(),
             false,
             0,
             0,
             0};
    if (image != nullptr) {
      // The pixels may be read by the CPU only between lock and unlock, and both calls must carry
      // the same read-only flag.
      CVPixelBufferLockBaseAddress(image, kCVPixelBufferLock_ReadOnly);
      // The number is read back from the brightness plane. The row stride is passed apart from the
      // width because rows may be padded.
      o.frameNumber = media::ReadFrameNumberFromLuma(
          static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(image, 0)),
          static_cast<int>(CVPixelBufferGetWidth(image)),
          static_cast<int>(CVPixelBufferGetHeight(image)),
          static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(image, 0)));
      CVPixelBufferUnlockBaseAddress(image, kCVPixelBufferLock_ReadOnly);
      o.wrapsFrame = TLCVPixelBufferWrapsDecodedFrame(image);
      o.pixelFormat = CVPixelBufferGetPixelFormatType(image);
      o.width = CVPixelBufferGetWidth(image);
      o.height = CVPixelBufferGetHeight(image);
    }
    // Taken after the pixels have been read, so the lock covers just the append and the
    // notification.
    std::lock_guard<std::mutex> lock(self->mutex);
    self->outputs.push_back(o);
    self->changed.notify_all();
  }
  // Takes the lock, so it can be called while callbacks may still be arriving.
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return outputs.size();
  }
};

VTDecompressionSessionRef MakeSession(CMFormatDescriptionRef format, Collector* collector) {
  // The record is a local that ends with this call, so the session cannot go on using its address;
  // the collector it points to does stay alive in the caller.
  VTDecompressionOutputCallbackRecord record{&Collector::Callback, collector};
  VTDecompressionSessionRef session = nullptr;
  EXPECT_EQ(VTDecompressionSessionCreate(nullptr, format, nullptr, nullptr, &record, &session),
            noErr);
  // The caller owns the session and has to release it.
  return session;
}

TEST(DecompressionSession, OneWrappedPictureForEachSampleOnItsOwnThread) {
  H264Fixture f = MakeH264Fixture(640, 480, 20);
  CMFormatDescriptionRef format = MakeFormat(f);
  Collector collector;
  VTDecompressionSessionRef session = MakeSession(format, &collector);
  ASSERT_NE(session, nullptr);
  for (size_t i = 0; i < f.samples.size(); ++i) {
    // Times step by 1000 and are expected back as whole seconds: sample 3 is stamped 3000 and must
    // report 3.0.
    CMSampleBufferRef sample = MakeSample(f.samples[i], format, static_cast<int64_t>(i) * 1000);
    VTDecodeInfoFlags info = 0;
    EXPECT_EQ(VTDecompressionSessionDecodeFrame(session, sample,
                                                kVTDecodeFrame_EnableAsynchronousDecompression |
                                                    kVTDecodeFrame_1xRealTimePlayback,
                                                nullptr, &info),
              noErr);
    EXPECT_EQ(info, kVTDecodeInfo_Asynchronous);
    // Released while its decode may still be pending, so the session has to hold on to whatever it
    // needs from the sample.
    CFRelease(sample);
  }
  // Waiting comes before invalidation because invalidating with frames pending may answer them
  // with kVTInvalidSessionErr, and this test wants a picture for each one.
  EXPECT_EQ(VTDecompressionSessionWaitForAsynchronousFrames(session), noErr);
  VTDecompressionSessionInvalidate(session);
  ASSERT_EQ(collector.outputs.size(), f.samples.size());
  for (size_t i = 0; i < collector.outputs.size(); ++i) {
    const Output& o = collector.outputs[i];
    EXPECT_EQ(o.status, noErr);
    EXPECT_TRUE(o.hasImage);
    EXPECT_TRUE(o.wrapsFrame);
    EXPECT_EQ(o.pixelFormat, kCVPixelFormatType_420YpCbCr8Planar);
    EXPECT_EQ(o.width, 640u);
    EXPECT_EQ(o.height, 480u);
    // The number drawn into the picture must match its place in the list, which shows that
    // callbacks come in the order of submission.
    EXPECT_EQ(o.frameNumber, static_cast<int64_t>(i));
    EXPECT_DOUBLE_EQ(o.seconds, static_cast<double>(i));
    EXPECT_NE(o.thread, std::this_thread::get_id());
    // With the check above, this pins the callbacks to a single thread that is not the caller's.
    EXPECT_EQ(o.thread, collector.outputs[0].thread);
  }
  CFRelease(session);
  CFRelease(format);
}

TEST(DecompressionSession, SynchronousDecodeReturnsAfterItsCallback) {
  H264Fixture f = MakeH264Fixture(320, 240, 3);
  CMFormatDescriptionRef format = MakeFormat(f);
  Collector collector;
  VTDecompressionSessionRef session = MakeSession(format, &collector);
  for (size_t i = 0; i < f.samples.size(); ++i) {
    CMSampleBufferRef sample = MakeSample(f.samples[i], format, 0);
    EXPECT_EQ(VTDecompressionSessionDecodeFrame(session, sample, 0, nullptr, nullptr), noErr);
    // No wait comes before this check: with flags 0 the callback must have finished by the time
    // the decode call returns, so after sample 0 the count is already 1.
    EXPECT_EQ(collector.count(), i + 1);
    CFRelease(sample);
  }
  CFRelease(session);  // the last release invalidates
  CFRelease(format);
}

TEST(DecompressionSession, BadDataGivesAnErrorCallbackWithoutPicture) {
  H264Fixture f = MakeH264Fixture(320, 240, 1);
  CMFormatDescriptionRef format = MakeFormat(f);
  Collector collector;
  VTDecompressionSessionRef session = MakeSession(format, &collector);
  // The length prefix 4 matches the four bytes that follow, and 0x65 names an IDR slice. The
  // framing is therefore sound and the fault lies in the slice data.
  std::vector<uint8_t> garbage = {0, 0, 0, 4, 0x65, 0xFF, 0xFF, 0xFF};
  CMSampleBufferRef sample = MakeSample(garbage, format, 5);
  // Accepting the sample succeeds even though decoding fails; the failure is reported through the
  // callback's status.
  EXPECT_EQ(VTDecompressionSessionDecodeFrame(session, sample, 0, nullptr, nullptr), noErr);
  CFRelease(sample);
  VTDecompressionSessionInvalidate(session);
  ASSERT_EQ(collector.outputs.size(), 1u);
  EXPECT_NE(collector.outputs[0].status, noErr);
  EXPECT_FALSE(collector.outputs[0].hasImage);
  CFRelease(session);
  CFRelease(format);
}

TEST(DecompressionSession, NoCallbackAfterInvalidateReturns) {
  H264Fixture f = MakeH264Fixture(640, 480, 30);
  CMFormatDescriptionRef format = MakeFormat(f);
  Collector collector;
  VTDecompressionSessionRef session = MakeSession(format, &collector);
  for (const auto& bytes : f.samples) {
    CMSampleBufferRef sample = MakeSample(bytes, format, 0);
    EXPECT_EQ(
        VTDecompressionSessionDecodeFrame(
            session, sample, kVTDecodeFrame_EnableAsynchronousDecompression, nullptr, nullptr),
        noErr);
    CFRelease(sample);
  }
  // Called without waiting first, so some of the 30 frames may still be queued or in decoding at
  // this point.
  VTDecompressionSessionInvalidate(session);
  // Every sample had its callback (a picture, or kVTInvalidSessionErr) before Invalidate returned.
  size_t atReturn = collector.count();
  EXPECT_EQ(atReturn, f.samples.size());
  for (const Output& o : collector.outputs) {
    EXPECT_TRUE(o.status == noErr || o.status == kVTInvalidSessionErr);
    EXPECT_EQ(o.hasImage, o.status == noErr);
  }
  // A decode after invalidation is refused through the return value alone; the count below must
  // not grow because of it.
  CMSampleBufferRef late = MakeSample(f.samples[0], format, 0);
  EXPECT_EQ(VTDecompressionSessionDecodeFrame(session, late, 0, nullptr, nullptr),
            kVTInvalidSessionErr);
  CFRelease(late);
  // Leaves a stray callback on the session's thread some time to show up before the counts are
  // compared.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(collector.count(), atReturn);
  CFRelease(session);
  CFRelease(format);
}

TEST(DecompressionSession, RefusesWhatItCannotDecode) {
  Collector collector;
  VTDecompressionOutputCallbackRecord record{&Collector::Callback, &collector};
  CMFormatDescriptionRef raw = nullptr;
  // A valid description of uncompressed video, so the refusal below concerns the codec and not a
  // malformed format.
  ASSERT_EQ(CMVideoFormatDescriptionCreate(nullptr, kCMVideoCodecType_422YpCbCr8, 1280, 720,
                                           nullptr, &raw),
            noErr);
  VTDecompressionSessionRef session = nullptr;
  EXPECT_EQ(VTDecompressionSessionCreate(nullptr, raw, nullptr, nullptr, &record, &session),
            kVTParameterErr);
  EXPECT_EQ(VTDecompressionSessionCreate(nullptr, nullptr, nullptr, nullptr, &record, &session),
            kVTParameterErr);
  EXPECT_EQ(session, nullptr);
  CFRelease(raw);
  // Session and sample are both null here, and the error reported is the one for the session.
  EXPECT_EQ(VTDecompressionSessionDecodeFrame(nullptr, nullptr, 0, nullptr, nullptr),
            kVTInvalidSessionErr);
}

}  // namespace
