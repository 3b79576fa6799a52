/*
 * Reads captures made of big-endian, length-prefixed records and converts their contents to Annex
 * B video or WAV audio. Both readers walk the buffer with nextRecord, check each record, add it to
 * a local summary and pass it to the visitor. The first bad record is kept in a Fault, whose
 * finish turns it into an error or, for a salvaging caller, into a successful read of the part
 * before it. Records point into the caller's buffer, which must stay valid while they are used.
 * The visitor runs during the walk, so it may have seen records of a read that fails in the end.
 */
#include "tools/camtap_reader/sample_file.h"

#include <cstring>
#include <utility>

namespace camtap_reader {
namespace {

uint32_t readUInt32BE(const uint8_t* p) {
  // Each byte is widened to unsigned first; shifting a promoted int left by 24 could run into its
  // sign bit. 00 00 03 E8 gives 1000.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void putUInt32LE(std::vector<uint8_t>* out, uint32_t v) {
  // WAV fields have the low byte first, unlike the capture: 1000 becomes E8 03 00 00.
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void putUInt16LE(std::vector<uint8_t>* out, uint16_t v) {
  out->push_back(static_cast<uint8_t>(v));
  out->push_back(static_cast<uint8_t>(v >> 8));
}

// Copies exactly four characters without the terminator, so a tag must have at least four.
void putTag(std::vector<uint8_t>* out, const char* tag) { out->insert(out->end(), tag, tag + 4); }

// The first bad record of a read: where it starts and why it is refused.
struct Fault {
  bool found = false;
  size_t offset = 0;
  std::string why;

  // Returns false so that a check can record the fault and fail in one statement.
  bool set(size_t at, std::string text) {
    found = true;
    offset = at;
    why = std::move(text);
    return false;
  }
  // Ends a read: a failure, or with `salvage` the kept part (everything up to `kept`).
  bool finish(size_t size, size_t kept, std::string* error, Salvage* salvage) const {
    // Without salvage a fault fails the read, and the text names the offset where the bad record
    // starts.
    if (found && !salvage) {
      if (error) *error = "record at offset " + std::to_string(offset) + ": " + why;
      return false;
    }
    // A read without a fault kept the whole input, so `size` is reported instead of `kept`.
    if (salvage) *salvage = found ? Salvage{true, offset, why, kept} : Salvage{false, 0, "", size};
    return true;
  }
};

// Reads the length field of the record at *pos and checks that the record, at least `minLength`
// bytes long, lies within the file. On success *pos is past the length field.
bool nextRecord(const uint8_t* data, size_t size, size_t* pos, uint32_t minLength, uint32_t* length,
                Fault* fault) {
  const size_t offset = *pos;
  // Callers ask only while *pos < size, so the subtraction cannot wrap. One to three leftover
  // bytes end up here.
  if (size - offset < 4) return fault->set(offset, "truncated length field");
  *length = readUInt32BE(data + offset);
  // The minimum is the fixed header size, so callers can subtract it from the length without going
  // below zero.
  if (*length < minLength) {
    return fault->set(offset,
                      "length " + std::to_string(*length) + " below " + std::to_string(minLength));
  }
  // Compares with the bytes left rather than adding to the offset, which could overflow. With 30
  // bytes left, 4 are the length field, so 26 fits and 27 is refused.
  if (*length > size - offset - 4) {
    return fault->set(offset,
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
  // The size test comes first because it makes the start code and payload[4] readable.
  if (flag != 0 || size < 5 || std::memcmp(payload, kStartCode, 4) != 0) return false;
  // The low five bits of the first NAL byte are its type: 0x67 gives 7 and 0x68 gives 8.
  int type = payload[4] & 0x1f;
  return type == 7 || type == 8;
}

// The checks of one audio record against itself and the stream's format so far; fills in its
// layout and frame count.
bool checkAudioRecord(AudioRecord* record, const AudioSummary& s, Fault* fault) {
  AudioRecord& r = *record;
  const size_t offset = r.offset;
  // With at most 64 channels of 4 bytes, a frame is never larger than 256 bytes.
  if (r.channels == 0 || r.channels > 64) {
    return fault->set(offset, "channel count " + std::to_string(r.channels));
  }
  if (r.channelsPerFrame != r.channels) {
    return fault->set(offset, "channels per frame differ from the channel layout");
  }
  if (r.sampleRate == 0) return fault->set(offset, "sample rate 0");
  const uint32_t bits = r.bitsPerChannel;
  if (bits != 16 && bits != 24 && bits != 32) {
    return fault->set(offset, "bits per channel " + std::to_string(bits));
  }
  const uint32_t sampleBytes = bits / 8;
  // For 16-bit stereo, 4 bytes per frame means interleaved and 2 means one plane per channel. For
  // mono both tests would match, and this order makes it interleaved.
  if (r.bytesPerFrame == sampleBytes * r.channels) {
    r.nonInterleaved = false;
  } else if (r.bytesPerFrame == sampleBytes) {
    r.nonInterleaved = true;
  } else {
    return fault->set(offset, "bytes per frame " + std::to_string(r.bytesPerFrame));
  }
  // A frame here spans all channels in either layout, so the frame count does not depend on how
  // the samples are arranged.
  const uint64_t frameBytes = uint64_t{sampleBytes} * r.channels;
  if (r.dataSize % frameBytes != 0) return fault->set(offset, "data holds no whole frames");
  r.frames = r.dataSize / frameBytes;
  // The first record has nothing to match; it sets the format that later ones must keep.
  if (s.records != 0 && (s.channels != r.channels || s.sampleRate != r.sampleRate ||
                         s.bitsPerChannel != bits || s.nonInterleaved != r.nonInterleaved)) {
    return fault->set(offset, "audio format changes within the stream");
  }
  return true;
}

}  // namespace

// Parameter sets are held back until the sample they belong to has passed its checks, then counted
// and visited just before it. A read that stops therefore never keeps sets without their sample.
// On failure the caller's summary is left untouched.
bool readVideoStream(const uint8_t* data, size_t size,
                     const std::function<void(const VideoRecord&)>& visit, VideoSummary* summary,
                     std::string* error, Salvage* salvage) {
  VideoSummary s;
  std::vector<VideoRecord> pending;  // parameter sets waiting for their sample
  bool haveSample = false;
  uint32_t lastWidth = 0, lastHeight = 0, lastField = 0, lastDropped = 0;
  int64_t lastClock = 0;
  // The capture clock at a time field: the field wraps every 2^32 ms, so the step from the
  // previous sample is taken the short way round.
  auto clockOf = [&](uint32_t field) -> int64_t {
    if (!haveSample) return field;
    // The unsigned difference read as signed gives the short way: from 0xFFFFFFF0 to 0x10 is +32,
    // and from 100 to 90 is -10.
    return lastClock + static_cast<int32_t>(field - lastField);
  };
  auto sameHeader = [](const VideoRecord& a, const VideoRecord& b) {
    return a.width == b.width && a.height == b.height && a.timeMs == b.timeMs &&
           a.dropped == b.dropped;
  };
  Fault fault;
  size_t pos = 0;
  size_t kept = 0;  // end of the last sample taken, with its parameter sets
  while (pos < size) {
    const size_t offset = pos;
    uint32_t length = 0;
    // 20 is the size of the five header fields read below; the rest of the record is payload.
    if (!nextRecord(data, size, &pos, 20, &length, &fault)) break;
    VideoRecord r;
    r.offset = offset;
    r.width = readUInt32BE(data + pos);
    r.height = readUInt32BE(data + pos + 4);
    r.timeMs = readUInt32BE(data + pos + 8);
    const uint32_t flag = readUInt32BE(data + pos + 12);
    r.dropped = readUInt32BE(data + pos + 16);
    r.payload = data + pos + 20;
    r.payloadSize = length - 20;
    r.clockMs = clockOf(r.timeMs);
    pos += length;

    // An equal count is fine. Parameter sets take part in this check too, so lastDropped moves on
    // before the kind of record is known.
    if (r.dropped < lastDropped) {
      fault.set(offset, "dropped count goes down");
      break;
    }
    lastDropped = r.dropped;
    if (looksLikeParameterSet(flag, r.payload, r.payloadSize)) {
      r.kind = VideoRecord::Kind::ParameterSet;
      // Comparing with the first one is enough, since each set already pending matched it.
      if (!pending.empty() && !sameHeader(pending.front(), r)) {
        fault.set(offset, "parameter sets of one sample differ in their header");
        break;
      }
      pending.push_back(r);
      continue;
    }
    // Comes after the parameter-set test, so a 0 here means an ordinary non-sync sample.
    if (flag > 1) {
      fault.set(offset, "sync field " + std::to_string(flag));
      break;
    }
    r.kind = VideoRecord::Kind::Sample;
    r.sync = flag;
    // Before the first sample the size counts as 0x0, so a first sample of any other size is a
    // change and may have parameter sets.
    const bool sizeChanged = !haveSample ? (r.width != 0 || r.height != 0)
                                         : (r.width != lastWidth || r.height != lastHeight);
    if (!pending.empty()) {
      if (!sameHeader(pending.front(), r)) {
        // The fault is placed at the first waiting set, as that is where the incomplete group
        // begins.
        fault.set(pending.front().offset,
                  "parameter sets not followed by a sample of their header");
        break;
      }
      if (!sizeChanged) {
        fault.set(pending.front().offset, "parameter sets without a size change");
        break;
      }
    } else if (sizeChanged) {
      ++s.sizeChangesWithoutParameterSets;
    }
    // The first sample gets an entry even if its size is 0x0. s.samples has not been raised yet,
    // so it is the index of this sample.
    if (sizeChanged || !haveSample) s.sizes.push_back({r.width, r.height, s.samples});
    if (haveSample) {
      // Time going backwards is counted, not refused.
      if (r.clockMs < lastClock) ++s.timesGoingBack;
    } else {
      s.firstTimeMs = r.clockMs;
    }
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
    s.lastTimeMs = r.clockMs;
    s.dropped = r.dropped;
    lastWidth = r.width;
    lastHeight = r.height;
    lastField = r.timeMs;
    lastClock = r.clockMs;
    haveSample = true;
    // Moves only after a complete group, so salvage cuts in front of parameter sets whose sample
    // is bad or absent.
    kept = pos;
    if (visit) visit(r);
  }
  // An earlier fault takes precedence, since the sets may be waiting only because the loop broke
  // off.
  if (!fault.found && !pending.empty()) {
    fault.set(pending.front().offset, "parameter sets at the end with no sample");
  }
  if (!fault.finish(size, kept, error, salvage)) return false;
  // The field's laps between the first sample and the last.
  auto lap = [](int64_t clock) { return clock >= 0 ? clock >> 32 : -((-clock - 1) >> 32) - 1; };
  // A lap is the clock divided by 2^32, rounded down, so clock -1 is in lap -1. Going from
  // 4294967280 to 4294967312 gives 1 - 0 = 1 wrap.
  s.timeWraps = lap(s.lastTimeMs) - lap(s.firstTimeMs);
  if (summary) *summary = s;
  return true;
}

// Each record stands alone here, so the kept part grows with every one that passes its checks.
bool readAudioStream(const uint8_t* data, size_t size,
                     const std::function<void(const AudioRecord&)>& visit, AudioSummary* summary,
                     std::string* error, Salvage* salvage) {
  AudioSummary s;
  Fault fault;
  size_t pos = 0;
  size_t kept = 0;  // end of the last record taken
  while (pos < size) {
    const size_t offset = pos;
    uint32_t length = 0;
    // 24 is the size of the six format fields in front of the audio data.
    if (!nextRecord(data, size, &pos, 24, &length, &fault)) break;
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
    if (!checkAudioRecord(&r, s, &fault)) break;
    pos += length;
    // Later records are compared with this format, and it is what a WAV header is built from.
    if (s.records == 0) {
      s.channels = r.channels;
      s.sampleRate = r.sampleRate;
      s.bitsPerChannel = r.bitsPerChannel;
      s.nonInterleaved = r.nonInterleaved;
    }
    ++s.records;
    s.frames += r.frames;
    s.dataBytes += r.dataSize;
    kept = pos;
    if (visit) visit(r);
  }
  if (!fault.finish(size, kept, error, salvage)) return false;
  if (summary) *summary = s;
  return true;
}

// Appends one sample with start codes, or returns false with `out` unchanged, because the whole
// sample is checked before anything is written. 00 00 00 02 65 88 becomes 00 00 00 01 65 88.
bool appendAnnexB(const uint8_t* sample, size_t size, std::vector<uint8_t>* out) {
  // Length-prefixed form first: it must account for every byte exactly.
  size_t pos = 0;
  // An empty sample is in neither form and ends in false.
  bool prefixed = size > 0;
  while (prefixed && pos < size) {
    if (size - pos < 4) {
      prefixed = false;
      break;
    }
    const uint32_t n = readUInt32BE(sample + pos);
    // The order matters: the NAL byte is read only once its length is known to be nonzero and to
    // fit. Its top bit must be 0 in H.264.
    if (n == 0 || n > size - pos - 4 || (sample[pos + 4] & 0x80) != 0) {
      prefixed = false;
      break;
    }
    // Data in start-code form normally fails this walk: 00 00 00 01 65 88 reads as a length of 1,
    // which leaves one byte, too few for another length.
    pos += 4 + n;
  }
  if (prefixed) {
    // The first pass proved every length, so this one copies without checking again.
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
  // Data that already begins with a start code of three or four bytes is copied unchanged.
  out->insert(out->end(), sample, sample + size);
  return true;
}

// Relies on the layout and frame count set by checkAudioRecord: for planar data, frames *
// sampleBytes * channels equals dataSize, so the loops fill exactly the space added.
void appendInterleaved(const AudioRecord& r, std::vector<uint8_t>* out) {
  const size_t sampleBytes = r.bitsPerChannel / 8;
  if (!r.nonInterleaved) {
    out->insert(out->end(), r.data, r.data + r.dataSize);
    return;
  }
  const size_t plane = r.frames * sampleBytes;
  const size_t start = out->size();
  out->resize(start + r.dataSize);
  // Taken after the resize, which may move the buffer.
  uint8_t* dst = out->data() + start;
  for (uint64_t f = 0; f < r.frames; ++f) {
    for (uint32_t c = 0; c < r.channels; ++c) {
      // For two frames of 16-bit stereo a plane has 4 bytes, so samples are taken from offsets 0,
      // 4, 2 and 6.
      std::memcpy(dst, r.data + c * plane + f * sampleBytes, sampleBytes);
      dst += sampleBytes;
    }
  }
}

// Appends a header for dataBytes of interleaved audio, which must follow it directly. All limits
// are checked first, so a refusal adds nothing to `out`.
bool wavHeader(const AudioSummary& format, uint64_t dataBytes, std::vector<uint8_t>* out) {
  const uint64_t blockAlign = uint64_t{format.bitsPerChannel / 8} * format.channels;
  const uint64_t byteRate = blockAlign * format.sampleRate;
  // The header stores the block size in 16 bits and the other two values in 32. The 50 is the most
  // that the RIFF size adds to the data: 4 + 8 + 18 + 12 + 8. 16-bit stereo at 48000 Hz has a
  // block of 4 and a rate of 192000.
  if (blockAlign == 0 || blockAlign > 0xffff || byteRate > 0xffffffffu ||
      dataBytes > 0xffffffffu - 50) {
    return false;
  }
  // The format carries no float flag, so the width decides: 32 bits are labelled float, 16 and 24
  // integer PCM.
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
    // The fact chunk holds the number of frames: 800 bytes of 32-bit stereo, 8 per frame, give
    // 100.
    putUInt32LE(out, static_cast<uint32_t>(dataBytes / blockAlign));
  }
  putTag(out, "data");
  putUInt32LE(out, static_cast<uint32_t>(dataBytes));
  return true;
}

}  // namespace camtap_reader
