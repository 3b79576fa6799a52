// The framed sample stream of "h264" and "pcm" captures: the header fields of each record, taken
// from a sample and checked against what a 32-bit field can hold, and the writer of a sample's
// records.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <CoreMedia/CoreMedia.h>

namespace camtap {

inline constexpr int64_t kUInt32FieldMax = 4294967295;

inline bool fitsUInt32Field(int64_t value) { return value >= 0 && value <= kUInt32FieldMax; }

// The records written for one sample (its parameter sets, then the sample itself), gathered in
// memory and written with one writev() call: a process killed between two calls (the writer's own
// code runs only there) leaves whole records behind. The bytes are those of the record layout,
// field by field.
class SampleRecords {
 public:
  // Appends one header field: 4 bytes, big-endian. A value no 32-bit field can hold is refused:
  // nothing is appended and false comes back, so no wrapped value ever reaches the file.
  bool putUInt32BE(int64_t value);
  // Appends a payload; its bytes must stay in place until write() or clear().
  void putPayload(const uint8_t* bytes, size_t size);
  // Writes everything gathered at the current position of `fd`, going on after short writes and
  // signals, and starts over empty. On a failure `error` says why and the file is cut back to the
  // end of the last whole sample, the position this write started from, so that the file still
  // ends with a whole record.
  bool write(int fd, std::string* error);
  void clear();
  size_t size() const { return size_; }

 private:
  // Consecutive header fields share one piece; a payload is a piece of its own.
  struct Piece {
    const uint8_t* payload = nullptr;  // null: `size` bytes of `headers_` from `headerOffset`
    size_t headerOffset = 0;
    size_t size = 0;
  };
  std::vector<uint8_t> headers_;
  std::vector<Piece> pieces_;
  size_t size_ = 0;
};

// The presentation time in whole milliseconds (truncated toward zero) as the 32-bit field holds
// it: modulo 2^32, so the field wraps like any 32-bit millisecond clock (every 49.7 days of the
// capture clock) and a reader unwraps it. Nothing when the time is not a finite number.
std::optional<int64_t> presentationMilliseconds(CMTime time);

// 1 unless the first attachment dictionary says kCMSampleAttachmentKey_NotSync = true.
int64_t sampleSyncFlag(CMSampleBufferRef sample);

// The dropped count as a 32-bit field carries it: counts beyond the field stay at its maximum.
int64_t droppedField(int64_t dropped);

// Header of the video records of one sample, all fields known to fit.
struct VideoRecordHeader {
  int64_t width = 0;
  int64_t height = 0;
  int64_t time = 0;
  int64_t sync = 1;
  int64_t dropped = 0;
};

// The five header fields for a video sample of `dimensions`, or nothing when one of them cannot be
// held (negative size, a time that is not finite), or a record of
// `dataSize` bytes (or of the largest parameter set) would need a length beyond the field.
std::optional<VideoRecordHeader> videoRecordHeader(CMSampleBufferRef sample,
                                                   CMVideoDimensions dimensions, int64_t dropped,
                                                   size_t dataSize, size_t largestParameterSet);

// The six header fields after the length of an audio record: channels, sample rate, bits per
// channel, channels per frame, frames per packet, bytes per frame. Nothing when the format has no
// stream description or a value the fields cannot hold, or the length would not fit. A format
// without channel layout takes its channel count from the stream description.
std::optional<std::array<int64_t, 6>> audioRecordHeader(CMAudioFormatDescriptionRef format,
                                                        size_t dataSize);

}  // namespace camtap
