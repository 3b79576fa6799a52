// Fuzzes the photo path with sample data a device might hand over: the bytes are cut into samples
// of a real H.264 format and decoded; nothing may read out of bounds, and a JPEG that comes out
// must be a whole JPEG file.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "media/h264_encoder.h"
#include "platform/avfoundation/AVCaptureSamples.h"
#include "platform/avfoundation/photo_encoder.h"

namespace {

// The format of a real 64x64 stream, so the decoder gets past the parameter sets.
avf::CFHolder MakeFormat() {
  media::EncoderConfig config;
  config.width = 64;
  config.height = 64;
  std::string error;
  auto encoder = media::H264Encoder::Create(config, &error);
  if (!encoder) std::abort();
  return avf::MakeH264Format(encoder->sps(), encoder->pps());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static avf::CFHolder format = MakeFormat();
  if (!format) std::abort();
  // Each sample: a one-byte length (times 16) and that many bytes, as long as data lasts.
  std::vector<avf::CFHolder> samples;
  size_t at = 0;
  while (at < size && samples.size() < 8) {
    const size_t length = std::min<size_t>(static_cast<size_t>(data[at]) * 16, size - at - 1);
    std::vector<uint8_t> bytes(data + at + 1, data + at + 1 + length);
    at += 1 + length;
    samples.push_back(avf::MakeVideoSample(format.format(), bytes,
                                           CMTimeMake(static_cast<int64_t>(samples.size()), 30),
                                           CMTimeMake(1, 30), std::nullopt));
  }
  std::vector<uint8_t> jpeg;
  std::string error;
  if (avf::EncodePhotoFromSamples(format.format(), samples, &jpeg, &error)) {
    if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8 || jpeg[jpeg.size() - 2] != 0xFF ||
        jpeg.back() != 0xD9) {
      std::abort();
    }
  }
  return 0;
}
