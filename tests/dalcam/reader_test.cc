// The reader thread against a scripted camera server on real sockets, with the real H.264
// decoder: connection order, pictures that arrive with their frame numbers, malformed packets,
// reconnection, stop, and start while a reader runs.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include <CoreMediaIO/CoreMediaIO.h>

#include "dalcam/TLStream.h"
#include "media/pattern.h"
#include "tests/dalcam/dalcam_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using dalcam_test::Concat;
using dalcam_test::Listener;
using dalcam_test::LogCapture;
using dalcam_test::Packet;
using dalcam_test::PictureEncoder;
using dalcam_test::StartCode;
using dalcam_test::TempHome;
using dalcam_test::WaitUntil;
using dalcam_test::WriteAll;

constexpr uint16_t kCameraPort = 53520;
constexpr int kWidth = 320;
constexpr int kHeight = 240;

std::vector<CMSampleBufferRef> Drain(CMSimpleQueueRef queue) {
  std::vector<CMSampleBufferRef> samples;
  while (const void* element = CMSimpleQueueDequeue(queue)) {
    samples.push_back(static_cast<CMSampleBufferRef>(const_cast<void*>(element)));
  }
  return samples;
}

void ReleaseAll(const std::vector<CMSampleBufferRef>& samples) {
  for (CMSampleBufferRef sample : samples) CFRelease(sample);
}

int64_t FrameNumber(CMSampleBufferRef sample) {
  CVPixelBufferRef pixels = CMSampleBufferGetImageBuffer(sample);
  CVPixelBufferLockBaseAddress(pixels, kCVPixelBufferLock_ReadOnly);
  int64_t number = media::ReadFrameNumberFromLuma(
      static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(pixels, 0)),
      int(CVPixelBufferGetWidth(pixels)), int(CVPixelBufferGetHeight(pixels)),
      int(CVPixelBufferGetBytesPerRowOfPlane(pixels, 0)));
  CVPixelBufferUnlockBaseAddress(pixels, kCVPixelBufferLock_ReadOnly);
  return number;
}

// A camera server's side of one connection.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  Peer(Peer&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer() { close(); }
  bool connected() const { return fd_ >= 0; }
  bool send(const Bytes& bytes) { return WriteAll(fd_, bytes); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // True once the plug-in has ended the connection (read gives end of stream).
  bool sawEnd() {
    uint8_t byte;
    return recv(fd_, &byte, 1, MSG_DONTWAIT) == 0;
  }

 private:
  int fd_;
};

// Frame `index` at 60 frames a second, key frames led by their parameter sets.
Bytes PicturePacket(PictureEncoder& encoder, int64_t index) {
  bool key = false;
  Bytes picture = encoder.encode(index, &key);
  Bytes payload =
      key ? Concat({StartCode(), encoder.sps(), StartCode(), encoder.pps(), picture}) : picture;
  return Packet(uint32_t(index * 1000 / 60), key ? 1 : 0, payload);
}

class Reader : public ::testing::Test {
 protected:
  void TearDown() override {
    stream->stopServingFrames();
    EXPECT_TRUE(WaitUntil([&] { return !stream->isReaderRunning(); }));
    ReleaseAll(Drain(stream->queue()));
  }
  // Waits until `count` samples are queued and takes them out.
  std::vector<CMSampleBufferRef> take(size_t count) {
    std::vector<CMSampleBufferRef> samples;
    WaitUntil([&] {
      for (CMSampleBufferRef sample : Drain(stream->queue())) samples.push_back(sample);
      return samples.size() >= count;
    });
    return samples;
  }

  std::shared_ptr<NSImage> image = NSImage::imageWithContentsOfFile(TOLMER_DALCAM_INACTIVE_JPEG);
  std::shared_ptr<TLStream> stream = std::make_shared<TLStream>(image);
  PictureEncoder encoder{kWidth, kHeight};
};

// The reader against a camera server on the domain socket under a HOME of the test's own.
class DomainReader : public Reader {
 protected:
  void SetUp() override { ASSERT_NE(listener, nullptr); }
  // Takes the reader's next connection and sends it the parameter sets.
  Peer acceptWithParameterSets() {
    Peer peer(listener->accept());
    EXPECT_TRUE(peer.connected() && peer.send(Packet(0, 0, encoder.parameterSetPayload())));
    return peer;
  }

  TempHome home;
  std::unique_ptr<Listener> listener = Listener::Unix(home.socketPath());
};

TEST_F(DomainReader, PicturesFromTheDomainSocketArriveWithTheirFrameNumbersAndTimes) {
  LogCapture log;
  stream->startServingFrames();
  Peer peer = acceptWithParameterSets();
  constexpr int kFrames = 40;  // crosses a key frame led by its parameter sets
  for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(peer.send(PicturePacket(encoder, i)));
  std::vector<CMSampleBufferRef> samples = take(kFrames);
  ASSERT_EQ(samples.size(), size_t(kFrames));
  for (int i = 0; i < kFrames; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(FrameNumber(samples[size_t(i)]), i);
    CMTime pts = CMSampleBufferGetPresentationTimeStamp(samples[size_t(i)]);
    EXPECT_EQ(pts.timescale, 6000);
    EXPECT_EQ(pts.value, int64_t(i * 1000 / 60) * 6);
    EXPECT_EQ(CMIOSampleBufferGetSequenceNumber(samples[size_t(i)]), uint64_t(i + 1));
    // The decoded frame itself, not a copy.
    EXPECT_TRUE(TLCVPixelBufferWrapsDecodedFrame(CMSampleBufferGetImageBuffer(samples[size_t(i)])));
  }
  ReleaseAll(samples);
  EXPECT_EQ(log.lines()[0], "PINH: Starting reader");
  EXPECT_EQ(log.lines()[1], "PINH: connected to camera (domain socket)");
  EXPECT_EQ(log.lines()[2], "PINH: Stream parameter sets " + std::to_string(encoder.sps().size()) +
                                " " + std::to_string(encoder.pps().size()));
  EXPECT_EQ(log.countPrefix("PINH: connected to camera (local socket)"), 0);

  // Stop while connected: the blocked read returns and the connection ends.
  stream->stopServingFrames();
  EXPECT_TRUE(log.waitFor("PINH: Stream exit"));
  EXPECT_TRUE(log.contains("PINH: Stream End 0"));
  EXPECT_TRUE(WaitUntil([&] { return peer.sawEnd(); }));
  EXPECT_TRUE(WaitUntil([&] { return !stream->isReaderRunning(); }));
  // No further attempt after the pause.
  EXPECT_EQ(log.count("PINH: connected to camera (domain socket)"), 1);
  EXPECT_FALSE(listener->hasPendingConnection());
}

TEST_F(Reader, FallsBackToTcpWhenNoDomainSocketListens) {
  TempHome home;
  auto tcp = Listener::Tcp(kCameraPort);
  if (tcp == nullptr) GTEST_SKIP() << "127.0.0.1:53520 stays taken by another program";
  LogCapture log;
  stream->startServingFrames();
  for (int connection = 0; connection < 2; ++connection) {
    Peer peer(tcp->accept());
    ASSERT_TRUE(peer.connected());
    ASSERT_TRUE(peer.send(Packet(0, 0, encoder.parameterSetPayload())));
    PictureEncoder fresh(kWidth, kHeight);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(peer.send(PicturePacket(fresh, i)));
    std::vector<CMSampleBufferRef> samples = take(3);
    ASSERT_EQ(samples.size(), 3u);
    EXPECT_EQ(FrameNumber(samples[2]), 2);
    ReleaseAll(samples);
    // The server goes away; the reader comes back after its pause.
  }
  EXPECT_EQ(log.count("PINH: connected to camera (local socket)"), 2);
  EXPECT_EQ(log.count("PINH: connected to camera (domain socket)"), 0);
  EXPECT_GE(log.count("PINH: Stream End 0"), 1);
}

TEST_F(Reader, WithoutAServerTheInactivePictureComesOncePerAttempt) {
  TempHome home;
  // Bound but not listening: connections to the port are refused for the whole test.
  auto blocker = Listener::Tcp(kCameraPort, false);
  if (blocker == nullptr) GTEST_SKIP() << "127.0.0.1:53520 stays taken by another program";
  LogCapture log;
  const std::string failure =
      "PINH: Stream connection failed, retrying in 1 " + home.path() + "/.tolmer/tolmer-camera";
  stream->startServingFrames();
  ASSERT_TRUE(log.waitFor(failure, 2));
  stream->stopServingFrames();
  ASSERT_TRUE(WaitUntil([&] { return !stream->isReaderRunning(); }));
  std::vector<CMSampleBufferRef> samples = Drain(stream->queue());
  EXPECT_EQ(int(samples.size()), log.count(failure));
  for (CMSampleBufferRef sample : samples) {
    EXPECT_EQ(CMSampleBufferGetPresentationTimeStamp(sample).value, 0);
    EXPECT_EQ(CVPixelBufferGetPixelFormatType(CMSampleBufferGetImageBuffer(sample)),
              kCVPixelFormatType_32ARGB);
  }
  ReleaseAll(samples);
}

TEST_F(Reader, APathTooLongForTheAddressIsNeverCutAndConnected) {
  // HOME of 90 bytes: the socket path has 113, and its first 103 bytes name ".tolmer/tolm".
  TempHome home(90);
  ASSERT_EQ(home.path().size(), 90u);
  const std::string full = home.socketPath();
  ASSERT_GT(full.size(), 103u);
  auto cut = Listener::Unix(full.substr(0, 103));
  ASSERT_NE(cut, nullptr);
  auto blocker = Listener::Tcp(kCameraPort, false);
  if (blocker == nullptr) GTEST_SKIP() << "127.0.0.1:53520 stays taken by another program";
  LogCapture log;
  stream->startServingFrames();
  ASSERT_TRUE(log.waitFor("PINH: Stream connection failed, retrying in 1 " + full));
  EXPECT_FALSE(cut->hasPendingConnection());
  EXPECT_TRUE(log.contains("PINH: Socket path too long, trying the local socket only: " + full));
}

TEST_F(Reader, WithoutHomeTheReaderEndsAtOnce) {
  TempHome home;
  unsetenv("HOME");
  LogCapture log;
  stream->startServingFrames();
  ASSERT_TRUE(WaitUntil([&] { return !stream->isReaderRunning(); }));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"PINH: Starting reader"});
  EXPECT_EQ(CMSimpleQueueGetCount(stream->queue()), 0);
}

TEST_F(DomainReader, APeerClosingMidPayloadIsReconnectedWithAFreshSession) {
  int announcements = 0;
  std::mutex mutex;
  int token = TLCMIOAddListener([&](const TLCMIOEvent& event) {
    std::lock_guard<std::mutex> lock(mutex);
    if (event.kind == TLCMIOEvent::kPropertiesChanged) ++announcements;
  });
  LogCapture log;
  stream->startServingFrames();
  {
    Peer peer = acceptWithParameterSets();
    ASSERT_TRUE(peer.send(PicturePacket(encoder, 0)));
    ReleaseAll(take(1));
    Bytes cut = PicturePacket(encoder, 1);
    cut.resize(cut.size() / 2);
    ASSERT_TRUE(peer.send(cut));
  }
  ASSERT_TRUE(log.waitFor("PINH: Stream exit"));
  EXPECT_TRUE(log.contains("PINH: Stream End 0"));
  EXPECT_FALSE(log.contains("PINH: Stream connection failed, retrying in 1 " + home.path() +
                            "/.tolmer/tolmer-camera"));
  // The next connection starts over: parameter sets first, then pictures from a key frame.
  Peer again(listener->accept());
  ASSERT_TRUE(again.connected());
  PictureEncoder fresh(kWidth, kHeight);
  ASSERT_TRUE(again.send(Packet(0, 0, fresh.parameterSetPayload())));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(again.send(PicturePacket(fresh, i)));
  std::vector<CMSampleBufferRef> samples = take(5);
  ASSERT_EQ(samples.size(), 5u);
  EXPECT_EQ(FrameNumber(samples[4]), 4);
  ReleaseAll(samples);
  TLCMIORemoveListener(token);
  // The format was announced once, at the first picture of the stream object's life.
  EXPECT_EQ(announcements, 2);
  EXPECT_EQ(log.count("PINH: connected to camera (domain socket)"), 2);
}

TEST_F(DomainReader, HeadersSplitAcrossTwoWritesKeepTheConnection) {
  LogCapture log;
  stream->startServingFrames();
  Peer peer(listener->accept());
  ASSERT_TRUE(peer.connected());
  // Each packet's 12 bytes of length and header come as 8 and 4, 50 ms apart, as TCP may.
  auto sendSplit = [&](const Bytes& packet) {
    return peer.send(Bytes(packet.begin(), packet.begin() + 8)) &&
           (std::this_thread::sleep_for(std::chrono::milliseconds(50)), true) &&
           peer.send(Bytes(packet.begin() + 8, packet.end()));
  };
  ASSERT_TRUE(sendSplit(Packet(0, 0, encoder.parameterSetPayload())));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(sendSplit(PicturePacket(encoder, i)));
  std::vector<CMSampleBufferRef> samples = take(3);
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(FrameNumber(samples[2]), 2);
  ReleaseAll(samples);
  EXPECT_EQ(log.countPrefix("PINH: Stream End"), 0);
  EXPECT_EQ(log.count("PINH: connected to camera (domain socket)"), 1);
}

TEST_F(DomainReader, ASilentServerEndsTheConnectionAndOneThatNeverSentShowsTheInactivePicture) {
  LogCapture log;
  stream->startServingFrames();
  {
    // Pictures, then silence: the connection ends, the last picture stays the client's.
    Peer peer = acceptWithParameterSets();
    ASSERT_TRUE(peer.send(PicturePacket(encoder, 0)));
    ReleaseAll(take(1));
    ASSERT_TRUE(log.waitFor("PINH: Stream exit"));
    EXPECT_TRUE(log.contains("PINH: Stream silent for 5 s, ending the connection"));
    EXPECT_TRUE(WaitUntil([&] { return peer.sawEnd(); }));
    EXPECT_EQ(CMSimpleQueueGetCount(stream->queue()), 0);
  }
  // A server that accepts and never sends: the inactive picture comes, and the reader goes on.
  Peer silent(listener->accept());
  ASSERT_TRUE(silent.connected());
  ASSERT_TRUE(log.waitFor("PINH: Stream exit", 2));
  std::vector<CMSampleBufferRef> samples = take(1);
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(CVPixelBufferGetPixelFormatType(CMSampleBufferGetImageBuffer(samples[0])),
            kCVPixelFormatType_32ARGB);
  ReleaseAll(samples);
  Peer third(listener->accept());
  EXPECT_TRUE(third.connected());
  EXPECT_EQ(log.count("PINH: Stream silent for 5 s, ending the connection"), 2);
  EXPECT_EQ(log.countPrefix("PINH: Stream connection failed"), 0);
}

TEST_F(Reader, AConnectBlockedByAFullBacklogTimesOutAndFallsBack) {
  TempHome home;
  auto full = Listener::UnixWithFullBacklog(home.socketPath());
  ASSERT_NE(full, nullptr);
  // Bound but not listening: the TCP fallback is refused.
  auto blocker = Listener::Tcp(kCameraPort, false);
  if (blocker == nullptr) GTEST_SKIP() << "127.0.0.1:53520 stays taken by another program";
  LogCapture log;
  stream->startServingFrames();
  ASSERT_TRUE(log.waitFor("PINH: Stream connection failed, retrying in 1 " + home.socketPath()));
  EXPECT_EQ(log.lines()[1], "PINH: connecting to camera timed out (domain socket)");
  std::vector<CMSampleBufferRef> samples = Drain(stream->queue());
  EXPECT_EQ(samples.size(), 1u);
  ReleaseAll(samples);
}

TEST_F(Reader, StopEndsAConnectBlockedByAFullBacklog) {
  TempHome home;
  auto full = Listener::UnixWithFullBacklog(home.socketPath());
  ASSERT_NE(full, nullptr);
  LogCapture log;
  stream->startServingFrames();
  ASSERT_TRUE(log.waitFor("PINH: Starting reader"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stream->stopServingFrames();
  ASSERT_TRUE(WaitUntil([&] { return !stream->isReaderRunning(); }));
  // Ended by the stop, not by the connect's own time limit, and without a failure.
  EXPECT_FALSE(log.contains("PINH: connecting to camera timed out (domain socket)"));
  EXPECT_EQ(log.countPrefix("PINH: Stream connection failed"), 0);
  EXPECT_EQ(log.countPrefix("PINH: connected to camera"), 0);
}

TEST_F(DomainReader, MalformedPacketsEndTheConnectionOrAreDropped) {
  LogCapture log;
  stream->startServingFrames();
  {
    // A length below the header: framing is lost, the connection ends.
    Peer peer(listener->accept());
    ASSERT_TRUE(peer.send({0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0}));
    ASSERT_TRUE(log.waitFor("PINH: Stream bad packet length 3"));
    ASSERT_TRUE(log.waitFor("PINH: Stream exit", 1));
    EXPECT_TRUE(WaitUntil([&] { return peer.sawEnd(); }));
  }
  {
    // A first packet too short for two parameter sets ends the connection too.
    Peer peer(listener->accept());
    ASSERT_TRUE(peer.send(Packet(0, 0, {0, 0, 0, 1, 0x67})));
    ASSERT_TRUE(log.waitFor("PINH: Stream parameter sets malformed 5"));
    ASSERT_TRUE(log.waitFor("PINH: Stream exit", 2));
  }
  {
    // A picture packet shorter than a start code is dropped; reading goes on.
    Peer peer = acceptWithParameterSets();
    ASSERT_TRUE(peer.send(Packet(0, 1, {0, 0})));
    ASSERT_TRUE(peer.send(PicturePacket(encoder, 0)));
    std::vector<CMSampleBufferRef> samples = take(1);
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(FrameNumber(samples[0]), 0);
    ReleaseAll(samples);
    EXPECT_TRUE(log.contains("PINH: Stream picture too short 2"));
  }
  ASSERT_TRUE(log.waitFor("PINH: Stream exit", 3));
}

TEST_F(DomainReader, ParameterSetsTheDecoderRefusesAreLoggedAndEveryPictureFails) {
  LogCapture log;
  stream->startServingFrames();
  Peer peer(listener->accept());
  ASSERT_TRUE(peer.send(Packet(0, 0, {0, 0, 0, 1, 0x67, 0xFF, 0xFF, 0, 0, 0, 1, 0x68, 0xFF})));
  ASSERT_TRUE(peer.send(PicturePacket(encoder, 0)));
  ASSERT_TRUE(peer.send(PicturePacket(encoder, 1)));
  ASSERT_TRUE(log.waitFor("PINH: Stream parameter sets 3 2"));
  EXPECT_TRUE(WaitUntil([&] {
    return log.countPrefix("PINH: VTDecompressionSessionDecodeFrame err ") +
               log.countPrefix("PINH: CMIOSampleBufferCreate err ") >=
           2;
  }));
  EXPECT_EQ(
      log.countPrefix("PINH: Err -12710 in CMVideoFormatDescriptionCreateFromH264ParameterSets"),
      1);
  EXPECT_EQ(log.countPrefix("PINH: Err "), 2);
  EXPECT_EQ(CMSimpleQueueGetCount(stream->queue()), 0);
}

TEST_F(DomainReader, AFullQueueDropsCompressedPicturesBeforeTheDecoder) {
  LogCapture log;
  stream->startServingFrames();
  Peer peer = acceptWithParameterSets();
  // Nobody drains the queue: after 60 pictures the rest are dropped.
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(peer.send(PicturePacket(encoder, i)));
  ASSERT_TRUE(WaitUntil([&] { return CMSimpleQueueGetCount(stream->queue()) == 60; }));
  for (int i = 60; i < 65; ++i) ASSERT_TRUE(peer.send(PicturePacket(encoder, i)));
  ASSERT_TRUE(log.waitFor("PINH: Queue is full, bailing out", 5));
  EXPECT_EQ(CMSimpleQueueGetCount(stream->queue()), 60);
  EXPECT_EQ(stream->sequenceNumber(), 60u);
}

TEST_F(DomainReader, AStartWhileAReaderRunsNeverMakesASecondOne) {
  LogCapture log;
  stream->startServingFrames();
  stream->startServingFrames();
  Peer first(listener->accept());
  ASSERT_TRUE(first.connected());
  // Once the first packet was read, the connection is the reader's.
  ASSERT_TRUE(first.send(Packet(0, 0, encoder.parameterSetPayload())));
  ASSERT_TRUE(log.waitFor("PINH: Stream parameter sets " + std::to_string(encoder.sps().size()) +
                          " " + std::to_string(encoder.pps().size())));
  // Stop and start again at once: the running reader carries on with a new connection.
  stream->stopServingFrames();
  stream->startServingFrames();
  EXPECT_TRUE(WaitUntil([&] { return first.sawEnd(); }));
  Peer second(listener->accept());
  ASSERT_TRUE(second.connected());
  EXPECT_EQ(log.count("PINH: Starting reader"), 1);
  EXPECT_TRUE(stream->isReaderRunning());
  ASSERT_TRUE(second.send(Packet(0, 0, encoder.parameterSetPayload())));
  ASSERT_TRUE(second.send(PicturePacket(encoder, 0)));
  std::vector<CMSampleBufferRef> samples = take(1);
  ASSERT_EQ(samples.size(), 1u);
  ReleaseAll(samples);
  EXPECT_FALSE(listener->hasPendingConnection());
}

// Counts the client callbacks, and can stop the stream from inside one.
struct ClientCallbacks {
  static void Altered(CMIOStreamID, void*, void* refCon) {
    auto* self = static_cast<ClientCallbacks*>(refCon);
    ++self->count;
    if (self->stopInside.exchange(false)) {
      self->stream->stopServingFrames();
      self->stoppedInside = true;
    }
  }
  TLStream* stream = nullptr;
  std::atomic<int> count{0};
  std::atomic<bool> stopInside{false};
  std::atomic<bool> stoppedInside{false};
};

// Holds every delivery of a decoded picture for a while inside its sample-buffer creation, so
// that a stop can come while one is under way.
class SlowDelivery {
 public:
  explicit SlowDelivery(std::chrono::milliseconds hold) {
    TLCMIOSetCallHook([this, hold](const TLCMIOCall& call) -> OSStatus {
      if (std::strcmp(call.function, "CMIOSampleBufferCreateForImageBuffer") == 0) {
        ++entered_;
        std::this_thread::sleep_for(hold);
      }
      return 0;
    });
  }
  ~SlowDelivery() { TLCMIOSetCallHook(nullptr); }
  int entered() const { return entered_; }

 private:
  std::atomic<int> entered_{0};
};

TEST_F(DomainReader, AfterStopReturnsNoPictureIsQueuedAndNoCallbackRuns) {
  ClientCallbacks client;
  CFRelease(stream->copyBufferQueueWithAlteredProc(&ClientCallbacks::Altered, &client));
  SlowDelivery slow(std::chrono::milliseconds(100));
  LogCapture log;
  stream->startServingFrames();
  Peer peer = acceptWithParameterSets();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(peer.send(PicturePacket(encoder, i)));
  // Stop while the decoder's thread is delivering the second picture.
  ASSERT_TRUE(WaitUntil([&] { return slow.entered() == 2; }));
  stream->stopServingFrames();
  const int callbacksAtStop = client.count;
  const int32_t queuedAtStop = CMSimpleQueueGetCount(stream->queue());
  ASSERT_TRUE(log.waitFor("PINH: Stream exit"));
  // The reader has ended the session: whatever the decoder still had is gone by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(client.count, callbacksAtStop);
  EXPECT_EQ(CMSimpleQueueGetCount(stream->queue()), queuedAtStop);
  EXPECT_EQ(int64_t(stream->sequenceNumber()), int64_t(queuedAtStop));
  CFRelease(stream->copyBufferQueueWithAlteredProc(nullptr, nullptr));
}

TEST_F(DomainReader, AStopFromInsideTheClientsCallbackDoesNotWaitForItself) {
  ClientCallbacks client;
  client.stream = stream.get();
  CFRelease(stream->copyBufferQueueWithAlteredProc(&ClientCallbacks::Altered, &client));
  LogCapture log;
  stream->startServingFrames();
  Peer peer = acceptWithParameterSets();
  client.stopInside = true;
  // The first picture's callback stops the stream, which ends the connection under our feet.
  for (int i = 0; i < 5 && peer.send(PicturePacket(encoder, i)); ++i) {
  }
  ASSERT_TRUE(WaitUntil([&] { return client.stoppedInside.load(); }));
  ASSERT_TRUE(log.waitFor("PINH: Stream exit"));
  EXPECT_EQ(client.count, 1);
  EXPECT_FALSE(stream->isServing());
  CFRelease(stream->copyBufferQueueWithAlteredProc(nullptr, nullptr));
}

TEST_F(DomainReader, ManyStartsAndStopsLeaveNoReaderBehind) {
  for (int round = 0; round < 5; ++round) {
    stream->startServingFrames();
    Peer peer = acceptWithParameterSets();
    PictureEncoder fresh(kWidth, kHeight);
    ASSERT_TRUE(peer.send(PicturePacket(fresh, 0)));
    ReleaseAll(take(1));
    stream->stopServingFrames();
    ASSERT_TRUE(WaitUntil([&] { return !stream->isReaderRunning(); }));
  }
}

}  // namespace
