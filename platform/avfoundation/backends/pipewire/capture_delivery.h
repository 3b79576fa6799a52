// The thread on which a PipeWire capture hands its samples to the session: video pictures wait
// here to be encoded (up to a second's worth, bounded in bytes; a picture that finds the line full
// is dropped and reported as dropped), audio buffers wait to be delivered (up to a bound, beyond
// which they are discarded), and the capture's end with an error is reported after everything
// before it. The loop thread of the connection only copies pictures out of PipeWire's buffers and
// posts them, so PipeWire gets its buffers back at once whatever encoding costs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/frame.h"
#include "platform/avfoundation/AVCaptureBackend.h"
#include "platform/avfoundation/AVCaptureSamples.h"
#include "platform/avfoundation/backends/pipewire/h264_samples.h"

namespace avf::pipewire {

class CaptureDelivery {
 public:
  // Pictures wait for the encoder while fewer than kMaxWaitingPictures wait and they hold less
  // than kMaxWaitingBytes, but kMinWaitingPictures may wait whatever their size. Enough to ride
  // out a new encoder after a size change (tens of milliseconds) without losing a picture.
  static constexpr size_t kMaxWaitingPictures = 30;
  static constexpr size_t kMinWaitingPictures = 3;
  static constexpr size_t kMaxWaitingBytes = size_t{48} << 20;
  // Audio buffers waiting beyond this many are discarded (about 5 s of 1024-frame buffers).
  static constexpr size_t kMaxWaitingAudio = 256;

  // `name` names the device in log lines.
  CaptureDelivery(DeviceSink* sink, std::string name);
  // Discards what waits and joins the thread; the sink is not called any more.
  ~CaptureDelivery();
  CaptureDelivery(const CaptureDelivery&) = delete;
  CaptureDelivery& operator=(const CaptureDelivery&) = delete;

  // An I420 picture to take from (filled by the caller, then handed to postPicture).
  media::Frame takeFrame();
  // A picture taken at host time `time` from a node at `fps` pictures per second; dropped (and
  // reported) when the line is full.
  void postPicture(media::Frame frame, int fps, CMTime time);
  // A picture the node delivered but that could not be read: reported as dropped.
  void postDrop(CMTime time, int width, int height);
  // A ready sample (audio).
  void postSample(CFHolder sample);
  // The capture ended: `error` reaches the sink after everything posted before; nothing posted
  // later is delivered. Only the first call counts.
  void postFailure(std::shared_ptr<NSError> error);

  // Counts, for tests and log lines.
  int64_t picturesDropped() const;
  int64_t audioDiscarded() const;

 private:
  struct Item {
    enum class Kind { Picture, Drop, Sample, Failure } kind;
    media::Frame frame;
    int fps = 0;
    CMTime time = kCMTimeInvalid;
    int width = 0, height = 0;
    CFHolder sample;
    std::shared_ptr<NSError> error;
  };

  void run();
  void keepSpare(media::Frame frame);
  void deliver(Item& item);
  void dropNotice(CMTime time, int width, int height);

  DeviceSink* sink_;
  std::string name_;
  H264SampleMaker encoder_;  // only touched on the thread
  bool encoderFailing_ = false;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Item> items_;
  std::vector<media::Frame> spare_;
  size_t waitingPictures_ = 0;
  size_t waitingBytes_ = 0;
  size_t waitingAudio_ = 0;
  bool failed_ = false;
  bool closing_ = false;
  int64_t picturesDropped_ = 0;
  int64_t audioDiscarded_ = 0;
  std::thread thread_;
};

}  // namespace avf::pipewire
