// MP4 writing with libavformat: the samples' H.264 is copied unchanged (it is already in the
// length-prefixed form MP4 stores), the parameter sets go into the avcC box.
extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/avfoundation/movie_writer.h"

namespace avf {

namespace {

// Ticks per second of the movie's clock: a picture at 30 per second lasts 3000.
constexpr int kTimescale = 90000;

std::string AVErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// The parameter sets of a format, each without start code, in index order.
std::vector<std::vector<uint8_t>> ParameterSets(CMFormatDescriptionRef format, int* lengthSize) {
  size_t count = 0;
  *lengthSize = 4;
  std::vector<std::vector<uint8_t>> sets;
  if (format == nullptr) return sets;
  // This first call asks only for the count and the length size. When count stays 0 the result is
  // empty, and MakeAvcC then returns no box.
  CMVideoFormatDescriptionGetH264ParameterSetAtIndex(format, 0, nullptr, nullptr, &count,
                                                     lengthSize);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* data = nullptr;
    size_t size = 0;
    if (CMVideoFormatDescriptionGetH264ParameterSetAtIndex(format, i, &data, &size, nullptr,
                                                           nullptr) == noErr) {
      sets.emplace_back(data, data + size);
    }
  }
  return sets;
}

// The avcC box contents: one SPS and one PPS group (the first of each kind).
std::vector<uint8_t> MakeAvcC(const std::vector<std::vector<uint8_t>>& sets, int lengthSize) {
  // The sets are sorted by NAL unit type, the low five bits of the first byte: 0x67 gives 7, an
  // SPS, and 0x68 gives 8, a PPS. The first SPS and every PPS are kept.
  const std::vector<uint8_t>* sps = nullptr;
  std::vector<const std::vector<uint8_t>*> ppsList;
  for (const auto& set : sets) {
    if (set.empty()) continue;
    const int type = set[0] & 0x1f;
    if (type == 7 && sps == nullptr) sps = &set;
    if (type == 8) ppsList.push_back(&set);
  }
  // An empty result means there is no usable box. The SPS needs four bytes because bytes 1 to 3
  // are copied below, and its 16-bit length field limits it to 65535.
  if (sps == nullptr || sps->size() < 4 || ppsList.empty() || sps->size() > 0xffff ||
      ppsList.size() > 31) {
    return {};
  }
  // Version 1, then profile, compatibility and level from the SPS. With a length size of 4 the
  // next byte is 0xfc | 3 = 0xff; 0xe1 holds the SPS count, 1, in its low five bits.
  std::vector<uint8_t> box = {
      1, (*sps)[1], (*sps)[2], (*sps)[3], static_cast<uint8_t>(0xfc | (lengthSize - 1)), 0xe1};
  box.push_back(static_cast<uint8_t>(sps->size() >> 8));
  box.push_back(static_cast<uint8_t>(sps->size()));
  box.insert(box.end(), sps->begin(), sps->end());
  box.push_back(static_cast<uint8_t>(ppsList.size()));
  for (const auto* pps : ppsList) {
    if (pps->size() > 0xffff) return {};
    box.push_back(static_cast<uint8_t>(pps->size() >> 8));
    box.push_back(static_cast<uint8_t>(pps->size()));
    box.insert(box.end(), pps->begin(), pps->end());
  }
  return box;
}

// Writes the length big-endian in lengthSize bytes, then the NAL unit: 26 bytes with a length size
// of 4 start with 0, 0, 0, 26.
void AppendLengthPrefixed(const std::vector<uint8_t>& nal, int lengthSize,
                          std::vector<uint8_t>* out) {
  for (int shift = (lengthSize - 1) * 8; shift >= 0; shift -= 8) {
    out->push_back(static_cast<uint8_t>(nal.size() >> shift));
  }
  out->insert(out->end(), nal.begin(), nal.end());
}

}  // namespace

struct MovieWriter::Impl {
  std::string path;
  CMTime fragmentInterval = kCMTimeInvalid;
  AVFormatContext* context = nullptr;
  AVStream* stream = nullptr;
  bool headerWritten = false;
  bool failed = false;
  Failure failure = Failure::None;
  std::string error;
  CFHolder currentFormat;
  int lengthSize = 4;
  CMTime firstTime = kCMTimeInvalid;
  int64_t lastTimestamp = -1;
  // The gap between the last two samples, used when a sample has no usable time or duration. It
  // starts as one picture at 30 per second, 3000 ticks.
  int64_t lastDelta = kTimescale / 30;
  int64_t written = 0;

  void fail(Failure kind, std::string text) {
    // The first failure wins, so finish reports the cause and not its after-effects.
    if (failed) return;
    failed = true;
    failure = kind;
    error = std::move(text);
  }

  // Does nothing when already closed. The file handle goes first, as avformat_free_context does
  // not close it.
  void close() {
    if (context == nullptr) return;
    if (context->pb != nullptr) avio_closep(&context->pb);
    avformat_free_context(context);
    context = nullptr;
    stream = nullptr;
  }

  // Runs at the first sync sample, since the size and the avcC box come from its format. After a
  // failure headerWritten stays false, and finish deletes the file.
  bool writeHeader(CMFormatDescriptionRef format) {
    const std::vector<std::vector<uint8_t>> sets = ParameterSets(format, &lengthSize);
    const std::vector<uint8_t> avcC = MakeAvcC(sets, lengthSize);
    if (avcC.empty()) {
      fail(Failure::Other, "The video format carries no usable H.264 parameter sets");
      return false;
    }
    stream = avformat_new_stream(context, nullptr);
    if (stream == nullptr) {
      fail(Failure::Other, "Out of memory");
      return false;
    }
    const CMVideoDimensions size = CMVideoFormatDescriptionGetDimensions(format);
    stream->time_base = AVRational{1, kTimescale};
    AVCodecParameters* par = stream->codecpar;
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = AV_CODEC_ID_H264;
    par->width = size.width;
    par->height = size.height;
    // The context owns this buffer and frees it with the stream, so it must come from libavutil's
    // allocator. FFmpeg requires the zeroed padding, which is left out of extradata_size.
    par->extradata = static_cast<uint8_t*>(av_mallocz(avcC.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (par->extradata == nullptr) {
      fail(Failure::Other, "Out of memory");
      return false;
    }
    std::memcpy(par->extradata, avcC.data(), avcC.size());
    par->extradata_size = static_cast<int>(avcC.size());
    AVDictionary* options = nullptr;
    if (CMTIME_IS_NUMERIC(fragmentInterval) && CMTimeGetSeconds(fragmentInterval) > 0) {
      // A fragment is cut at a key frame once min_frag_duration has passed. That option is in
      // microseconds, so 10 seconds becomes 10000000.
      av_dict_set(&options, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
      const double us = CMTimeGetSeconds(fragmentInterval) * 1e6;
      av_dict_set_int(&options, "min_frag_duration",
                      us > 4e18 ? INT64_MAX : static_cast<int64_t>(us), 0);
    }
    const int status = avformat_write_header(context, &options);
    av_dict_free(&options);
    if (status < 0) {
      fail(Failure::Other, "The movie header cannot be written: " + AVErrorText(status));
      return false;
    }
    headerWritten = true;
    currentFormat = CFHolder(CFRetain(format));
    return true;
  }

  // The sample's time on the movie's 90 kHz clock, strictly after the previous one.
  int64_t timestampOf(CMSampleBufferRef sample) {
    CMTime time = CMSampleBufferGetDecodeTimeStamp(sample);
    if (!CMTIME_IS_NUMERIC(time)) time = CMSampleBufferGetPresentationTimeStamp(sample);
    int64_t t = -1;
    if (CMTIME_IS_NUMERIC(time)) {
      if (!CMTIME_IS_NUMERIC(firstTime)) firstTime = time;
      const CMTime relative = CMTimeConvertScale(CMTimeSubtract(time, firstTime), kTimescale,
                                                 kCMTimeRoundingMethod_Default);
      if (CMTIME_IS_NUMERIC(relative)) t = relative.value;
    }
    if (t < 0 && lastTimestamp < 0) t = 0;
    // A missing or negative time moves on by the last gap, any other time that is not later by one
    // tick. After 0 and 3000, a sample without a time gets 6000, while a second 3000 gets 3001.
    if (t <= lastTimestamp) t = lastTimestamp + (t < 0 ? lastDelta : 1);
    if (lastTimestamp >= 0) lastDelta = t - lastTimestamp;
    lastTimestamp = t;
    return t;
  }
};

MovieWriter::MovieWriter() : impl_(std::make_unique<Impl>()) {}

// Without finish no trailer is written, and the file stays where it is.
MovieWriter::~MovieWriter() { impl_->close(); }

bool MovieWriter::open(const std::string& path, CMTime fragmentInterval, Failure* failure,
                       std::string* error) {
  impl_->path = path;
  impl_->fragmentInterval = fragmentInterval;
  // Never replace an existing file: the recording's path must be new.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int cause = errno;
    *failure = cause == EEXIST ? Failure::FileExists : Failure::Other;
    *error = cause == EEXIST ? "A file already exists at " + path
                             : "Cannot create " + path + ": " + std::strerror(cause);
    return false;
  }
  ::close(fd);
  // The file now exists, empty, so each failure from here on removes it again.
  if (avformat_alloc_output_context2(&impl_->context, nullptr, "mp4", path.c_str()) < 0 ||
      impl_->context == nullptr) {
    ::unlink(path.c_str());
    *failure = Failure::Other;
    *error = "The MP4 writer is not available";
    return false;
  }
  const int status = avio_open(&impl_->context->pb, path.c_str(), AVIO_FLAG_WRITE);
  if (status < 0) {
    impl_->close();
    ::unlink(path.c_str());
    *failure = Failure::Other;
    *error = "Cannot open " + path + ": " + AVErrorText(status);
    return false;
  }
  return true;
}

// Returns true also for a sample it skips; false means the recording has failed or is not open.
bool MovieWriter::write(CMSampleBufferRef sample) {
  Impl& m = *impl_;
  if (m.failed || m.context == nullptr) return false;
  CMFormatDescriptionRef format = CMSampleBufferGetFormatDescription(sample);
  CMBlockBufferRef block = CMSampleBufferGetDataBuffer(sample);
  char* bytes = nullptr;
  size_t length = 0;
  if (format == nullptr || block == nullptr ||
      CMBlockBufferGetDataPointer(block, 0, nullptr, &length, &bytes) != noErr || length == 0) {
    return true;  // nothing to record in this sample
  }
  const bool sync = !SampleIsNotSync(sample);
  std::vector<uint8_t> data;
  if (!m.headerWritten) {
    if (!sync) return true;  // a movie starts with a sync sample
    if (!m.writeHeader(format)) return false;
  } else if (!CMFormatDescriptionEqual(format, m.currentFormat.format())) {
    // A new size: the decoder finds the new parameter sets in front of this picture.
    int lengthSize = 4;
    const std::vector<std::vector<uint8_t>> sets = ParameterSets(format, &lengthSize);
    // The avcC box states one length size for the whole movie, so a later format with another
    // cannot be stored.
    if (lengthSize != m.lengthSize) {
      m.fail(Failure::Other, "The samples changed their NAL unit length size");
      return false;
    }
    for (const auto& set : sets) AppendLengthPrefixed(set, lengthSize, &data);
    // Retained because the sample and its format may be released after this call.
    m.currentFormat = CFHolder(CFRetain(format));
  }
  data.insert(data.end(), bytes, bytes + length);
  AVPacket* packet = av_packet_alloc();
  if (packet == nullptr || av_new_packet(packet, static_cast<int>(data.size())) < 0) {
    av_packet_free(&packet);
    m.fail(Failure::Other, "Out of memory");
    return false;
  }
  std::memcpy(packet->data, data.data(), data.size());
  packet->stream_index = m.stream->index;
  // timestampOf changes its state, so it is called once per sample, and before the duration, which
  // may fall back on the lastDelta it sets.
  packet->pts = packet->dts = m.timestampOf(sample);
  const CMTime duration = CMSampleBufferGetDuration(sample);
  const CMTime scaled = CMTimeConvertScale(duration, kTimescale, kCMTimeRoundingMethod_Default);
  packet->duration = CMTIME_IS_NUMERIC(scaled) && scaled.value > 0 ? scaled.value : m.lastDelta;
  // In a fragmented movie, frag_keyframe cuts at packets with this flag.
  if (sync) packet->flags |= AV_PKT_FLAG_KEY;
  const int status = av_interleaved_write_frame(m.context, packet);
  // av_interleaved_write_frame takes over the packet's data, even on error; only the packet itself
  // is left to free.
  av_packet_free(&packet);
  if (status < 0) {
    m.fail(Failure::Storage, "The movie cannot be written: " + AVErrorText(status));
    return false;
  }
  ++m.written;
  return true;
}

bool MovieWriter::finish(Failure* failure, std::string* error) {
  Impl& m = *impl_;
  if (m.context == nullptr) {
    *failure = Failure::Other;
    *error = "The movie file is not open";
    return false;
  }
  if (!m.headerWritten) {
    // The file is closed before it is removed. If writeHeader failed, fail keeps that reason
    // instead of NoData.
    m.close();
    ::unlink(m.path.c_str());
    m.fail(Failure::NoData, "The recording holds no video sample");
  } else {
    // The trailer needs the open file, so it comes before close. It is also attempted after a
    // failed packet, but finish still returns false then.
    const int status = av_write_trailer(m.context);
    if (status < 0)
      m.fail(Failure::Storage, "The movie index cannot be written: " + AVErrorText(status));
    m.close();
  }
  if (m.failed) {
    *failure = m.failure;
    *error = m.error;
    return false;
  }
  return true;
}

int64_t MovieWriter::samplesWritten() const { return impl_->written; }

}  // namespace avf
