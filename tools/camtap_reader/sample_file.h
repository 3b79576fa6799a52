// Reading camtap's framed sample file: every record checked, described, and handed on as H.264
// elementary stream or WAV audio. Works over bytes in memory so that the same code serves the
// command-line reader, the tests and the fuzzer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace camtap_reader {

// One record of a video ("h264") stream.
struct VideoRecord {
  enum class Kind { ParameterSet, Sample };
  Kind kind = Kind::Sample;
  size_t offset = 0;  // of the length field in the file
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t timeMs = 0;  // the field as written: the capture clock modulo 2^32 ms
  int64_t clockMs = 0;  // the same time unwrapped: see readVideoStream
  uint32_t sync = 0;    // 0 in parameter-set records
  uint32_t dropped = 0;
  const uint8_t* payload = nullptr;  // parameter set with its start code, or the sample's data
  size_t payloadSize = 0;
};

struct VideoSize {
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t firstSample = 0;  // index of the first sample of this size
};

struct VideoSummary {
  uint64_t records = 0;
  uint64_t parameterSets = 0;
  uint64_t samples = 0;
  uint64_t syncSamples = 0;
  uint64_t payloadBytes = 0;
  uint64_t sizeChangesWithoutParameterSets = 0;
  uint64_t timesGoingBack = 0;  // samples whose time is below the previous sample's
  int64_t timeWraps = 0;        // times the field began again at 0, from first to last sample
  int64_t firstTimeMs = 0;      // unwrapped, as clockMs
  int64_t lastTimeMs = 0;
  uint32_t dropped = 0;  // count carried by the last record
  std::vector<VideoSize> sizes;
};

// One audio sample record.
struct AudioRecord {
  size_t offset = 0;
  uint32_t channels = 0;
  uint32_t sampleRate = 0;
  uint32_t bitsPerChannel = 0;
  uint32_t channelsPerFrame = 0;
  uint32_t framesPerPacket = 0;
  uint32_t bytesPerFrame = 0;
  bool nonInterleaved = false;  // each channel's samples one after another in `data`
  uint64_t frames = 0;
  const uint8_t* data = nullptr;
  size_t dataSize = 0;
};

struct AudioSummary {
  uint64_t records = 0;
  uint32_t channels = 0;
  uint32_t sampleRate = 0;
  uint32_t bitsPerChannel = 0;
  bool nonInterleaved = false;
  uint64_t frames = 0;
  uint64_t dataBytes = 0;
};

// Where a salvaging read stopped: the offset of the first record that could not be kept, why, and
// how many bytes from the start of the file were kept.
struct Salvage {
  bool stopped = false;
  size_t offset = 0;
  std::string reason;
  size_t keptBytes = 0;
};

// Checks the whole video stream: every length field, the kind of every record, parameter sets
// grouped in front of a sample of the same header, parameter sets only where the picture size
// changes, a dropped count that never goes down. `visit` (may be empty) sees each record in file
// order; a stream is only called valid once the last record has been checked, so a caller that
// writes output must not trust it before this returns true. On failure `error` says where and why.
//
// The time field wraps every 2^32 ms; clockMs carries the capture clock across: the first
// sample's field as it is, then each sample's step from the one before, taken the short way round
// (up to 2^31 ms forward or back).
//
// With `salvage`, the first bad record (one cut short by the end of the file, or one the checks
// refuse) ends the reading instead of failing it: every whole record before it is kept, except
// parameter sets whose sample is not (they describe no picture), `salvage` says where and why,
// and true comes back. What is kept is what a file ending before the bad record would give.
bool readVideoStream(const uint8_t* data, size_t size,
                     const std::function<void(const VideoRecord&)>& visit, VideoSummary* summary,
                     std::string* error, Salvage* salvage = nullptr);

// Same for an audio ("pcm") stream: length fields, a constant format, data that holds whole frames.
bool readAudioStream(const uint8_t* data, size_t size,
                     const std::function<void(const AudioRecord&)>& visit, AudioSummary* summary,
                     std::string* error, Salvage* salvage = nullptr);

// Appends `sample` to `out` in start-code form. Sample data comes either in length-prefixed form
// (4-byte big-endian lengths) or already in start-code form. False when it is neither.
bool appendAnnexB(const uint8_t* sample, size_t size, std::vector<uint8_t>* out);

// Appends the audio of one record to `out`, interleaved as WAV wants it.
void appendInterleaved(const AudioRecord& record, std::vector<uint8_t>* out);

// A WAV header (RIFF, fmt, data) for `dataBytes` of interleaved samples. 32-bit samples are IEEE
// floats (the format camtap asks for), 16- and 24-bit ones integers. False when the sizes do
// not fit the format.
bool wavHeader(const AudioSummary& format, uint64_t dataBytes, std::vector<uint8_t>* out);

}  // namespace camtap_reader
