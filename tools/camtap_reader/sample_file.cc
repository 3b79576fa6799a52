#include "tools/camtap_reader/sample_file.h"

#include <cstring>

namespace camtap_reader {
namespace {

uint32_t readUInt32BE(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void putUInt32LE(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void putUInt16LE(std::vector<uint8_t>* out, uint16_t v) {
  out->push_back(static_cast<uint8_t>(v));
  out->push_back(static_cast<uint8_t>(v >> 8));
}

void putTag(std::vector<uint8_t>* out, const char* tag) { out->insert(out->end(), tag, tag + 4); }

bool fail(std::string* error, size_t offset, const std::string& why) {
  if (error) *error = "record at offset " + std::to_string(offset) + ": " + why;
  return false;
}

// Reads the length field of the record at *pos and checks that the record, at least `minLength`
// bytes long, lies within the file. On success *pos is past the length field.
bool nextRecord(const uint8_t* data, size_t size, size_t* pos, uint32_t minLength, uint32_t* length,
                std::string* error) {
  const size_t offset = *pos;
  if (size - offset < 4) return fail(error, offset, "truncated length field");
  *length = readUInt32BE(data + offset);
  if (*length < minLength) {
    return fail(error, offset,
                "length " + std::to_string(*length) + " below " + std::to_string(minLength));
  }
  if (*length > size - offset - 4) {
    return fail(error, offset,
                "length " + std::to_string(*length) + " runs past the end of the file");
  }
  *pos = offset + 4;
  return true;
}

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

// A parameter-set record: flag 0, then a start code and an SPS (7) or PPS (8) NAL unit. A non-sync
// sample cannot be taken for one: its data never begins with a start code followed by a
// parameter set, since parameter sets travel in the format description.
bool looksLikeParameterSet(uint32_t flag, const uint8_t* payload, size_t size) {
  if (flag != 0 || size < 5 || std::memcmp(payload, kStartCode, 4) != 0) return false;
  int type = payload[4] & 0x1f;
  return type == 7 || type == 8;
}

}  // namespace

bool readVideoStream(const uint8_t* data, size_t size,
                     const std::function<void(const VideoRecord&)>& visit, VideoSummary* summary,
                     std::string* error) {
  VideoSummary s;
  std::vector<VideoRecord> pending;  // parameter sets waiting for their sample
  bool haveSample = false;
  uint32_t lastWidth = 0, lastHeight = 0, lastTime = 0, lastDropped = 0;
  size_t pos = 0;
  while (pos < size) {
    const size_t offset = pos;
    uint32_t length = 0;
    if (!nextRecord(data, size, &pos, 20, &length, error)) return false;
    VideoRecord r;
    r.offset = offset;
    r.width = readUInt32BE(data + pos);
    r.height = readUInt32BE(data + pos + 4);
    r.timeMs = readUInt32BE(data + pos + 8);
    const uint32_t flag = readUInt32BE(data + pos + 12);
    r.dropped = readUInt32BE(data + pos + 16);
    r.payload = data + pos + 20;
    r.payloadSize = length - 20;
    pos += length;

    if (r.dropped < lastDropped) return fail(error, offset, "dropped count goes down");
    lastDropped = r.dropped;
    if (looksLikeParameterSet(flag, r.payload, r.payloadSize)) {
      r.kind = VideoRecord::Kind::ParameterSet;
      if (!pending.empty()) {
        const VideoRecord& first = pending.front();
        if (first.width != r.width || first.height != r.height || first.timeMs != r.timeMs ||
            first.dropped != r.dropped) {
          return fail(error, offset, "parameter sets of one sample differ in their header");
        }
      }
      pending.push_back(r);
      continue;
    }
    if (flag > 1) return fail(error, offset, "sync field " + std::to_string(flag));
    r.kind = VideoRecord::Kind::Sample;
    r.sync = flag;
    const bool sizeChanged = !haveSample ? (r.width != 0 || r.height != 0)
                                         : (r.width != lastWidth || r.height != lastHeight);
    if (!pending.empty()) {
      const VideoRecord& first = pending.front();
      if (first.width != r.width || first.height != r.height || first.timeMs != r.timeMs ||
          first.dropped != r.dropped) {
        return fail(error, first.offset, "parameter sets not followed by a sample of their header");
      }
      if (!sizeChanged) return fail(error, first.offset, "parameter sets without a size change");
    } else if (sizeChanged) {
      ++s.sizeChangesWithoutParameterSets;
    }
    if (sizeChanged || !haveSample) s.sizes.push_back({r.width, r.height, s.samples});
    if (haveSample && r.timeMs < lastTime) ++s.timesGoingBack;
    if (!haveSample) s.firstTimeMs = r.timeMs;
    for (const VideoRecord& p : pending) {
      ++s.parameterSets;
      ++s.records;
      s.payloadBytes += p.payloadSize;
      if (visit) visit(p);
    }
    pending.clear();
    ++s.records;
    ++s.samples;
    if (r.sync) ++s.syncSamples;
    s.payloadBytes += r.payloadSize;
    s.lastTimeMs = r.timeMs;
    s.dropped = r.dropped;
    lastWidth = r.width;
    lastHeight = r.height;
    lastTime = r.timeMs;
    haveSample = true;
    if (visit) visit(r);
  }
  if (!pending.empty()) {
    return fail(error, pending.front().offset, "parameter sets at the end with no sample");
  }
  if (summary) *summary = s;
  return true;
}

bool readAudioStream(const uint8_t* data, size_t size,
                     const std::function<void(const AudioRecord&)>& visit, AudioSummary* summary,
                     std::string* error) {
  AudioSummary s;
  size_t pos = 0;
  while (pos < size) {
    const size_t offset = pos;
    uint32_t length = 0;
    if (!nextRecord(data, size, &pos, 24, &length, error)) return false;
    AudioRecord r;
    r.offset = offset;
    r.channels = readUInt32BE(data + pos);
    r.sampleRate = readUInt32BE(data + pos + 4);
    r.bitsPerChannel = readUInt32BE(data + pos + 8);
    r.channelsPerFrame = readUInt32BE(data + pos + 12);
    r.framesPerPacket = readUInt32BE(data + pos + 16);
    r.bytesPerFrame = readUInt32BE(data + pos + 20);
    r.data = data + pos + 24;
    r.dataSize = length - 24;
    pos += length;

    if (r.channels == 0 || r.channels > 64) {
      return fail(error, offset, "channel count " + std::to_string(r.channels));
    }
    if (r.channelsPerFrame != r.channels) {
      return fail(error, offset, "channels per frame differ from the channel layout");
    }
    if (r.sampleRate == 0) return fail(error, offset, "sample rate 0");
    const uint32_t bits = r.bitsPerChannel;
    if (bits != 16 && bits != 24 && bits != 32) {
      return fail(error, offset, "bits per channel " + std::to_string(bits));
    }
    const uint32_t sampleBytes = bits / 8;
    if (r.bytesPerFrame == sampleBytes * r.channels) {
      r.nonInterleaved = false;
    } else if (r.bytesPerFrame == sampleBytes) {
      r.nonInterleaved = true;
    } else {
      return fail(error, offset, "bytes per frame " + std::to_string(r.bytesPerFrame));
    }
    const uint64_t frameBytes = uint64_t{sampleBytes} * r.channels;
    if (r.dataSize % frameBytes != 0) return fail(error, offset, "data holds no whole frames");
    r.frames = r.dataSize / frameBytes;
    if (s.records == 0) {
      s.channels = r.channels;
      s.sampleRate = r.sampleRate;
      s.bitsPerChannel = bits;
      s.nonInterleaved = r.nonInterleaved;
    } else if (s.channels != r.channels || s.sampleRate != r.sampleRate ||
               s.bitsPerChannel != bits || s.nonInterleaved != r.nonInterleaved) {
      return fail(error, offset, "audio format changes within the stream");
    }
    ++s.records;
    s.frames += r.frames;
    s.dataBytes += r.dataSize;
    if (visit) visit(r);
  }
  if (summary) *summary = s;
  return true;
}

bool appendAnnexB(const uint8_t* sample, size_t size, std::vector<uint8_t>* out) {
  // Length-prefixed form first: it must account for every byte exactly.
  size_t pos = 0;
  bool prefixed = size > 0;
  while (prefixed && pos < size) {
    if (size - pos < 4) {
      prefixed = false;
      break;
    }
    const uint32_t n = readUInt32BE(sample + pos);
    if (n == 0 || n > size - pos - 4 || (sample[pos + 4] & 0x80) != 0) {
      prefixed = false;
      break;
    }
    pos += 4 + n;
  }
  if (prefixed) {
    pos = 0;
    while (pos < size) {
      const uint32_t n = readUInt32BE(sample + pos);
      out->insert(out->end(), kStartCode, kStartCode + 4);
      out->insert(out->end(), sample + pos + 4, sample + pos + 4 + n);
      pos += 4 + n;
    }
    return true;
  }
  const bool startCode3 = size >= 3 && sample[0] == 0 && sample[1] == 0 && sample[2] == 1;
  const bool startCode4 = size >= 4 && std::memcmp(sample, kStartCode, 4) == 0;
  if (!startCode3 && !startCode4) return false;
  out->insert(out->end(), sample, sample + size);
  return true;
}

void appendInterleaved(const AudioRecord& r, std::vector<uint8_t>* out) {
  const size_t sampleBytes = r.bitsPerChannel / 8;
  if (!r.nonInterleaved) {
    out->insert(out->end(), r.data, r.data + r.dataSize);
    return;
  }
  const size_t plane = r.frames * sampleBytes;
  const size_t start = out->size();
  out->resize(start + r.dataSize);
  uint8_t* dst = out->data() + start;
  for (uint64_t f = 0; f < r.frames; ++f) {
    for (uint32_t c = 0; c < r.channels; ++c) {
      std::memcpy(dst, r.data + c * plane + f * sampleBytes, sampleBytes);
      dst += sampleBytes;
    }
  }
}

bool wavHeader(const AudioSummary& format, uint64_t dataBytes, std::vector<uint8_t>* out) {
  const uint64_t blockAlign = uint64_t{format.bitsPerChannel / 8} * format.channels;
  const uint64_t byteRate = blockAlign * format.sampleRate;
  if (blockAlign == 0 || blockAlign > 0xffff || byteRate > 0xffffffffu ||
      dataBytes > 0xffffffffu - 50) {
    return false;
  }
  const bool isFloat = format.bitsPerChannel == 32;
  putTag(out, "RIFF");
  // RIFF size: "WAVE" + fmt chunk (8 + 18) + fact chunk for floats (8 + 4) + data chunk header.
  const uint32_t fmtSize = 18;
  const uint32_t factSize = isFloat ? 12 : 0;
  putUInt32LE(out, static_cast<uint32_t>(4 + 8 + fmtSize + factSize + 8 + dataBytes));
  putTag(out, "WAVE");
  putTag(out, "fmt ");
  putUInt32LE(out, fmtSize);
  putUInt16LE(out, isFloat ? 3 : 1);  // IEEE float or PCM
  putUInt16LE(out, static_cast<uint16_t>(format.channels));
  putUInt32LE(out, format.sampleRate);
  putUInt32LE(out, static_cast<uint32_t>(byteRate));
  putUInt16LE(out, static_cast<uint16_t>(blockAlign));
  putUInt16LE(out, static_cast<uint16_t>(format.bitsPerChannel));
  putUInt16LE(out, 0);  // no extension
  if (isFloat) {
    putTag(out, "fact");
    putUInt32LE(out, 4);
    putUInt32LE(out, static_cast<uint32_t>(dataBytes / blockAlign));
  }
  putTag(out, "data");
  putUInt32LE(out, static_cast<uint32_t>(dataBytes));
  return true;
}

}  // namespace camtap_reader
