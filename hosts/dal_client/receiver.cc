// Draining the plug-in's queue and counting what arrives.
#include "hosts/dal_client/receiver.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "media/pattern.h"

namespace dal_client {

// Takes sample buffers off the plug-in's queue and keeps statistics about them, one cycle at a
// time. The plug-in's callback records when a sample was queued and wakes Drain, which empties the
// queue, pairs samples with those times by address, and passes them to Account and then to the
// handler. A mutex guards what the callback shares with Drain: the times, the callback counts and
// the stopped flag. The rest of the cycle's figures have no lock, so BeginCycle, Drain and
// EndCycle belong on one thread.
double Percentile(const std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  // Nearest rank counts from 1, the vector from 0. With 4 values, p = 50 gives rank 2 and index 1,
  // and p = 95 gives ceil(3.8) = 4 and index 3. Rank 0 (p = 0) stays at index 0, as subtracting 1
  // would wrap the unsigned value.
  size_t index = static_cast<size_t>(std::ceil(p / 100.0 * sorted.size()));
  index = index == 0 ? 0 : index - 1;
  return sorted[std::min(index, sorted.size() - 1)];
}

// The namespace is spelled out because the plain name would find this one-argument member first
// and not compile.
double CycleStats::Percentile(double p) const { return dal_client::Percentile(latenciesMs, p); }

bool PacketLatencyMs(CMSampleBufferRef sample, uint64_t atNs, double* latencyMs) {
  // The packet's timestamp is the server's host clock in milliseconds, low 32 bits.
  CMTime pts = CMSampleBufferGetPresentationTimeStamp(sample);
  // Brings the timestamp to whole milliseconds whatever its own timescale; an invalid time stays
  // invalid and is turned away on the next line.
  CMTime ms = CMTimeConvertScale(pts, 1000, kCMTimeRoundingMethod_RoundHalfAwayFromZero);
  if (!CMTIME_IS_VALID(ms)) return false;
  uint64_t wrap = uint64_t{1} << 32;
  uint64_t sentMs = static_cast<uint64_t>(ms.value) % wrap;
  uint64_t atUs = atNs / 1000;
  // Difference modulo 2^32 ms, taken in microseconds.
  uint64_t periodUs = wrap * 1000;
  // Adding a full period before subtracting keeps the unsigned value from going below zero when
  // the counter has wrapped. Sent at 4294967290 ms and received 10 ms after the wrap, the result
  // is 6000 + 10000 = 16000 microseconds, so 16 ms.
  uint64_t diffUs = (atUs % periodUs + periodUs - sentMs * 1000) % periodUs;
  // A packet stamped slightly ahead of `atNs` shows up as almost a whole period, about 49 days.
  // The one-minute limit rejects it along with stamps from an unrelated clock that land outside
  // that minute.
  if (diffUs >= 60ull * 1000 * 1000) return false;
  *latencyMs = diffUs / 1000.0;
  return true;
}

// May run before or after Drain has taken the sample off the queue. If Drain came first, the
// address is in dequeuedFirst_ and is merely struck off; storing a time then would leave an entry
// that a later sample at the same address could pick up.
void Receiver::QueueAltered(CMIOStreamID, void* token, void* refCon) {
  auto* self = static_cast<Receiver*>(refCon);
  // Read before taking the mutex, so time spent waiting for Drain does not count as latency.
  uint64_t now = mach_absolute_time();
  std::lock_guard<std::mutex> lock(self->mutex_);
  // The sample may already be dequeued and released: only its address is used, never the object.
  if (self->dequeuedFirst_.erase(token) == 0) self->enqueueTimes_[token] = now;
  ++self->pendingCallbacks_;
  if (self->stopped_) ++self->lateCallbacks_;
  self->altered_.notify_all();
}

// Takes the mutex so that a callback sees the flag either before or after the change. Passing
// false ends the counting of late callbacks but keeps the count so far.
void Receiver::setStopped(bool stopped) {
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_ = stopped;
}

int64_t Receiver::lateCallbacks() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lateCallbacks_;
}

int64_t Receiver::Drain(int waitMs, const SampleHandler& handler) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is a count, so a callback that arrived before this call ends the wait at once.
    // After a timeout the queue is still emptied, which picks up samples that came without a
    // callback.
    altered_.wait_for(lock, std::chrono::milliseconds(waitMs),
                      [&] { return pendingCallbacks_ > 0; });
    cycle_.callbacks += pendingCallbacks_;
    pendingCallbacks_ = 0;
    // A sample the queue refused still gets its callback; forget such addresses after a while so
    // a later sample at the same address is not matched with them.
    uint64_t now = mach_absolute_time();
    // Times of still pictures go this way too, since the loop below does not look them up. `now`
    // is read under the lock, after the stored times were taken, so the unsigned difference cannot
    // wrap.
    for (auto it = enqueueTimes_.begin(); it != enqueueTimes_.end();) {
      it = now - it->second > 2000000000ull ? enqueueTimes_.erase(it) : std::next(it);
    }
  }
  int64_t count = 0;
  // Runs without holding the mutex, so a slow handler does not block the plug-in's callback.
  while (const void* element = CMSimpleQueueDequeue(queue_)) {
    auto sample = static_cast<CMSampleBufferRef>(const_cast<void*>(element));
    CVImageBufferRef image = CMSampleBufferGetImageBuffer(sample);
    // The still picture is drawn into 32-bit ARGB; decoded pictures come in the decoder's format.
    bool fromStream = CVPixelBufferGetPixelFormatType(image) != kCVPixelFormatType_32ARGB;
    // The fallback when the callback has not run yet: the moment of dequeuing stands in for the
    // moment of queuing.
    uint64_t enqueueNs = mach_absolute_time();
    if (fromStream) {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = enqueueTimes_.find(element);
      if (it != enqueueTimes_.end()) {
        enqueueNs = it->second;
        enqueueTimes_.erase(it);
      } else {
        dequeuedFirst_.insert(element);
      }
    }
    Account(sample, fromStream, enqueueNs);
    // The handler borrows the sample. The queue's reference is released right after, so a handler
    // that keeps the sample must retain it.
    if (handler) handler(sample, fromStream);
    CFRelease(sample);
    ++count;
  }
  return count;
}

void Receiver::Account(CMSampleBufferRef sample, bool fromStream, uint64_t enqueueNs) {
  ++cycle_.frames;
  uint64_t sequence = CMIOSampleBufferGetSequenceNumber(sample);
  // The first sample has no predecessor to compare with. Going from 8 to 11 counts as one gap, not
  // two, and a repeated number counts as well. Still pictures are part of the same sequence, which
  // is why this precedes the split by source.
  if (haveSequence_ && sequence != lastSequence_ + 1) ++cycle_.sequenceGaps;
  haveSequence_ = true;
  lastSequence_ = sequence;
  if (!fromStream) {
    ++cycle_.inactiveFrames;
    return;
  }
  ++cycle_.streamFrames;
  uint64_t now = mach_absolute_time();
  if (firstStreamNs_ == 0) firstStreamNs_ = now;
  lastStreamNs_ = now;
  CMFormatDescriptionRef format = CMSampleBufferGetFormatDescription(sample);
  CMVideoDimensions d = CMVideoFormatDescriptionGetDimensions(format);
  cycle_.lastFormat = std::to_string(d.width) + "x" + std::to_string(d.height);
  double latencyMs = 0;
  if (measureLatency_ && PacketLatencyMs(sample, enqueueNs, &latencyMs)) {
    cycle_.latenciesMs.push_back(latencyMs);
  }
  if (checkPattern_) {
    CVImageBufferRef image = CMSampleBufferGetImageBuffer(sample);
    // The pixels may be read by the CPU only between lock and unlock, and both calls must be given
    // the same flags.
    CVPixelBufferLockBaseAddress(image, kCVPixelBufferLock_ReadOnly);
    const uint8_t* luma = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(image, 0));
    // Stays -1 when the plane has no address, which is then counted as unreadable, like a pattern
    // that could not be read.
    int64_t number = -1;
    if (luma != nullptr) {
      number = media::ReadFrameNumberFromLuma(
          luma, static_cast<int>(CVPixelBufferGetWidth(image)),
          static_cast<int>(CVPixelBufferGetHeight(image)),
          static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(image, 0)));
    }
    CVPixelBufferUnlockBaseAddress(image, kCVPixelBufferLock_ReadOnly);
    if (number < 0) {
      ++cycle_.patternUnreadable;
    } else {
      ++cycle_.patternRead;
      if (cycle_.patternFirst < 0) cycle_.patternFirst = number;
      cycle_.patternLast = number;
    }
  }
}

// Leaves the late callback count and callbacks not yet collected by Drain alone; the latter are
// counted in the new cycle.
void Receiver::BeginCycle() {
  cycle_ = CycleStats();
  firstStreamNs_ = lastStreamNs_ = 0;
}

CycleStats Receiver::EndCycle() {
  CycleStats result = cycle_;
  // N pictures span N - 1 intervals: 31 pictures over one second give 30 fps. With fewer than two,
  // or no time between first and last, fps stays 0 and no division by zero occurs.
  if (cycle_.streamFrames > 1 && lastStreamNs_ > firstStreamNs_) {
    result.fps =
        (cycle_.streamFrames - 1) * 1e9 / static_cast<double>(lastStreamNs_ - firstStreamNs_);
  }
  return result;
}

}  // namespace dal_client
