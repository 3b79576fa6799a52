// The client side of the buffer queue: the queue-altered callback, dequeuing every sample buffer,
// and what is counted about them: pictures from the stream and inactive pictures, sequence gaps,
// frame rate, latency from packet to enqueue, and the test pattern's frame numbers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include <CoreMediaIO/CoreMediaIO.h>

namespace dal_client {

struct CycleStats {
  int64_t frames = 0;
  int64_t streamFrames = 0;         // decoded pictures
  int64_t inactiveFrames = 0;       // the still picture
  int64_t sequenceGaps = 0;         // times a sequence number was not the previous one plus one
  int64_t callbacks = 0;            // queue-altered callbacks
  double fps = 0;                   // decoded pictures per second, first to last
  std::vector<double> latenciesMs;  // packet timestamp (host clock) to enqueue
  int64_t patternRead = 0;
  int64_t patternUnreadable = 0;
  int64_t patternFirst = -1, patternLast = -1;
  std::string lastFormat;

  double Percentile(double p) const;
};

// The p-th percentile (nearest rank) of `values`, 0 when there are none.
double Percentile(const std::vector<double>& values, double p);

// Latency of a sample whose packet the server stamped with the host clock (phonesim camera
// --stamp host), up to host time `atNs`. False when the sample has no usable time.
bool PacketLatencyMs(CMSampleBufferRef sample, uint64_t atNs, double* latencyMs);

class Receiver {
 public:
  // Called for each dequeued sample buffer, before it is released.
  using SampleHandler = std::function<void(CMSampleBufferRef sample, bool fromStream)>;

  explicit Receiver(CMSimpleQueueRef queue) : queue_(queue) {}

  // The queue-altered callback to register with the plug-in; `refCon` is the Receiver.
  static void QueueAltered(CMIOStreamID stream, void* token, void* refCon);

  // Waits up to `waitMs` for a callback, then dequeues everything; returns the count.
  int64_t Drain(int waitMs, const SampleHandler& handler);
  // Starts a new cycle's statistics (sequence continuity is kept across cycles).
  void BeginCycle();
  CycleStats EndCycle();

  // The queue the plug-in handed over (its callback may already be registered).
  void setQueue(CMSimpleQueueRef queue) { queue_ = queue; }
  // A host that says when its stop has returned gets the callbacks that came after it counted: a
  // plug-in must not call back once its stop has returned.
  void setStopped(bool stopped);
  int64_t lateCallbacks();
  // Latency is measured only when the server stamps packets with the host clock.
  void setMeasureLatency(bool on) { measureLatency_ = on; }
  void setCheckPattern(bool on) { checkPattern_ = on; }

 private:
  void Account(CMSampleBufferRef sample, bool fromStream, uint64_t enqueueNs);

  CMSimpleQueueRef queue_;
  std::mutex mutex_;
  std::condition_variable altered_;
  int64_t pendingCallbacks_ = 0;
  bool stopped_ = false;
  int64_t lateCallbacks_ = 0;
  std::map<const void*, uint64_t> enqueueTimes_;  // sample -> host time of its callback
  std::set<const void*> dequeuedFirst_;           // dequeued before its callback ran
  CycleStats cycle_;
  bool haveSequence_ = false;
  uint64_t lastSequence_ = 0;
  uint64_t firstStreamNs_ = 0, lastStreamNs_ = 0;
  bool measureLatency_ = false;
  bool checkPattern_ = false;
};

}  // namespace dal_client
