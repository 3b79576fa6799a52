// The framed sample stream of "h264" and "pcm" captures: the header fields of each record, taken
// from a sample and checked against what a 32-bit field can hold, and the big-endian writer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include <CoreMedia/CoreMedia.h>

namespace camtap {

inline constexpr int64_t kUInt32FieldMax = 4294967295;

inline bool fitsUInt32Field(int64_t value) { return value >= 0 && value <= kUInt32FieldMax; }

// Writes `value` as 4 big-endian bytes with one write() on `fd`. A value no 32-bit field can hold
// is refused: nothing is written and false comes back, so no wrapped value ever reaches the file.
// The result of the write itself is not looked at.
bool writeUInt32BE(int fd, int64_t value);

// The presentation time in whole milliseconds (truncated toward zero), or nothing when the time is
// not a finite number or falls outside the 32-bit field.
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
// held (negative size, a time that is not finite or outside the field), or a record of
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
