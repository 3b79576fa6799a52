// Delivery of pictures to the client's queue: timing and the stream clock, sequence numbers, the
// once-only format announcement, dropping on a full queue, and the inactive picture.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include <CoreMediaIO/CoreMediaIO.h>

#include "dalcam/TLPlugInInterface.h"
#include "dalcam/TLStream.h"
#include "tests/dalcam/dalcam_test_support.h"

namespace {

using dalcam_test::LogCapture;

// Sends pictures through a TLStream and checks what comes out of its buffer queue, how its clock
// moves, and which sequence numbers, property events and log lines result. Most tests push a pixel
// buffer in with sendFrame or ask for the inactive picture, then drain the queue and inspect the
// sample buffers, which the test then owns and must release. Timing is expressed at timescale 6000
// in the samples and in the clock event alike. Several tests install process-wide listeners or
// failure hooks, which have to be taken away again before the test's locals go out of scope or a
// later call is expected to succeed.
CVPixelBufferRef MakePicture(size_t width, size_t height) {
  CVPixelBufferRef pixels = nullptr;
  // EXPECT is used because gtest's ASSERT macros need a function returning void. On failure the
  // caller is handed the null set above.
  EXPECT_EQ(CVPixelBufferCreate(nullptr, width, height, kCVPixelFormatType_420YpCbCr8Planar,
                                nullptr, &pixels),
            kCVReturnSuccess);
  return pixels;
}

// A presentation time as the decoder hands it back: nanoseconds.
CMTime Nanos(int64_t nanos) { return CMTimeMake(nanos, 1000000000); }

// Takes every sample buffer out of the queue; the caller owns them.
std::vector<CMSampleBufferRef> Drain(CMSimpleQueueRef queue) {
  std::vector<CMSampleBufferRef> samples;
  // An empty queue dequeues as null, which ends the loop; a stream whose queue is already empty
  // yields an empty vector.
  while (const void* element = CMSimpleQueueDequeue(queue)) {
    samples.push_back(static_cast<CMSampleBufferRef>(const_cast<void*>(element)));
  }
  return samples;
}

void ReleaseAll(const std::vector<CMSampleBufferRef>& samples) {
  for (CMSampleBufferRef sample : samples) CFRelease(sample);
}

// Takes a snapshot of the clock, so a test can compare the event count before and after a step.
// The clock is made on first use, so asking here may be what creates it.
TLCMIOStreamClockState ClockState(TLStream& stream) {
  TLCMIOStreamClockState state{};
  EXPECT_EQ(TLCMIOStreamClockGetState(stream.clock(), &state), 0);
  return state;
}

// Records which stream and which token the queue's altered callback was given. It is registered by
// address as the refCon, so it must outlive its registration.
struct Callbacks {
  // Static because the callback is a plain C function pointer; the object to record into comes
  // back through refCon.
  static void Altered(CMIOStreamID stream, void* token, void* refCon) {
    auto* self = static_cast<Callbacks*>(refCon);
    self->streams.push_back(stream);
    self->tokens.push_back(token);
  }
  std::vector<CMIOStreamID> streams;
  std::vector<void*> tokens;
};

class Delivery : public ::testing::Test {
 protected:
  // The id is a recognisable value that tests look for in property events and in callbacks.
  void SetUp() override { stream->setObjectId(4242); }
  // A CMSimpleQueue holds bare pointers and does not release its elements, so samples a test
  // leaves behind are given back here while the stream still exists.
  void TearDown() override { ReleaseAll(Drain(stream->queue())); }
  // Passing nullptr gives a stream without an inactive picture. Tests that need one build a second
  // stream from the JPEG.
  std::shared_ptr<TLStream> stream = std::make_shared<TLStream>(nullptr);
};

// The time is carried from nanoseconds to timescale 6000: 1000000000 * 6000 / 1000000000 = 6000.
// The duration of 100 units is one sixtieth of a second, fixed and not derived from the Nanos(0)
// passed as duration. The same time must reach the clock, since a client relates sample times to
// it.
TEST_F(Delivery, OneSecondIsQueuedAs6000At6000WithDuration100AndAClockEvent) {
  CVPixelBufferRef picture = MakePicture(64, 48);
  stream->sendFrame(picture, Nanos(1000000000), Nanos(0));
  std::vector<CMSampleBufferRef> samples = Drain(stream->queue());
  ASSERT_EQ(samples.size(), 1u);
  CMSampleTimingInfo timing;
  ASSERT_EQ(CMSampleBufferGetSampleTimingInfo(samples[0], 0, &timing), 0);
  EXPECT_EQ(timing.presentationTimeStamp.value, 6000);
  EXPECT_EQ(timing.presentationTimeStamp.timescale, 6000);
  EXPECT_EQ(timing.duration.value, 100);
  EXPECT_EQ(timing.duration.timescale, 6000);
  // Pictures are delivered in display order, so the decode time stays invalid instead of being set
  // to zero, which would count as a real time.
  EXPECT_TRUE(CMTIME_IS_INVALID(timing.decodeTimeStamp));
  // The picture itself is handed on, not a copy.
  EXPECT_EQ(CMSampleBufferGetImageBuffer(samples[0]), picture);
  EXPECT_EQ(CMIOSampleBufferGetDiscontinuityFlags(samples[0]), 0u);

  TLCMIOStreamClockState clock = ClockState(*stream);
  EXPECT_EQ(clock.eventCount, 1u);
  EXPECT_EQ(clock.lastEventTime.value, 6000);
  EXPECT_EQ(clock.lastEventTime.timescale, 6000);
  EXPECT_TRUE(clock.lastResynchronize);
  ReleaseAll(samples);
  CFRelease(picture);
}

// Calls the timing helper directly, so the rounding is tested without pictures. Each value is
// nanos * 6000 / 1000000000: 250000 gives 1.5 and becomes 2, and -250000 becomes -2, where
// rounding half up would give -1. The last case is the largest 32-bit millisecond count in
// nanoseconds; its result no longer fits 32 bits.
TEST(Timing, EventTimesConvertToTimescale6000RoundingHalfAwayFromZero) {
  auto stream = std::make_shared<TLStream>(nullptr);
  struct Case {
    int64_t nanos;
    int64_t value;
  } cases[] = {
      {0, 0},          {1000000000, 6000},
      {16666667, 100},  // 100.000002
      {83333, 0},       // 0.499998
      {83334, 1},       // 0.500004
      {250000, 2},      // 1.5 exactly: away from zero
      {-250000, -2},   {4294967295000000LL, 25769803770LL},
  };
  for (const Case& c : cases) {
    // Making the timing also posts it to the stream's clock, so the helper has a side effect and
    // must be called once per delivered picture.
    CMSampleTimingInfo timing = stream->createTimingForTimingEvent(c.nanos);
    EXPECT_EQ(timing.presentationTimeStamp.value, c.value) << c.nanos;
    EXPECT_EQ(timing.presentationTimeStamp.timescale, 6000);
    EXPECT_EQ(timing.duration.value, 100);
    EXPECT_TRUE(CMTIME_IS_INVALID(timing.decodeTimeStamp));
    TLCMIOStreamClockState clock = ClockState(*stream);
    EXPECT_EQ(clock.lastEventTime.value, c.value);
  }
  // Each call posted one event, including those whose time repeats the previous value or runs
  // backwards.
  EXPECT_EQ(ClockState(*stream).eventCount, std::size(cases));
}

// Both kinds of picture draw from one counter, which is raised before it is stamped on the sample,
// so a new stream starts at 1. The fixture's stream has no inactive picture and is not used here.
TEST_F(Delivery, SequenceNumbersRunOverDecodedAndInactivePicturesAndWrap) {
  auto withImage =
      std::make_shared<TLStream>(NSImage::imageWithContentsOfFile(TOLMER_DALCAM_INACTIVE_JPEG));
  CVPixelBufferRef picture = MakePicture(32, 32);
  withImage->sendFrame(picture, Nanos(1), Nanos(0));
  withImage->sendInactiveImage();
  withImage->sendFrame(picture, Nanos(2), Nanos(0));
  // Two below the wrap: the next picture gets UINT64_MAX, the one after it 0, then 1. Unsigned
  // overflow is well defined, so no special case is needed.
  withImage->setSequenceNumber(UINT64_MAX - 1);
  withImage->sendInactiveImage();
  withImage->sendFrame(picture, Nanos(3), Nanos(0));
  withImage->sendInactiveImage();
  std::vector<CMSampleBufferRef> samples = Drain(withImage->queue());
  ASSERT_EQ(samples.size(), 6u);
  std::vector<uint64_t> numbers;
  for (CMSampleBufferRef sample : samples) {
    numbers.push_back(CMIOSampleBufferGetSequenceNumber(sample));
  }
  EXPECT_EQ(numbers, (std::vector<uint64_t>{1, 2, 3, UINT64_MAX, 0, 1}));
  ReleaseAll(samples);
  CFRelease(picture);
}

// The client learns that the format changed through two separate events, first for the list of
// formats and then for the format itself. The announcement belongs to the first decoded picture; a
// later picture of another size neither repeats it nor replaces the stored format.
TEST_F(Delivery, FirstDecodedPictureAnnouncesBothFormatPropertiesOnce) {
  std::mutex mutex;
  std::vector<TLCMIOEvent> events;
  int token = TLCMIOAddListener([&](const TLCMIOEvent& event) {
    // The listener may be called from a thread other than the test's, so the vector is guarded
    // while it grows.
    std::lock_guard<std::mutex> lock(mutex);
    if (event.kind == TLCMIOEvent::kPropertiesChanged) events.push_back(event);
  });
  // Before any picture has arrived the stream answers a default 4:2:2 format. The caller owns the
  // returned description, hence the release below.
  CMFormatDescriptionRef before = stream->getFormatDescription();
  EXPECT_EQ(CMFormatDescriptionGetMediaSubType(before), kCMVideoCodecType_422YpCbCr8);
  CFRelease(before);

  CVPixelBufferRef first = MakePicture(64, 48);
  CVPixelBufferRef larger = MakePicture(128, 96);
  stream->sendFrame(first, Nanos(0), Nanos(0));
  stream->sendFrame(larger, Nanos(1), Nanos(0));
  stream->sendFrame(first, Nanos(2), Nanos(0));
  // The listener captures locals by reference, so it is removed before they go away; the events
  // are read after this point without the lock.
  TLCMIORemoveListener(token);

  ASSERT_EQ(events.size(), 2u);
  const char* expected[] = {"pfta", "pft "};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(events[i].plugIn, TLPlugInRef());
    EXPECT_EQ(events[i].objectID, 4242u);
    ASSERT_EQ(events[i].addresses.size(), 1u);
    EXPECT_EQ(events[i].addresses[0].mSelector, dalcam_test::FourCC(expected[i]));
    EXPECT_EQ(events[i].addresses[0].mScope, kCMIOObjectPropertyScopeGlobal);
    EXPECT_EQ(events[i].addresses[0].mElement, 0u);
  }
  // From now on the first picture's format is answered, whatever came later.
  for (int i = 0; i < 2; ++i) {
    // Asked twice because each call must hand out its own reference. If the stream gave away the
    // one it keeps, the release below would leave it with a dead description.
    CMFormatDescriptionRef format = stream->getFormatDescription();
    CMVideoDimensions size = CMVideoFormatDescriptionGetDimensions(format);
    EXPECT_EQ(size.width, 64);
    EXPECT_EQ(size.height, 48);
    EXPECT_EQ(CMFormatDescriptionGetMediaSubType(format), kCVPixelFormatType_420YpCbCr8Planar);
    CFRelease(format);
  }
  CFRelease(first);
  CFRelease(larger);
}

// The callback is static, as VideoToolbox requires, and finds its stream through the first
// argument. An error status wins even when a picture is present, and a null picture is ignored
// even when the status is 0. Neither may use up a sequence number.
TEST_F(Delivery, DecoderCallbacksWithAnErrorOrWithoutAPictureAreIgnored) {
  CVPixelBufferRef picture = MakePicture(16, 16);
  TLStream::decompressionSessionDecodeFrameCallback(
      stream.get(), nullptr, kVTVideoDecoderBadDataErr, 0, picture, Nanos(1), Nanos(0));
  TLStream::decompressionSessionDecodeFrameCallback(stream.get(), nullptr, 0, 0, nullptr, Nanos(2),
                                                    Nanos(0));
  EXPECT_EQ(CMSimpleQueueGetCount(stream->queue()), 0);
  EXPECT_EQ(stream->sequenceNumber(), 0u);
  // A good callback still gets through after the ignored ones: 3000000 ns * 6000 / 1000000000 =
  // 18.
  TLStream::decompressionSessionDecodeFrameCallback(stream.get(), nullptr, 0, 0, picture,
                                                    Nanos(3000000), Nanos(0));
  std::vector<CMSampleBufferRef> samples = Drain(stream->queue());
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(CMSampleBufferGetPresentationTimeStamp(samples[0]).value, 18);
  ReleaseAll(samples);
  CFRelease(picture);
}

// The queue holds 60 samples. A decoded picture is checked against the full queue before its
// timing is made, so the refused one leaves the clock and the counter untouched and the client
// sees no gap in the numbers.
TEST_F(Delivery, FullQueueDropsWithoutTimingEventOrSequenceNumber) {
  LogCapture log;
  CVPixelBufferRef picture = MakePicture(16, 16);
  for (int i = 0; i < 60; ++i) stream->sendFrame(picture, Nanos(i), Nanos(0));
  EXPECT_EQ(CMSimpleQueueGetCount(stream->queue()), 60);
  const uint64_t events = ClockState(*stream).eventCount;
  EXPECT_EQ(stream->sequenceNumber(), 60u);
  // Filling the queue to its last place is silent, so the single line expected below comes from
  // the refused picture alone.
  EXPECT_TRUE(log.lines().empty());

  stream->sendFrame(picture, Nanos(99), Nanos(0));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"PINH: Queue is full, bailing out"});
  EXPECT_EQ(ClockState(*stream).eventCount, events);
  EXPECT_EQ(stream->sequenceNumber(), 60u);

  // The inactive picture is offered anyway, numbered, and released when refused.
  auto withImage =
      std::make_shared<TLStream>(NSImage::imageWithContentsOfFile(TOLMER_DALCAM_INACTIVE_JPEG));
  // Unlike sendFrame, this path numbers the picture before the queue can refuse it: 61 calls leave
  // 60 samples queued but the counter at 61, a gap the client can see.
  for (int i = 0; i < 61; ++i) withImage->sendInactiveImage();
  EXPECT_EQ(CMSimpleQueueGetCount(withImage->queue()), 60);
  EXPECT_EQ(withImage->sequenceNumber(), 61u);
  ReleaseAll(Drain(withImage->queue()));
  CFRelease(picture);
}

// The stream keeps one callback with its refCon, and each call to copyBufferQueueWithAlteredProc
// replaces the pair. The token passed to the callback is the sample buffer just queued, which is
// why it is compared with the drained samples.
TEST_F(Delivery, CallbackHearsOfDecodedPicturesOnlyAndTheLastRegistrationWins) {
  Callbacks first, second;
  CMSimpleQueueRef queue1 = stream->copyBufferQueueWithAlteredProc(&Callbacks::Altered, &first);
  CVPixelBufferRef picture = MakePicture(16, 16);
  stream->sendFrame(picture, Nanos(0), Nanos(0));
  CMSimpleQueueRef queue2 = stream->copyBufferQueueWithAlteredProc(&Callbacks::Altered, &second);
  // Registering again does not make a new queue, so a client's earlier queue keeps receiving
  // pictures. Each call still returns a reference of its own.
  EXPECT_EQ(queue1, queue2);
  stream->sendFrame(picture, Nanos(1), Nanos(0));
  std::vector<CMSampleBufferRef> samples = Drain(queue1);
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(first.streams, std::vector<CMIOStreamID>{4242});
  EXPECT_EQ(first.tokens, std::vector<void*>{samples[0]});
  EXPECT_EQ(second.tokens, std::vector<void*>{samples[1]});

  auto withImage =
      std::make_shared<TLStream>(NSImage::imageWithContentsOfFile(TOLMER_DALCAM_INACTIVE_JPEG));
  Callbacks inactive;
  CMSimpleQueueRef queue3 =
      withImage->copyBufferQueueWithAlteredProc(&Callbacks::Altered, &inactive);
  withImage->sendInactiveImage();
  EXPECT_EQ(CMSimpleQueueGetCount(queue3), 1);
  EXPECT_TRUE(inactive.tokens.empty());

  // A null callback unregisters.
  CMSimpleQueueRef queue4 = stream->copyBufferQueueWithAlteredProc(nullptr, nullptr);
  stream->sendFrame(picture, Nanos(2), Nanos(0));
  EXPECT_EQ(second.tokens.size(), 1u);

  ReleaseAll(samples);
  ReleaseAll(Drain(queue3));
  // One release for each copy call, although queue1, queue2 and queue4 are the same object. The
  // stream's own reference stays, so TearDown can still drain the last picture.
  for (CMSimpleQueueRef queue : {queue1, queue2, queue3, queue4}) CFRelease(queue);
  CFRelease(picture);
}

// Follows the inactive picture from its image to the queued pixels. It carries time 0 each time it
// is sent, so the clock event is marked as a resynchronisation.
TEST(InactivePicture, IsTheBundleImageAtTimeZeroInThirtyTwoBitARGB) {
  // Built without a path: the picture comes from the bundle's resources.
  auto stream = std::make_shared<TLStream>();
  std::shared_ptr<NSImage> image = NSImage::imageWithContentsOfFile(TOLMER_DALCAM_INACTIVE_JPEG);
  ASSERT_NE(image, nullptr);
  stream->sendInactiveImage();
  std::vector<CMSampleBufferRef> samples = Drain(stream->queue());
  ASSERT_EQ(samples.size(), 1u);
  CMSampleTimingInfo timing;
  ASSERT_EQ(CMSampleBufferGetSampleTimingInfo(samples[0], 0, &timing), 0);
  EXPECT_EQ(timing.presentationTimeStamp.value, 0);
  EXPECT_EQ(timing.presentationTimeStamp.timescale, 6000);
  TLCMIOStreamClockState clock = ClockState(*stream);
  EXPECT_EQ(clock.lastEventTime.value, 0);
  EXPECT_TRUE(clock.lastResynchronize);

  CVPixelBufferRef pixels = CMSampleBufferGetImageBuffer(samples[0]);
  ASSERT_EQ(CVPixelBufferGetPixelFormatType(pixels), kCVPixelFormatType_32ARGB);
  ASSERT_EQ(CVPixelBufferGetWidth(pixels), image->pixelsWide());
  ASSERT_EQ(CVPixelBufferGetHeight(pixels), image->pixelsHigh());
  CMFormatDescriptionRef format = CMSampleBufferGetFormatDescription(samples[0]);
  EXPECT_EQ(CMFormatDescriptionGetMediaSubType(format), kCVPixelFormatType_32ARGB);

  // Every pixel: the skipped byte first, then the image's red, green and blue.
  ASSERT_EQ(CVPixelBufferLockBaseAddress(pixels, kCVPixelBufferLock_ReadOnly), 0);
  const auto* base = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(pixels));
  const size_t stride = CVPixelBufferGetBytesPerRow(pixels);
  const std::vector<uint8_t>& rgb = image->rgb();
  size_t mismatches = 0;
  for (size_t y = 0; y < image->pixelsHigh(); ++y) {
    for (size_t x = 0; x < image->pixelsWide(); ++x) {
      // Rows in the pixel buffer may be padded, so they are stepped by stride, whereas the image's
      // RGB bytes are packed. In a picture 1280 wide, pixel x = 2, y = 1 is read from source byte
      // (1280 + 2) * 3 = 3846 and from buffer byte stride + 8.
      const uint8_t* argb = base + y * stride + x * 4;
      const uint8_t* source = rgb.data() + (y * image->pixelsWide() + x) * 3;
      // Differences are counted and checked once after the loops, so a wrong conversion reports
      // one number instead of a failure for each pixel.
      if (argb[0] != 255 || std::memcmp(argb + 1, source, 3) != 0) ++mismatches;
    }
  }
  EXPECT_EQ(mismatches, 0u);
  CVPixelBufferUnlockBaseAddress(pixels, kCVPixelBufferLock_ReadOnly);

  // The inactive picture never becomes the stream's format.
  CMFormatDescriptionRef answered = stream->getFormatDescription();
  EXPECT_EQ(CMFormatDescriptionGetMediaSubType(answered), kCMVideoCodecType_422YpCbCr8);
  CFRelease(answered);
  ReleaseAll(samples);
}

// The timing event is posted before the picture is known to be missing, so the clock counts 1
// while the queue and the sequence number stay at 0.
TEST(InactivePicture, WithoutAnImageNothingIsQueuedButTheClockStillHearsOfIt) {
  auto stream = std::make_shared<TLStream>(nullptr);
  stream->sendInactiveImage();
  EXPECT_EQ(CMSimpleQueueGetCount(stream->queue()), 0);
  EXPECT_EQ(stream->sequenceNumber(), 0u);
  EXPECT_EQ(ClockState(*stream).eventCount, 1u);
}

TEST(InactivePicture, RenderingFailuresYieldNoPixelBuffer) {
  std::shared_ptr<NSImage> image = NSImage::imageWithContentsOfFile(TOLMER_DALCAM_INACTIVE_JPEG);
  auto stream = std::make_shared<TLStream>(image);
  // The hook is asked by function name before the call; a non-zero answer becomes that function's
  // result. Here just the creation of the pixel buffer fails.
  TLCMSetFailureHook([](const char* function) -> OSStatus {
    return std::strcmp(function, "CVPixelBufferCreate") == 0 ? kCVReturnAllocationFailed : 0;
  });
  EXPECT_EQ(stream->fastImageFromNSImage(image.get()), nullptr);
  stream->sendInactiveImage();
  TLCMSetFailureHook(nullptr);
  EXPECT_EQ(CMSimpleQueueGetCount(stream->queue()), 0);
  // The hook is gone by now, so this null comes from the missing image and not from a forced
  // failure.
  EXPECT_EQ(stream->fastImageFromNSImage(nullptr), nullptr);
}

// Queue and clock are made lazily, and a new stream in each of the 20 rounds gives the threads a
// fresh race for the first use. Each thread writes its own slot, and the slots are read after the
// joins, so the test adds no race of its own.
TEST(QueueAndClock, AreMadeOnceUnderConcurrentFirstUse) {
  for (int round = 0; round < 20; ++round) {
    auto stream = std::make_shared<TLStream>(nullptr);
    std::vector<CMSimpleQueueRef> queues(6);
    std::vector<CMIOStreamClockRef> clocks(6);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < 6; ++i) {
      threads.emplace_back([&, i] {
        queues[i] = stream->queue();
        clocks[i] = stream->clock();
      });
    }
    for (auto& thread : threads) thread.join();
    for (size_t i = 0; i < 6; ++i) {
      ASSERT_NE(queues[i], nullptr);
      EXPECT_EQ(queues[i], queues[0]);
      EXPECT_EQ(clocks[i], clocks[0]);
    }
    // queue() lends the stream's reference without retaining it, unlike
    // copyBufferQueueWithAlteredProc. A count above 1 would mean that some caller had been given
    // an extra reference.
    EXPECT_EQ(CFGetRetainCount(queues[0]), 1);
  }
}

// Both hooks must be in place before the first call to queue() and clock(), since that is when
// creation is tried.
TEST(QueueAndClock, CreationFailuresAreLoggedAndLeaveThemMissing) {
  LogCapture log;
  TLCMSetFailureHook([](const char* function) -> OSStatus {
    return std::strcmp(function, "CMSimpleQueueCreate") == 0 ? -12770 : 0;
  });
  TLCMIOSetCallHook([](const TLCMIOCall& call) -> OSStatus {
    return std::strcmp(call.function, "CMIOStreamClockCreate") == 0 ? -1 : 0;
  });
  auto stream = std::make_shared<TLStream>(nullptr);
  EXPECT_EQ(stream->queue(), nullptr);
  EXPECT_EQ(stream->clock(), nullptr);
  TLCMSetFailureHook(nullptr);
  TLCMIOSetCallHook(nullptr);
  // Made once: a failure stays.
  EXPECT_EQ(stream->queue(), nullptr);
  // With no queue to retain, the copy call answers null as well.
  EXPECT_EQ(stream->copyBufferQueueWithAlteredProc(nullptr, nullptr), nullptr);
  // Pictures find no queue: nothing is kept, nothing leaks.
  CVPixelBufferRef picture = MakePicture(16, 16);
  stream->sendFrame(picture, Nanos(0), Nanos(0));
  CFRelease(picture);
  EXPECT_TRUE(log.contains("PINH: Err -12770 in CMSimpleQueueCreate"));
  EXPECT_TRUE(log.contains("PINH: Error -1 from CMIOStreamClockCreate"));
}

// The default description is made when it is asked for, not in the constructor, so a hook set
// after construction still catches it. The failure reaches the caller as null.
TEST(FormatDescription, DefaultCreationFailureIsLogged) {
  LogCapture log;
  auto stream = std::make_shared<TLStream>(nullptr);
  TLCMSetFailureHook([](const char* function) -> OSStatus {
    return std::strcmp(function, "CMVideoFormatDescriptionCreate") == 0 ? -12711 : 0;
  });
  EXPECT_EQ(stream->getFormatDescription(), nullptr);
  TLCMSetFailureHook(nullptr);
  EXPECT_TRUE(log.contains("PINH: Error -12711 from CMVideoFormatDescriptionCreate"));
}

// The inner scope drops the last reference while the log is still being captured. Comparing the
// whole list also shows that construction writes nothing, and that a stream whose queue and clock
// were never asked for can be destroyed.
TEST(Stream, DestructionIsLogged) {
  LogCapture log;
  { auto stream = std::make_shared<TLStream>(nullptr); }
  EXPECT_EQ(log.lines(), std::vector<std::string>{"PINH: Stream Dealloc"});
}

}  // namespace
