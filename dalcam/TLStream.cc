// Building and destroying the stream object.
#include "dalcam/TLStream.h"

#include <unistd.h>

namespace {

constexpr const char* kInactiveImageName = "tolmer-camera-inactive.jpg";

// The image from the resources of the bundle (library or program) that holds this code.
std::shared_ptr<NSImage> LoadInactiveImage() {
  std::shared_ptr<NSBundle> bundle =
      NSBundle::bundleForClass(reinterpret_cast<const void*>(&LoadInactiveImage));
  if (bundle == nullptr) return nullptr;
  return bundle->imageForResource(kInactiveImageName);
}

}  // namespace

TLStream::TLStream() : TLStream(LoadInactiveImage()) {}

TLStream::TLStream(std::shared_ptr<NSImage> inactiveImage)
    : inactiveImage_(std::move(inactiveImage)) {}

TLStream::~TLStream() {
  NSLog("PINH: Stream Dealloc");
  // The holders release the queue, the clock and the parameter sets after this body.
  if (clock_) CMIOStreamClockInvalidate(clock_.get());
  if (fifo_ >= 0) close(fifo_);
  // The first decoded picture's format, which the stream owns once published.
  TLCFRef<CMFormatDescriptionRef> decodeFormat(decodeFormat_.load());
}
