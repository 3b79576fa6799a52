// Feeds arbitrary bytes to the sample-file reader as a video and as an audio stream, converting
// what it accepts the way camtap-reader does.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/camtap_reader/sample_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> out;
  std::string error;
  camtap_reader::VideoSummary video;
  camtap_reader::readVideoStream(
      data, size,
      [&](const camtap_reader::VideoRecord& r) {
        camtap_reader::appendAnnexB(r.payload, r.payloadSize, &out);
      },
      &video, &error);
  out.clear();
  camtap_reader::AudioSummary audio;
  if (camtap_reader::readAudioStream(
          data, size,
          [&](const camtap_reader::AudioRecord& r) { camtap_reader::appendInterleaved(r, &out); },
          &audio, &error)) {
    std::vector<uint8_t> header;
    camtap_reader::wavHeader(audio, out.size(), &header);
  }
  return 0;
}
