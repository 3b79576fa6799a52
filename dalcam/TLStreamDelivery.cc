// Delivery to the camera client: the sample-buffer queue and the stream clock, timing and
// sequence numbers, decoded and inactive pictures, and the stream's format description.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "dalcam/TLPlugInInterface.h"
#include "dalcam/TLStream.h"

namespace {

// One second of pictures at 60 per second; beyond that, new pictures are dropped until the client
// dequeues some.
constexpr int32_t kQueueCapacity = 60;
constexpr int32_t kTimescale = 6000;
constexpr int64_t kFrameDuration = 100;  // 1/60 second at the sample timescale
// How long stop waits for a delivery under way: making a sample buffer and the client's
// callback, normally well under a millisecond.
constexpr std::chrono::milliseconds kStopWaitLimit{1000};

}  // namespace

// Admission and the closed flag share one lock, so a delivery is either listed before
// closeDelivery looks at the list or turned away. The thread's id is recorded so that
// closeDelivery can tell its own deliveries from those of others.
TLStream::DeliveryTicket::DeliveryTicket(TLStream* stream) : stream_(stream), admitted_(false) {
  std::lock_guard<std::mutex> lock(stream_->deliveryLock_);
  if (stream_->deliveryClosed_) return;
  admitted_ = true;
  stream_->deliveringThreads_.push_back(std::this_thread::get_id());
}

TLStream::DeliveryTicket::~DeliveryTicket() {
  if (!admitted_) return;
  std::lock_guard<std::mutex> lock(stream_->deliveryLock_);
  std::vector<std::thread::id>& threads = stream_->deliveringThreads_;
  // Removes one entry, not all of them, since a thread may hold several tickets at once. The
  // ticket must end on the thread that created it, or the search finds nothing to erase.
  threads.erase(std::find(threads.begin(), threads.end(), std::this_thread::get_id()));
  stream_->deliveryEnded_.notify_all();
}

void TLStream::openDelivery() {
  std::lock_guard<std::mutex> lock(deliveryLock_);
  deliveryClosed_ = false;
}

// Refuses new deliveries first, then waits for those under way. When the client stops the stream
// from inside its queue callback, the calling thread's own ticket cannot end until this returns,
// so it is left out of the wait. With two deliveries listed and one of them its own, the wait ends
// when one remains. After the time limit it returns anyway, with delivery still closed.
void TLStream::closeDelivery() {
  std::unique_lock<std::mutex> lock(deliveryLock_);
  deliveryClosed_ = true;
  const auto ownDeliveries =
      std::count(deliveringThreads_.begin(), deliveringThreads_.end(), std::this_thread::get_id());
  if (!deliveryEnded_.wait_for(lock, kStopWaitLimit,
                               [&] { return std::ssize(deliveringThreads_) <= ownDeliveries; })) {
    NSLog("PINH: Stream stop: a picture delivery still runs after %lld ms",
          static_cast<long long>(kStopWaitLimit.count()));
  }
}

// Created on first use, by whichever thread comes first. A failed creation is not tried again:
// call_once counts as done, and later calls return null. The stream keeps the reference, so
// callers that hand the queue out must retain it.
CMSimpleQueueRef TLStream::queue() {
  std::call_once(queueOnce_, [this] {
    OSStatus err = CMSimpleQueueCreate(kCFAllocatorDefault, kQueueCapacity, queue_.out());
    if (err != noErr) {
      NSLog("PINH: Err %d in CMSimpleQueueCreate", err);
      queue_.reset();
    }
  });
  return queue_.get();
}

// Made once, like the queue, and null for good if creation fails. The stream keeps ownership; the
// property code adds a reference before giving the clock to a client.
CMIOStreamClockRef TLStream::clock() {
  std::call_once(clockOnce_, [this] {
    OSStatus err = CMIOStreamClockCreate(kCFAllocatorDefault, CFSTR("Pinhole::Stream::clock"), this,
                                         CMTimeMake(1, 10), 100, 10, clock_.out());
    if (err != noErr) {
      NSLog("PINH: Error %d from CMIOStreamClockCreate", err);
      clock_.reset();
    }
  });
  return clock_.get();
}

CMSimpleQueueRef TLStream::copyBufferQueueWithAlteredProc(CMIODeviceStreamQueueAlteredProc proc,
                                                          void* refCon) {
  {
    // The callback and its context change together under the lock, so sendFrame cannot pair a new
    // callback with an old context.
    std::lock_guard<std::mutex> lock(alteredLock_);
    alteredProc_ = proc;
    alteredRefCon_ = refCon;
  }
  // The caller's own reference.
  CMSimpleQueueRef result = queue();
  if (result != nullptr) CFRetain(result);
  return result;
}

// A missing queue or a capacity of zero counts as not full, which also avoids dividing by zero. At
// a capacity of 60, 59 entries give about 0.98 and pass, while 60 give 1.0 and count as full.
bool TLStream::isQueueFull() {
  CMSimpleQueueRef q = queue();
  if (q == nullptr) return false;
  int32_t capacity = CMSimpleQueueGetCapacity(q);
  if (capacity == 0) return false;
  return float(CMSimpleQueueGetCount(q)) / float(capacity) >= 1.0f;
}

// fetch_add returns the value before the addition, so one is added again to get the new number: a
// counter at 41 yields 42. Being atomic, it gives two threads different numbers.
uint64_t TLStream::nextSequenceNumber() {
  // Unsigned arithmetic: the number after the largest is 0.
  return sequenceNumber_.fetch_add(1) + 1;
}

// Rounds the time to ticks of 1/6000 second and posts it to the stream clock along with the
// current host time, which lets the clock relate the two. For example, 1,500,000,000 ns becomes
// 9000 ticks, and 16,666,667 ns becomes 100.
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
  // Declared first and so destroyed last: the delivery counts as running until the client's
  // callback has returned and the local references below are released.
  DeliveryTicket ticket(this);
  if (!ticket.admitted()) return;
  if (isQueueFull()) {
    NSLog("PINH: Queue is full, bailing out");
    return;
  }
  // Seconds to whole nanoseconds, truncated; a time that is no number counts as 0.
  double nanos = CMTimeGetSeconds(presentationTime) * 1e9;
  int64_t eventTimeNs = 0;
  if (std::isfinite(nanos)) {
    // The bounds lie just inside the 64-bit range of about 9.22e18, because converting a double
    // beyond that range to an integer is undefined.
    eventTimeNs = nanos >= 9.2e18 ? INT64_MAX : nanos <= -9.2e18 ? INT64_MIN : int64_t(nanos);
  }
  CMSampleTimingInfo timing = createTimingForTimingEvent(eventTimeNs);
  // Taken after the queue check, so a picture dropped for a full queue uses up no number.
  uint64_t sequence = nextSequenceNumber();

  TLCFRef<CMVideoFormatDescriptionRef> format;
  CMVideoFormatDescriptionCreateForImageBuffer(kCFAllocatorDefault, imageBuffer, format.out());
  // The first decoded picture fixes the format that getFormatDescription reports. If two threads
  // get here together, the exchange lets one of them store its description and notify the client;
  // the other's is released at the end of the scope.
  if (decodeFormat_.load() == nullptr) {
    TLCFRef<CMVideoFormatDescriptionRef> first;
    if (CMVideoFormatDescriptionCreateForImageBuffer(kCFAllocatorDefault, imageBuffer,
                                                     first.out()) == noErr &&
        first) {
      CMFormatDescriptionRef expected = nullptr;
      if (decodeFormat_.compare_exchange_strong(expected, first.get())) {
        // The stream owns it from now on.
        first.release();
        const uint32_t id = objectId();
        CMIOObjectPropertyAddress changed = {kCMIOStreamPropertyFormatDescriptions,
                                             kCMIOObjectPropertyScopeGlobal, 0};
        CMIOObjectPropertiesChanged(TLPlugInRef(), id, 1, &changed);
        changed.mSelector = kCMIOStreamPropertyFormatDescription;
        CMIOObjectPropertiesChanged(TLPlugInRef(), id, 1, &changed);
      }
    }
  }

  TLCFRef<CMSampleBufferRef> sample;
  OSStatus err = CMIOSampleBufferCreateForImageBuffer(
      kCFAllocatorDefault, imageBuffer, format.get(), &timing, sequence,
      kCMIOSampleBufferNoDiscontinuities, sample.out());
  // The sample buffer keeps the format it needs.
  format.reset();
  if (err != noErr || !sample) {
    NSLog("PINH: CMIOSampleBufferCreateForImageBuffer err %d", err);
    return;
  }
  // The queue's reference goes to the client with the buffer. Ours stays: the client may dequeue
  // and release the buffer at once, and the callback still needs it.
  TLCFRef<CMSampleBufferRef> queued = TLCFRef<CMSampleBufferRef>::Retain(sample.get());
  // The queue does not retain what it holds, hence the extra reference. If the queue refuses the
  // buffer, that reference is dropped on return and the client is not called.
  if (CMSimpleQueueEnqueue(queue(), queued.get()) != noErr) return;
  queued.release();
  CMIODeviceStreamQueueAlteredProc proc;
  void* refCon;
  {
    // Copied under the lock but called outside it, so the client may register another callback
    // from within this one without deadlocking.
    std::lock_guard<std::mutex> lock(alteredLock_);
    proc = alteredProc_;
    refCon = alteredRefCon_;
  }
  if (proc != nullptr) proc(objectId(), sample.get(), refCon);
}

// Queues the still picture shown when there is no camera image, at time 0 and with a number from
// the same sequence as decoded pictures. Without an image to draw, nothing is queued.
void TLStream::sendInactiveImage() {
  DeliveryTicket ticket(this);
  if (!ticket.admitted()) return;
  CMSampleTimingInfo timing = createTimingForTimingEvent(0);
  TLCFRef<CVPixelBufferRef> pixels(fastImageFromNSImage(inactiveImage_.get()));
  if (!pixels) return;
  TLCFRef<CMVideoFormatDescriptionRef> format;
  CMVideoFormatDescriptionCreateForImageBuffer(kCFAllocatorDefault, pixels.get(), format.out());
  uint64_t sequence = nextSequenceNumber();
  TLCFRef<CMSampleBufferRef> sample;
  OSStatus err = CMIOSampleBufferCreateForImageBuffer(
      kCFAllocatorDefault, pixels.get(), format.get(), &timing, sequence,
      kCMIOSampleBufferNoDiscontinuities, sample.out());
  // The sample buffer keeps what it needs.
  pixels.reset();
  format.reset();
  if (err != noErr || !sample) {
    NSLog("PINH: CMIOSampleBufferCreateForImageBuffer err %d", err);
    return;
  }
  // The queue's reference goes to the client with the buffer; a refused buffer is released.
  if (CMSimpleQueueEnqueue(queue(), sample.get()) == noErr) sample.release();
}

// Draws the image into a new pixel buffer of the same size, with fractions of a point cut off. The
// caller owns the result; null means there was no image, or the buffer or drawing context could
// not be made.
CVPixelBufferRef TLStream::fastImageFromNSImage(const NSImage* image) {
  if (image == nullptr) return nullptr;
  const NSSize size = image->size();
  const size_t width = size_t(size.width);
  const size_t height = size_t(size.height);
  const void* keys[2] = {kCVPixelBufferCGImageCompatibilityKey,
                         kCVPixelBufferCGBitmapContextCompatibilityKey};
  const void* values[2] = {kCFBooleanTrue, kCFBooleanTrue};
  TLCFRef<CFDictionaryRef> attributes(CFDictionaryCreate(kCFAllocatorDefault, keys, values, 2,
                                                         &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks));
  TLCFRef<CVPixelBufferRef> pixels;
  CVReturn created = CVPixelBufferCreate(kCFAllocatorDefault, width, height,
                                         kCVPixelFormatType_32ARGB, attributes.get(), pixels.out());
  attributes.reset();
  if (created != kCVReturnSuccess || !pixels) return nullptr;
  // The base address is valid just while the buffer is locked, so the lock spans all the drawing
  // and is undone on the failure path too.
  CVPixelBufferLockBaseAddress(pixels.get(), 0);

  TLCFRef<CGColorSpaceRef> space(CGColorSpaceCreateWithName(kCGColorSpaceGenericRGB));
  // The context draws straight into the buffer's memory. The row length comes from the buffer
  // because rows may be padded beyond width times 4, and skipping the first byte matches the ARGB
  // layout.
  TLCFRef<CGContextRef> context(CGBitmapContextCreate(
      CVPixelBufferGetBaseAddress(pixels.get()), width, height, 8,
      CVPixelBufferGetBytesPerRow(pixels.get()), space.get(), kCGImageAlphaNoneSkipFirst));
  if (!context) {
    NSLog("could not create context");
    CVPixelBufferUnlockBaseAddress(pixels.get(), 0);
    return nullptr;
  }
  // The current graphics context is shared state, so whatever the thread was drawing to is put
  // back afterwards.
  NSGraphicsContext::saveGraphicsState();
  NSGraphicsContext::setCurrentContext(
      NSGraphicsContext::graphicsContextWithGraphicsPort(context.get(), false));
  image->compositeToPoint(NSPoint{0, 0}, NSCompositingOperationCopy);
  NSGraphicsContext::restoreGraphicsState();
  CVPixelBufferUnlockBaseAddress(pixels.get(), 0);
  return pixels.release();
}

// Both paths return a reference that the caller must release. Until a picture has been decoded, a
// 1280 by 720 description is made afresh for each call and not stored, so the first real format
// can still take its place.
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
