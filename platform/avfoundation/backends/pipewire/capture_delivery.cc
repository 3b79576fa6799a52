// The delivery thread of a PipeWire capture: encoding, drop notices, audio, the final error.
#include "platform/avfoundation/backends/pipewire/capture_delivery.h"

#include <cstdio>

namespace avf::pipewire {

CaptureDelivery::CaptureDelivery(DeviceSink* sink, std::string name)
    : sink_(sink), name_(std::move(name)) {
  // Started in the body, once the members that run() uses are initialised.
  thread_ = std::thread([this] { run(); });
}

// An item already being delivered is finished before the join returns. Because of that join, the
// object must not be destroyed from inside a sink callback, which runs on this same thread.
CaptureDelivery::~CaptureDelivery() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock so that the thread cannot miss it between testing its wait condition and
    // going to sleep.
    closing_ = true;
    items_.clear();
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// A reused frame comes back as it was last left, with its old size and contents; with no spare,
// the caller gets an empty one to fill.
media::Frame CaptureDelivery::takeFrame() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (spare_.empty()) return media::Frame();
  media::Frame frame = std::move(spare_.back());
  spare_.pop_back();
  return frame;
}

void CaptureDelivery::postPicture(media::Frame frame, int fps, CMTime time) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed_ || closing_) return;
    Item item{};
    item.time = time;
    item.width = frame.width;
    item.height = frame.height;
    // Measured before the frame is moved away. run() subtracts the same sum, so the planes must
    // keep their sizes while the picture waits.
    const size_t bytes = frame.y.size() + frame.u.size() + frame.v.size();
    // Unpadded 1920x1080 pictures take 3110400 bytes, so 16 fit in the byte limit and the next is
    // dropped. The first three are accepted even if they exceed it.
    const bool full =
        waitingPictures_ >= kMaxWaitingPictures ||
        (waitingPictures_ >= kMinWaitingPictures && waitingBytes_ + bytes > kMaxWaitingBytes);
    if (full) {
      // The encoder is behind: this picture is lost, and said to be.
      item.kind = Item::Kind::Drop;
      ++picturesDropped_;
      if (spare_.size() <= kMinWaitingPictures) spare_.push_back(std::move(frame));
    } else {
      item.kind = Item::Kind::Picture;
      item.frame = std::move(frame);
      item.fps = fps;
      ++waitingPictures_;
      waitingBytes_ += bytes;
    }
    // Drops join the same queue, so the sink hears of a lost picture in its place among the
    // others. They do not count as waiting pictures.
    items_.push_back(std::move(item));
  }
  wake_.notify_one();
}

void CaptureDelivery::postDrop(CMTime time, int width, int height) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed_ || closing_) return;
    Item item{};
    item.kind = Item::Kind::Drop;
    item.time = time;
    item.width = width;
    item.height = height;
    ++picturesDropped_;
    items_.push_back(std::move(item));
  }
  wake_.notify_one();
}

void CaptureDelivery::postSample(CFHolder sample) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed_ || closing_) return;
    if (waitingAudio_ >= kMaxWaitingAudio) {
      // Only the first discard is logged; later ones are just counted, and the sink gets no notice
      // of them.
      if (audioDiscarded_++ == 0) {
        std::fprintf(stderr,
                     "AVCaptureDevice: %s: samples are not taken fast enough; audio "
                     "discarded\n",
                     name_.c_str());
      }
      return;
    }
    ++waitingAudio_;
    Item item{};
    item.kind = Item::Kind::Sample;
    item.sample = std::move(sample);
    items_.push_back(std::move(item));
  }
  wake_.notify_one();
}

void CaptureDelivery::postFailure(std::shared_ptr<NSError> error) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed_ || closing_) return;
    // Set on posting, not on delivery: later posts are refused at once, while items already queued
    // still go out ahead of the failure.
    failed_ = true;
    Item item{};
    item.kind = Item::Kind::Failure;
    item.error = std::move(error);
    items_.push_back(std::move(item));
  }
  wake_.notify_one();
}

int64_t CaptureDelivery::picturesDropped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return picturesDropped_;
}

int64_t CaptureDelivery::audioDiscarded() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return audioDiscarded_;
}

void CaptureDelivery::run() {
  for (;;) {
    Item item;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return closing_ || !items_.empty(); });
      // Closing wins over queued items, so nothing more is delivered once it is seen.
      if (closing_) return;
      item = std::move(items_.front());
      items_.pop_front();
      if (item.kind == Item::Kind::Picture) {
        // The picture stops counting as waiting before it is encoded, which frees its place in
        // line for another.
        --waitingPictures_;
        waitingBytes_ -= item.frame.y.size() + item.frame.u.size() + item.frame.v.size();
      }
      if (item.kind == Item::Kind::Sample) --waitingAudio_;
    }
    // Runs without the lock, so a slow encode or sink does not block the threads that post.
    deliver(item);
    if (item.kind == Item::Kind::Picture) keepSpare(std::move(item.frame));
  }
}

void CaptureDelivery::keepSpare(media::Frame frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Kept for a later picture, so that the loop thread does not allocate one per picture.
  if (spare_.size() <= kMinWaitingPictures) spare_.push_back(std::move(frame));
}

void CaptureDelivery::dropNotice(CMTime time, int width, int height) {
  // Reads the encoder, so this may run only on the delivery thread. Its format is used only if the
  // size matches the lost picture's; otherwise, or before there is one, a format without parameter
  // sets stands in.
  CFHolder format = encoder_.format();
  if (format) {
    const CMVideoDimensions size = CMVideoFormatDescriptionGetDimensions(format.format());
    if (size.width != width || size.height != height) format = CFHolder();
  }
  if (!format) {
    // A width or height that is zero or negative is replaced by 2, so the format is not asked for
    // an empty picture.
    format = MakeH264FormatWithoutParameterSets(width > 0 ? width : 2, height > 0 ? height : 2);
  }
  CFHolder notice = MakeSampleWithoutData(format.format(), time);
  if (notice) sink_->deviceDidDropSample(notice.sample());
}

void CaptureDelivery::deliver(Item& item) {
  switch (item.kind) {
    case Item::Kind::Picture: {
      std::string error;
      CFHolder sample = encoder_.encode(&item.frame, item.fps, item.time, &error);
      if (!sample) {
        // Logs once per streak of failures; the next encoded picture resets the flag. Each failed
        // picture is still reported to the sink as dropped, though picturesDropped_ does not count
        // it.
        if (!encoderFailing_) {
          std::fprintf(stderr, "AVCaptureDevice: %s: picture %dx%d not encoded: %s\n",
                       name_.c_str(), item.frame.width, item.frame.height, error.c_str());
        }
        encoderFailing_ = true;
        dropNotice(item.time, item.frame.width, item.frame.height);
        return;
      }
      encoderFailing_ = false;
      sink_->deviceDidOutputSample(sample.sample());
      return;
    }
    case Item::Kind::Drop:
      dropNotice(item.time, item.width, item.height);
      return;
    case Item::Kind::Sample:
      sink_->deviceDidOutputSample(item.sample.sample());
      return;
    case Item::Kind::Failure:
      sink_->deviceDidFail(item.error);
      return;
  }
}

}  // namespace avf::pipewire
