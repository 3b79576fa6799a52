#include "dalcam/TLStream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "dalcam/TLPlugInInterface.h"

namespace {

constexpr uint16_t kCameraPort = 53520;
constexpr int32_t kQueueCapacity = 60;
constexpr int32_t kTimescale = 6000;
constexpr int64_t kFrameDuration = 100;         // 1/60 second at the sample timescale
constexpr VTDecodeFrameFlags kDecodeFlags = 9;  // asynchronous, 1x real-time playback
// The address's path field keeps its terminating NUL; a path this long or longer is not tried.
constexpr size_t kMaxSocketPathLength = 103;
constexpr const char* kInactiveImageName = "tolmer-camera-inactive.jpg";
constexpr const char* kOwner = "Stream";
constexpr Float64 kFrameRate = 60.0;

// A frame-rate range: minimum, then maximum.
struct FrameRateRange {
  Float64 minimum;
  Float64 maximum;
};

uint32_t BigEndian32(const uint8_t* bytes) {
  return (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) |
         uint32_t(bytes[3]);
}

bool IsStartCode(const uint8_t* bytes) {
  return bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 1;
}

// One read call; a signal that interrupts it is not the end of the stream.
ssize_t ReadOnce(int socket, void* buffer, size_t size) {
  ssize_t got;
  do {
    got = read(socket, buffer, size);
  } while (got < 0 && errno == EINTR);
  return got;
}

void SleepOneSecond() { std::this_thread::sleep_for(std::chrono::seconds(1)); }

// The image from the resources of the bundle (library or program) that holds this code.
std::shared_ptr<NSImage> LoadInactiveImage() {
  std::shared_ptr<NSBundle> bundle =
      NSBundle::bundleForClass(reinterpret_cast<const void*>(&LoadInactiveImage));
  if (bundle == nullptr) return nullptr;
  return bundle->imageForResource(kInactiveImageName);
}

std::string SelectorName(const CMIOObjectPropertyAddress& address) {
  return TLObjectStore::StringFromPropertySelector(address.mSelector);
}

void LogUnhandled(const char* operation, const CMIOObjectPropertyAddress& address) {
  NSLog("PINH: Stream unhandled %s for %s", operation, SelectorName(address).c_str());
}

void LogToDo(const CMIOObjectPropertyAddress& address) {
  NSLog("PINH: TODO: %s", SelectorName(address).c_str());
}

// Properties the stream knows of but does not answer: they say they do not exist, have a size,
// and leave the caller's data-used untouched.
bool IsToDoProperty(uint32_t selector) {
  switch (selector) {
    case kCMIOStreamPropertyInitialPresentationTimeStampForLinkedAndSyncedAudio:
    case kCMIOObjectPropertyElementCategoryName:
    case kCMIOObjectPropertyElementNumberName:
    case kCMIOObjectPropertyManufacturer:
    case kCMIODevicePropertyLatency:
    case kCMIOStreamPropertyOutputBuffersNeededForThrottledPlayback:
    case kCMIOStreamPropertyStartingChannel:
    case kCMIOStreamPropertyTerminalType:
      return true;
    default:
      return false;
  }
}

// Hands a new object reference to the caller, when the pointer fits its buffer.
template <typename MakeObject>
void WriteObject(uint32_t selector, uint32_t dataSize, uint32_t* dataUsed, void* data,
                 MakeObject make) {
  if (!TLPropertyBufferFits(kOwner, selector, sizeof(CFTypeRef), dataSize, dataUsed, data)) {
    return;
  }
  CFTypeRef object = make();
  std::memcpy(data, &object, sizeof(object));
  if (dataUsed != nullptr) *dataUsed = sizeof(object);
}

}  // namespace

// ---- Wire format --------------------------------------------------------------------------------

TLPacketStatus TLReadPacket(int socket, TLReceiveBuffer* buffer, TLPacket* packet) {
  *packet = TLPacket{};
  uint8_t lengthBytes[4];
  ssize_t got = ReadOnce(socket, lengthBytes, sizeof(lengthBytes));
  if (got < ssize_t(sizeof(lengthBytes))) {
    packet->endValue = got;
    return TLPacketStatus::End;
  }
  packet->length = BigEndian32(lengthBytes);

  uint8_t header[kTLPacketHeaderSize];
  got = ReadOnce(socket, header, sizeof(header));
  if (got < ssize_t(sizeof(header))) {
    packet->endValue = got;
    return TLPacketStatus::End;
  }
  packet->timestampMs = BigEndian32(header);
  packet->sync = BigEndian32(header + 4) != 0;
  if (packet->length < kTLPacketHeaderSize ||
      packet->length - kTLPacketHeaderSize > kTLMaxPacketPayload) {
    return TLPacketStatus::BadLength;
  }

  size_t payloadSize = packet->length - kTLPacketHeaderSize;
  if (payloadSize > buffer->capacity) {
    buffer->bytes = std::make_unique_for_overwrite<uint8_t[]>(payloadSize);
    buffer->capacity = payloadSize;
  }
  size_t filled = 0;
  while (filled < payloadSize) {
    got = ReadOnce(socket, buffer->bytes.get() + filled, payloadSize - filled);
    if (got <= 0) {
      packet->endValue = got;
      return TLPacketStatus::End;
    }
    filled += size_t(got);
  }
  packet->payloadSize = payloadSize;
  return TLPacketStatus::Packet;
}

bool TLSplitParameterSets(const uint8_t* payload, size_t size, TLParameterSets* sets) {
  *sets = TLParameterSets{};
  // Two start codes need eight bytes; below that the sets' bounds would fall outside the payload.
  if (payload == nullptr || size < 8) return false;
  const size_t end = size - 4;
  size_t second = end;
  for (size_t k = 1; k < end; ++k) {
    if (IsStartCode(payload + k)) {
      second = k;
      break;
    }
  }
  // A second start code overlapping the first leaves no room for the sequence parameter set.
  if (second < 4) return false;
  sets->sps = payload + 4;
  sets->spsSize = second - 4;
  sets->pps = payload + second + 4;
  sets->ppsSize = end - second;
  return true;
}

bool TLConvertPicture(uint8_t* payload, size_t size, bool sync, TLPictureFrame* frame) {
  *frame = TLPictureFrame{};
  if (payload == nullptr || size < 4 || size > kTLMaxPacketPayload) return false;
  size_t start = 0;
  if (sync) {
    // A key frame may come led by its parameter sets; the picture is then the third NAL unit.
    const size_t limit = std::min(size - 4, kTLParameterSetSearchLimit);
    size_t first = 0;
    for (size_t i = 1; i < limit && first == 0; ++i) {
      if (IsStartCode(payload + i)) first = i;
    }
    if (first != 0) {
      for (size_t j = first + 1; j < limit; ++j) {
        if (IsStartCode(payload + j)) {
          start = j;
          break;
        }
      }
    }
  }
  const size_t length = size - start;
  const uint32_t nalSize = uint32_t(length - 4);
  uint8_t* bytes = payload + start;
  bytes[0] = uint8_t(nalSize >> 24);
  bytes[1] = uint8_t(nalSize >> 16);
  bytes[2] = uint8_t(nalSize >> 8);
  bytes[3] = uint8_t(nalSize);
  frame->bytes = bytes;
  frame->length = int32_t(length);
  return true;
}

// ---- Construction ------------------------------------------------------------------------------

TLStream::TLStream() : TLStream(LoadInactiveImage()) {}

TLStream::TLStream(std::shared_ptr<NSImage> inactiveImage)
    : inactiveImage_(std::move(inactiveImage)) {}

TLStream::~TLStream() {
  NSLog("PINH: Stream Dealloc");
  if (clock_ != nullptr) {
    CMIOStreamClockInvalidate(clock_);
    CFRelease(clock_);
  }
  if (queue_ != nullptr) CFRelease(queue_);
  if (fifo_ != 0) close(fifo_);
  if (spspps_ != nullptr) CFRelease(spspps_);
  if (CMFormatDescriptionRef format = decodeFormat_.load()) CFRelease(format);
}

// ---- Reader ------------------------------------------------------------------------------------

void TLStream::startServingFrames() {
  std::lock_guard<std::mutex> lock(fifoLock_);
  serving_.store(true);
  // A reader that is still running (stopped but not yet ended) simply carries on serving.
  if (readerRunning_) return;
  // The reader keeps the stream alive while it runs.
  std::shared_ptr<TLStream> owner = weak_from_this().lock();
  if (owner == nullptr) {
    serving_.store(false);
    NSLog("PINH: could not start the reader: the stream has no owner");
    return;
  }
  auto* self = new std::shared_ptr<TLStream>(std::move(owner));
  pthread_t thread;
  int error = pthread_create(
      &thread, nullptr,
      [](void* argument) -> void* {
        std::unique_ptr<std::shared_ptr<TLStream>> stream(
            static_cast<std::shared_ptr<TLStream>*>(argument));
        (*stream)->threadMain(nullptr);
        return nullptr;
      },
      self);
  if (error != 0) {
    delete self;
    serving_.store(false);
    NSLog("PINH: could not start the reader thread %d", error);
    return;
  }
  pthread_detach(thread);
  readerRunning_ = true;
}

void TLStream::stopServingFrames() {
  std::lock_guard<std::mutex> lock(fifoLock_);
  serving_.store(false);
  if (fifo_ != 0) {
    // Wakes the reader's blocked read; the reader owns the descriptor and closes it.
    shutdown(fifo_, SHUT_RDWR);
    fifo_ = 0;
  }
}

bool TLStream::isReaderRunning() const {
  std::lock_guard<std::mutex> lock(fifoLock_);
  return readerRunning_;
}

bool TLStream::continueReading() {
  std::lock_guard<std::mutex> lock(fifoLock_);
  if (serving_.load()) return true;
  readerRunning_ = false;
  return false;
}

bool TLStream::publishSocket(int socket) {
  std::lock_guard<std::mutex> lock(fifoLock_);
  if (!serving_.load()) return false;
  fifo_ = socket;
  return true;
}

void TLStream::retractSocket(int socket) {
  {
    std::lock_guard<std::mutex> lock(fifoLock_);
    if (fifo_ == socket) fifo_ = 0;
  }
  close(socket);
}

int TLStream::connectToCamera(const std::string& socketPath, bool pathUsable) {
  if (pathUsable) {
    int unixSocket = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (unixSocket >= 0) {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
      if (connect(unixSocket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
        NSLog("PINH: connected to camera (domain socket)");
        return unixSocket;
      }
      close(unixSocket);
    }
  }
  int tcpSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (tcpSocket < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kCameraPort);
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  if (connect(tcpSocket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
    NSLog("PINH: connected to camera (local socket)");
    return tcpSocket;
  }
  close(tcpSocket);
  return -1;
}

void TLStream::threadMain(void* argument) {
  NSLog("PINH: Starting reader");
  const char* home = getenv("HOME");
  if (home == nullptr) {
    std::lock_guard<std::mutex> lock(fifoLock_);
    readerRunning_ = false;
    return;
  }
  const std::string socketPath = std::string(home) + "/.tolmer/tolmer-camera";
  // A cut path could name another file; such a path is never connected to.
  const bool pathUsable = socketPath.size() <= kMaxSocketPathLength;
  if (!pathUsable) {
    NSLog("PINH: Socket path too long, trying the local socket only: %s", socketPath.c_str());
  }
  while (continueReading()) {
    int socket = connectToCamera(socketPath, pathUsable);
    if (socket < 0) {
      sendInactiveImage();
      NSLog("PINH: Stream connection failed, retrying in 1 %s", socketPath.c_str());
      SleepOneSecond();
      continue;
    }
    serveConnection(socket);
    SleepOneSecond();
  }
}

void TLStream::serveConnection(int socket) {
  if (!publishSocket(socket)) {
    // Stopped while connecting: nothing to read for.
    NSLog("PINH: Stream exit");
    close(socket);
    return;
  }
  if (spspps_ != nullptr) {
    CFRelease(spspps_);
    spspps_ = nullptr;
  }
  VTDecompressionSessionRef session = nullptr;
  bool firstPacket = true;
  TLReceiveBuffer buffer;
  for (;;) {
    TLPacket packet;
    TLPacketStatus status = TLReadPacket(socket, &buffer, &packet);
    if (status == TLPacketStatus::End) {
      NSLog("PINH: Stream End %ld", long(packet.endValue));
      break;
    }
    if (status == TLPacketStatus::BadLength) {
      NSLog("PINH: Stream bad packet length %u", packet.length);
      break;
    }
    uint8_t* payload = buffer.bytes.get();
    if (firstPacket) {
      TLParameterSets sets;
      if (!TLSplitParameterSets(payload, packet.payloadSize, &sets)) {
        NSLog("PINH: Stream parameter sets malformed %ld", long(packet.payloadSize));
        break;
      }
      NSLog("PINH: Stream parameter sets %ld %ld", long(sets.spsSize), long(sets.ppsSize));
      const uint8_t* pointers[2] = {sets.sps, sets.pps};
      const size_t sizes[2] = {sets.spsSize, sets.ppsSize};
      OSStatus err = CMVideoFormatDescriptionCreateFromH264ParameterSets(
          kCFAllocatorDefault, 2, pointers, sizes, 4, &spspps_);
      if (err != noErr) {
        NSLog("PINH: Err %d in CMVideoFormatDescriptionCreateFromH264ParameterSets", err);
      }
      VTDecompressionOutputCallbackRecord callback{&decompressionSessionDecodeFrameCallback, this};
      err = VTDecompressionSessionCreate(nullptr, spspps_, nullptr, nullptr, &callback, &session);
      if (err != noErr) {
        NSLog("PINH: Err %d in VTDecompressionSessionCreate", err);
        session = nullptr;
      }
      firstPacket = false;
    } else {
      TLPictureFrame frame;
      if (TLConvertPicture(payload, packet.payloadSize, packet.sync, &frame)) {
        decodeFrame(frame.bytes, frame.length, session, TLPresentationNanos(packet.timestampMs),
                    packet.sync);
      } else {
        NSLog("PINH: Stream picture too short %ld", long(packet.payloadSize));
      }
    }
    if (!serving_.load()) break;
  }
  NSLog("PINH: Stream exit");
  if (session != nullptr) {
    VTDecompressionSessionInvalidate(session);
    CFRelease(session);
  }
  retractSocket(socket);
}

void TLStream::decodeFrame(uint8_t* frame, int32_t frameLength, VTDecompressionSessionRef session,
                           int64_t presentationTimeNs, bool sync) {
  if (isQueueFull()) {
    NSLog("PINH: Queue is full, bailing out");
    return;
  }
  CMBlockBufferRef block = nullptr;
  OSStatus err = CMBlockBufferCreateWithMemoryBlock(kCFAllocatorDefault, nullptr,
                                                    size_t(frameLength), kCFAllocatorDefault,
                                                    nullptr, 0, size_t(frameLength), 0, &block);
  if (err != noErr) {
    NSLog("PINH: CMBlockBufferCreateWithMemoryBlock err %d", err);
  } else {
    err = CMBlockBufferReplaceDataBytes(frame, block, 0, size_t(frameLength));
    if (err != noErr) NSLog("PINH: CMBlockBufferReplaceDataBytes err %d", err);
  }

  CMSampleTimingInfo timing;
  timing.duration = CMTimeMake(0, 1);
  timing.presentationTimeStamp = CMTimeMake(presentationTimeNs, 1000000000);
  timing.decodeTimeStamp = kCMTimeInvalid;
  const size_t sampleSize = size_t(frameLength);
  CMSampleBufferRef sample = nullptr;
  err = CMSampleBufferCreate(kCFAllocatorDefault, block, true, nullptr, nullptr, spspps_, 1, 1,
                             &timing, 1, &sampleSize, &sample);
  if (err != noErr) {
    NSLog("PINH: CMIOSampleBufferCreate err %d", err);
  } else {
    err = VTDecompressionSessionDecodeFrame(session, sample, kDecodeFlags, nullptr, nullptr);
    if (err != noErr) NSLog("PINH: VTDecompressionSessionDecodeFrame err %d", err);
  }
  if (sample != nullptr) CFRelease(sample);
  if (block != nullptr) CFRelease(block);
}

void TLStream::decompressionSessionDecodeFrameCallback(void* context, void* frameContext,
                                                       OSStatus status, VTDecodeInfoFlags flags,
                                                       CVImageBufferRef imageBuffer,
                                                       CMTime presentationTime,
                                                       CMTime presentationDuration) {
  if (status != noErr || imageBuffer == nullptr) return;
  static_cast<TLStream*>(context)->sendFrame(imageBuffer, presentationTime, presentationDuration);
}

// ---- Delivery ----------------------------------------------------------------------------------

CMSimpleQueueRef TLStream::queue() {
  std::call_once(queueOnce_, [this] {
    OSStatus err = CMSimpleQueueCreate(kCFAllocatorDefault, kQueueCapacity, &queue_);
    if (err != noErr) {
      NSLog("PINH: Err %d in CMSimpleQueueCreate", err);
      queue_ = nullptr;
    }
  });
  return queue_;
}

CMIOStreamClockRef TLStream::clock() {
  std::call_once(clockOnce_, [this] {
    OSStatus err = CMIOStreamClockCreate(kCFAllocatorDefault, CFSTR("Pinhole::Stream::clock"), this,
                                         CMTimeMake(1, 10), 100, 10, &clock_);
    if (err != noErr) {
      NSLog("PINH: Error %d from CMIOStreamClockCreate", err);
      clock_ = nullptr;
    }
  });
  return clock_;
}

CMSimpleQueueRef TLStream::copyBufferQueueWithAlteredProc(CMIODeviceStreamQueueAlteredProc proc,
                                                          void* refCon) {
  {
    std::lock_guard<std::mutex> lock(alteredLock_);
    alteredProc_ = proc;
    alteredRefCon_ = refCon;
  }
  CMSimpleQueueRef result = queue();
  if (result != nullptr) CFRetain(result);
  return result;
}

bool TLStream::isQueueFull() {
  CMSimpleQueueRef q = queue();
  if (q == nullptr) return false;
  int32_t capacity = CMSimpleQueueGetCapacity(q);
  if (capacity == 0) return false;
  return float(CMSimpleQueueGetCount(q)) / float(capacity) >= 1.0f;
}

uint64_t TLStream::nextSequenceNumber() {
  // Unsigned arithmetic: the number after the largest is 0.
  return sequenceNumber_.fetch_add(1) + 1;
}

CMSampleTimingInfo TLStream::createTimingForTimingEvent(int64_t eventTimeNs) {
  CMTime eventTime = CMTimeMake(eventTimeNs, 1000000000);
  CMSampleTimingInfo timing;
  timing.duration = CMTimeMake(kFrameDuration, kTimescale);
  timing.presentationTimeStamp =
      CMTimeConvertScale(eventTime, kTimescale, kCMTimeRoundingMethod_RoundHalfAwayFromZero);
  timing.decodeTimeStamp = kCMTimeInvalid;
  OSStatus err = CMIOStreamClockPostTimingEvent(timing.presentationTimeStamp, mach_absolute_time(),
                                                true, clock());
  if (err != noErr) NSLog("PINH: CMIOStreamClockPostTimingEvent err %d", err);
  return timing;
}

void TLStream::sendFrame(CVImageBufferRef imageBuffer, CMTime presentationTime, CMTime duration) {
  if (isQueueFull()) {
    NSLog("PINH: Queue is full, bailing out");
    return;
  }
  // Seconds to whole nanoseconds, truncated; a time that is no number counts as 0.
  double nanos = CMTimeGetSeconds(presentationTime) * 1e9;
  int64_t eventTimeNs = 0;
  if (std::isfinite(nanos)) {
    eventTimeNs = nanos >= 9.2e18 ? INT64_MAX : nanos <= -9.2e18 ? INT64_MIN : int64_t(nanos);
  }
  CMSampleTimingInfo timing = createTimingForTimingEvent(eventTimeNs);
  uint64_t sequence = nextSequenceNumber();

  CMVideoFormatDescriptionRef format = nullptr;
  CMVideoFormatDescriptionCreateForImageBuffer(kCFAllocatorDefault, imageBuffer, &format);
  if (decodeFormat_.load() == nullptr) {
    CMVideoFormatDescriptionRef first = nullptr;
    if (CMVideoFormatDescriptionCreateForImageBuffer(kCFAllocatorDefault, imageBuffer, &first) ==
            noErr &&
        first != nullptr) {
      CMFormatDescriptionRef expected = nullptr;
      if (decodeFormat_.compare_exchange_strong(expected, first)) {
        const uint32_t id = objectId();
        CMIOObjectPropertyAddress changed = {kCMIOStreamPropertyFormatDescriptions,
                                             kCMIOObjectPropertyScopeGlobal, 0};
        CMIOObjectPropertiesChanged(TLPlugInRef(), id, 1, &changed);
        changed.mSelector = kCMIOStreamPropertyFormatDescription;
        CMIOObjectPropertiesChanged(TLPlugInRef(), id, 1, &changed);
      } else {
        CFRelease(first);
      }
    }
  }

  CMSampleBufferRef sample = nullptr;
  OSStatus err =
      CMIOSampleBufferCreateForImageBuffer(kCFAllocatorDefault, imageBuffer, format, &timing,
                                           sequence, kCMIOSampleBufferNoDiscontinuities, &sample);
  if (format != nullptr) CFRelease(format);
  if (err != noErr || sample == nullptr) {
    NSLog("PINH: CMIOSampleBufferCreateForImageBuffer err %d", err);
    return;
  }
  // The client may dequeue and release the buffer at once; our own reference keeps it valid
  // for the callback.
  CFRetain(sample);
  if (CMSimpleQueueEnqueue(queue(), sample) != noErr) {
    CFRelease(sample);
    CFRelease(sample);
    return;
  }
  CMIODeviceStreamQueueAlteredProc proc;
  void* refCon;
  {
    std::lock_guard<std::mutex> lock(alteredLock_);
    proc = alteredProc_;
    refCon = alteredRefCon_;
  }
  if (proc != nullptr) proc(objectId(), sample, refCon);
  CFRelease(sample);
}

void TLStream::sendInactiveImage() {
  CMSampleTimingInfo timing = createTimingForTimingEvent(0);
  CVPixelBufferRef pixels = fastImageFromNSImage(inactiveImage_.get());
  if (pixels == nullptr) return;
  CMVideoFormatDescriptionRef format = nullptr;
  CMVideoFormatDescriptionCreateForImageBuffer(kCFAllocatorDefault, pixels, &format);
  uint64_t sequence = nextSequenceNumber();
  CMSampleBufferRef sample = nullptr;
  OSStatus err =
      CMIOSampleBufferCreateForImageBuffer(kCFAllocatorDefault, pixels, format, &timing, sequence,
                                           kCMIOSampleBufferNoDiscontinuities, &sample);
  CFRelease(pixels);
  if (format != nullptr) CFRelease(format);
  if (err != noErr || sample == nullptr) {
    NSLog("PINH: CMIOSampleBufferCreateForImageBuffer err %d", err);
    return;
  }
  if (CMSimpleQueueEnqueue(queue(), sample) != noErr) CFRelease(sample);
}

CVPixelBufferRef TLStream::fastImageFromNSImage(const NSImage* image) {
  if (image == nullptr) return nullptr;
  const NSSize size = image->size();
  const size_t width = size_t(size.width);
  const size_t height = size_t(size.height);
  const void* keys[2] = {kCVPixelBufferCGImageCompatibilityKey,
                         kCVPixelBufferCGBitmapContextCompatibilityKey};
  const void* values[2] = {kCFBooleanTrue, kCFBooleanTrue};
  CFDictionaryRef attributes =
      CFDictionaryCreate(kCFAllocatorDefault, keys, values, 2, &kCFTypeDictionaryKeyCallBacks,
                         &kCFTypeDictionaryValueCallBacks);
  CVPixelBufferRef pixels = nullptr;
  CVReturn created = CVPixelBufferCreate(kCFAllocatorDefault, width, height,
                                         kCVPixelFormatType_32ARGB, attributes, &pixels);
  CFRelease(attributes);
  if (created != kCVReturnSuccess || pixels == nullptr) return nullptr;
  CVPixelBufferLockBaseAddress(pixels, 0);

  CGColorSpaceRef space = CGColorSpaceCreateWithName(kCGColorSpaceGenericRGB);
  CGContextRef context =
      CGBitmapContextCreate(CVPixelBufferGetBaseAddress(pixels), width, height, 8,
                            CVPixelBufferGetBytesPerRow(pixels), space, kCGImageAlphaNoneSkipFirst);
  if (context == nullptr) {
    NSLog("could not create context");
    if (space != nullptr) CGColorSpaceRelease(space);
    CVPixelBufferUnlockBaseAddress(pixels, 0);
    CFRelease(pixels);
    return nullptr;
  }
  NSGraphicsContext::saveGraphicsState();
  NSGraphicsContext::setCurrentContext(
      NSGraphicsContext::graphicsContextWithGraphicsPort(context, false));
  image->compositeToPoint(NSPoint{0, 0}, NSCompositingOperationCopy);
  NSGraphicsContext::restoreGraphicsState();
  CVPixelBufferUnlockBaseAddress(pixels, 0);
  CGContextRelease(context);
  CGColorSpaceRelease(space);
  return pixels;
}

CMFormatDescriptionRef TLStream::getFormatDescription() {
  if (CMFormatDescriptionRef format = decodeFormat_.load()) {
    CFRetain(format);
    return format;
  }
  CMVideoFormatDescriptionRef format = nullptr;
  OSStatus err = CMVideoFormatDescriptionCreate(kCFAllocatorDefault, kCMVideoCodecType_422YpCbCr8,
                                                1280, 720, nullptr, &format);
  if (err != noErr) {
    NSLog("PINH: Error %d from CMVideoFormatDescriptionCreate", err);
    return nullptr;
  }
  return format;
}

// ---- Properties --------------------------------------------------------------------------------

bool TLStream::hasPropertyWithAddress(CMIOObjectPropertyAddress address) {
  switch (address.mSelector) {
    case kCMIOStreamPropertyFrameRateRanges:
    case kCMIOObjectPropertyElementName:
    case kCMIOObjectPropertyName:
    case kCMIOStreamPropertyMinimumFrameRate:
    case kCMIOStreamPropertyFrameRates:
    case kCMIOStreamPropertyFrameRate:
    case kCMIOStreamPropertyFormatDescription:
    case kCMIOStreamPropertyFormatDescriptions:
    case kCMIOStreamPropertyClock:
      return true;
    case kCMIOStreamPropertyDirection:
      LogToDo(address);
      return false;
    default:
      if (IsToDoProperty(address.mSelector)) {
        LogToDo(address);
      } else {
        LogUnhandled("hasPropertyWithAddress", address);
      }
      return false;
  }
}

bool TLStream::isPropertySettableWithAddress(CMIOObjectPropertyAddress address) {
  LogUnhandled("isPropertySettableWithAddress", address);
  return false;
}

uint32_t TLStream::getPropertyDataSizeWithAddress(CMIOObjectPropertyAddress address,
                                                  uint32_t qualifierDataSize,
                                                  const void* qualifierData) {
  switch (address.mSelector) {
    case kCMIOStreamPropertyFrameRateRanges:
      return sizeof(FrameRateRange);
    case kCMIOObjectPropertyElementName:
    case kCMIOObjectPropertyName:
    case kCMIOStreamPropertyFormatDescription:
    case kCMIOStreamPropertyFormatDescriptions:
    case kCMIOStreamPropertyClock:
      return sizeof(CFTypeRef);
    case kCMIOStreamPropertyMinimumFrameRate:
    case kCMIOStreamPropertyFrameRates:
    case kCMIOStreamPropertyFrameRate:
      return sizeof(Float64);
    case kCMIOStreamPropertyDirection:
      return sizeof(UInt32);
    case kCMIOStreamPropertyInitialPresentationTimeStampForLinkedAndSyncedAudio:
      return 24;
    case kCMIOObjectPropertyElementCategoryName:
    case kCMIOObjectPropertyElementNumberName:
    case kCMIOObjectPropertyManufacturer:
      return sizeof(CFTypeRef);
    case kCMIODevicePropertyLatency:
    case kCMIOStreamPropertyOutputBuffersNeededForThrottledPlayback:
    case kCMIOStreamPropertyStartingChannel:
    case kCMIOStreamPropertyTerminalType:
      return sizeof(UInt32);
    default:
      LogUnhandled("getPropertyDataSizeWithAddress", address);
      return 0;
  }
}

void TLStream::getPropertyDataWithAddress(CMIOObjectPropertyAddress address,
                                          uint32_t qualifierDataSize, const void* qualifierData,
                                          uint32_t dataSize, uint32_t* dataUsed, void* data) {
  const uint32_t selector = address.mSelector;
  switch (selector) {
    case kCMIOStreamPropertyFrameRateRanges: {
      FrameRateRange range{kFrameRate, kFrameRate};
      TLWritePropertyValue(kOwner, selector, &range, sizeof(range), dataSize, dataUsed, data);
      return;
    }
    case kCMIOObjectPropertyElementName:
      WriteObject(selector, dataSize, dataUsed, data,
                  []() -> CFTypeRef { return CFSTR("Pinhole Stream Element"); });
      return;
    case kCMIOObjectPropertyName:
      WriteObject(selector, dataSize, dataUsed, data,
                  []() -> CFTypeRef { return CFSTR("Pinhole Stream"); });
      return;
    case kCMIOStreamPropertyMinimumFrameRate:
    case kCMIOStreamPropertyFrameRates:
    case kCMIOStreamPropertyFrameRate: {
      Float64 rate = kFrameRate;
      TLWritePropertyValue(kOwner, selector, &rate, sizeof(rate), dataSize, dataUsed, data);
      return;
    }
    case kCMIOStreamPropertyFormatDescription:
      WriteObject(selector, dataSize, dataUsed, data,
                  [this]() -> CFTypeRef { return getFormatDescription(); });
      return;
    case kCMIOStreamPropertyFormatDescriptions:
      WriteObject(selector, dataSize, dataUsed, data, [this]() -> CFTypeRef {
        CMFormatDescriptionRef format = getFormatDescription();
        const void* values[1] = {format};
        CFArrayRef array = CFArrayCreate(kCFAllocatorDefault, values, format != nullptr ? 1 : 0,
                                         &kCFTypeArrayCallBacks);
        if (format != nullptr) CFRelease(format);
        return array;
      });
      return;
    case kCMIOStreamPropertyClock:
      WriteObject(selector, dataSize, dataUsed, data, [this]() -> CFTypeRef {
        CMIOStreamClockRef streamClock = clock();
        return streamClock != nullptr ? CFRetain(streamClock) : nullptr;
      });
      return;
    case kCMIOStreamPropertyDirection: {
      UInt32 direction = 1;
      TLWritePropertyValue(kOwner, selector, &direction, sizeof(direction), dataSize, dataUsed,
                           data);
      return;
    }
    default:
      if (IsToDoProperty(selector)) {
        LogToDo(address);
        return;
      }
      LogUnhandled("getPropertyDataWithAddress", address);
      if (dataUsed != nullptr) *dataUsed = 0;
      return;
  }
}

void TLStream::setPropertyDataWithAddress(CMIOObjectPropertyAddress address,
                                          uint32_t qualifierDataSize, const void* qualifierData,
                                          uint32_t dataSize, const void* data) {
  LogUnhandled("setPropertyDataWithAddress", address);
}
