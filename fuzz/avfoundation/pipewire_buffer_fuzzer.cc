// Buffers a PipeWire node hands over: whatever geometry and bytes another process claims, the
// planes found lie within the memory and converting them reads nothing outside it.
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/avfoundation/backends/pipewire/audio_samples.h"
#include "platform/avfoundation/backends/pipewire/raw_picture.h"

namespace {

struct Reader {
  const uint8_t* data;
  size_t size;
  uint64_t take(int bytes) {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) {
      value = value << 8 | (size ? *data : 0);
      if (size) ++data, --size;
    }
    return value;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace avf::pipewire;
  Reader in{data, size};
  const std::vector<PixelFormat>& formats = avf::pipewire::AllPixelFormats();
  const PixelFormat format = formats[in.take(1) % formats.size()];
  // Small pictures keep each run fast; the checks do not depend on the size.
  const int width = static_cast<int>(in.take(1) % 96) - 2;
  const int height = static_cast<int>(in.take(1) % 96) - 2;
  const int blockCount = static_cast<int>(in.take(1) % 4);
  std::vector<BufferBlock> blocks(blockCount);
  for (BufferBlock& b : blocks) {
    b.offset = in.take(1) & 0x80 ? in.take(8) : in.take(2);
    b.size = in.take(1) & 0x80 ? in.take(8) : in.take(2);
    const uint64_t stride = in.take(2);
    b.stride = in.take(1) & 0x80 ? -static_cast<int64_t>(stride) : static_cast<int64_t>(stride);
  }
  // The rest is the memory every block maps (a copy, so that reading past it is caught).
  std::vector<uint8_t> memory(in.data, in.data + in.size);
  for (BufferBlock& b : blocks) {
    b.data = memory.empty() ? nullptr : memory.data();
    b.maxsize = memory.size();
  }
  PictureLayout layout;
  std::string error;
  if (LocatePlanes(format, width, height, blocks, &layout, &error)) {
    PictureConverter converter;
    media::Frame out;
    converter.convert(format, width, height, layout, 16, 16, &out, &error);
    // At its own size a picture goes through the converters that read the producer's memory
    // directly.
    if (width > 0 && height > 0 && width % 2 == 0 && height % 2 == 0) {
      converter.convert(format, width, height, layout, width, height, &out, &error);
    }
  }
  avf::CFHolder audio =
      avf::MakeFloatAudioFormat(48000, static_cast<uint32_t>(blockCount ? blockCount : 1));
  MakePlanarFloatSample(audio.format(), blocks, CMTimeMake(0, 48000), &error);
  return 0;
}
