// Feeds arbitrary bytes to the sample-file reader as a video and as an audio stream, converting
// what it accepts the way camtap-reader does; then salvages them, which must always succeed and
// keep a part that the strict reading accepts whole, with the same records.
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

  camtap_reader::Salvage salvage;
  camtap_reader::VideoSummary kept, again;
  if (!camtap_reader::readVideoStream(data, size, {}, &kept, &error, &salvage) ||
      salvage.keptBytes > size || (salvage.stopped && salvage.offset < salvage.keptBytes) ||
      !camtap_reader::readVideoStream(data, salvage.keptBytes, {}, &again, &error) ||
      again.records != kept.records || again.lastTimeMs != kept.lastTimeMs) {
    __builtin_trap();
  }
  camtap_reader::AudioSummary keptAudio, againAudio;
  if (!camtap_reader::readAudioStream(data, size, {}, &keptAudio, &error, &salvage) ||
      salvage.keptBytes > size ||
      !camtap_reader::readAudioStream(data, salvage.keptBytes, {}, &againAudio, &error) ||
      againAudio.records != keptAudio.records || againAudio.frames != keptAudio.frames) {
    __builtin_trap();
  }
  return 0;
}
