/*
 * Turns captured samples into length-prefixed records and appends them to the capture's file. The
 * output callback copies a sample's data, has its header fields derived and range-checked, queues
 * fields and payloads in `records`, and then writes the queue out together. The checks come before
 * the first byte is queued, so a refused sample leaves no partial record behind. Queued payloads
 * are only pointers, so the buffers behind them must live until the write in the same callback is
 * over. After a failed write the callback ignores further samples.
 */
#include "camtap/sample_stream.h"

#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "camtap/capture.h"

namespace camtap {

bool SampleRecords::putUInt32BE(int64_t value) {
  if (!fitsUInt32Field(value)) return false;
  // A field extends the header run at the end of the queue, or opens a new one after a payload.
  // The run is kept as an offset, since growing `headers_` may move its bytes. Two fields, a
  // 5-byte payload and a third field give three pieces: offset 0 with 8 bytes, the payload, and
  // offset 8 with 4 bytes.
  if (pieces_.empty() || pieces_.back().payload != nullptr) {
    pieces_.push_back({nullptr, headers_.size(), 0});
  }
  // Shifting out the bytes makes the order independent of the machine: 300 becomes 00 00 01 2c.
  const uint8_t bytes[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                            static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  headers_.insert(headers_.end(), bytes, bytes + sizeof(bytes));
  pieces_.back().size += sizeof(bytes);
  size_ += sizeof(bytes);
  return true;
}

void SampleRecords::putPayload(const uint8_t* bytes, size_t size) {
  // An empty payload gets no piece: a zero-length entry left at the end would make writev() return
  // 0, which write() takes for a failure. For a size above 0 `bytes` must not be null, because a
  // null payload marks a header piece.
  if (size == 0) return;
  pieces_.push_back({bytes, 0, size});
  size_ += size;
}

void SampleRecords::clear() {
  headers_.clear();
  pieces_.clear();
  size_ = 0;
}

bool SampleRecords::write(int fd, std::string* error) {
  // The header bytes are only pointed at now: appending to them may have moved them before.
  std::vector<iovec> pending;
  pending.reserve(pieces_.size());
  for (const Piece& piece : pieces_) {
    const uint8_t* base = piece.payload ? piece.payload : headers_.data() + piece.headerOffset;
    // iovec has no const form; writev() only reads through the pointer.
    pending.push_back({const_cast<uint8_t*>(base), piece.size});
  }
  size_t first = 0;
  size_t written = 0;
  std::string failure;
  while (first < pending.size()) {
    // writev() refuses more than IOV_MAX entries at once, so a longer queue goes out in several
    // calls.
    const int count = static_cast<int>(std::min<size_t>(pending.size() - first, IOV_MAX));
    const ssize_t n = writev(fd, pending.data() + first, count);
    // Interrupted before a byte went out, so the same call is simply made again.
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 counts as a failure too; going on would repeat the same call without progress.
    if (n <= 0) {
      failure = n < 0 ? std::strerror(errno) : "nothing could be written";
      break;
    }
    written += static_cast<size_t>(n);
    // Skip what went out; a short write leaves the rest of a piece for the next call.
    for (size_t done = static_cast<size_t>(n); done > 0;) {
      // With pieces of 24 and 100 bytes and 60 written, the first step uses up the 24 and moves on
      // to the second piece, and the next step takes 36 of it, leaving 64 for the following call.
      iovec& piece = pending[first];
      const size_t step = std::min(done, piece.iov_len);
      piece.iov_base = static_cast<uint8_t*>(piece.iov_base) + step;
      piece.iov_len -= step;
      done -= step;
      if (piece.iov_len == 0) ++first;
    }
  }
  // Emptied on success and failure alike, so that the next sample neither repeats these records
  // nor follows payload pointers whose buffers are gone.
  clear();
  if (failure.empty()) return true;
  // Cut back what did go out of this sample, so the file ends with its last whole record, and
  // the position with it.
  const off_t end = lseek(fd, 0, SEEK_CUR);
  // If 60 bytes went out from position 1000, `end` is 1060 and `start` is 1000 again. When lseek()
  // failed, `end` is -1 and the next test stops before `start` is used.
  const off_t start = end - static_cast<off_t>(written);
  // Truncating does not move the file position, so it is set back separately; otherwise a later
  // write would leave a gap of zeros. The chain stops at the first call that fails, so errno
  // belongs to that call.
  if (end < 0 || ftruncate(fd, start) != 0 || lseek(fd, start, SEEK_SET) < 0) {
    failure += std::string(" (the file could not be cut back to its last whole record: ") +
               std::strerror(errno) + ")";
  }
  if (error) *error = failure;
  return false;
}

std::optional<int64_t> presentationMilliseconds(CMTime time) {
  // Truncation drops part milliseconds: 1.2345 s gives 1234. An invalid or infinite time comes out
  // as a non-finite number and is refused below.
  const double ms = std::trunc(CMTimeGetSeconds(time) * 1000.0);
  if (!std::isfinite(ms)) return std::nullopt;
  // In floating point: a value outside int64 would not convert. Whole numbers stay exact.
  constexpr double kWrap = static_cast<double>(kUInt32FieldMax) + 1.0;
  // fmod() keeps the sign of its first argument, so negative times are moved up by one full range:
  // -5 becomes 4294967291, while 4294967301 wraps to 5.
  double field = std::fmod(ms, kWrap);
  if (field < 0) field += kWrap;
  return static_cast<int64_t>(field);
}

int64_t sampleSyncFlag(CMSampleBufferRef sample) {
  // Passing false avoids creating an attachments array where there is none. A sample that says
  // nothing about itself counts as a sync sample.
  CFArrayRef attachments = CMSampleBufferGetSampleAttachmentsArray(sample, false);
  if (!attachments || CFArrayGetCount(attachments) == 0) return 1;
  auto first = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(attachments, 0));
  if (!first || CFGetTypeID(first) != CFDictionaryGetTypeID()) return 1;
  CFTypeRef notSync = CFDictionaryGetValue(first, kCMSampleAttachmentKey_NotSync);
  // The type is checked before the cast, as dictionary values carry no static type; an entry that
  // is not a boolean is treated like a missing one.
  if (!notSync || CFGetTypeID(notSync) != CFBooleanGetTypeID()) return 1;
  return CFBooleanGetValue(static_cast<CFBooleanRef>(notSync)) ? 0 : 1;
}

// A negative count becomes 0, and 5000000000 becomes 4294967295.
int64_t droppedField(int64_t dropped) { return std::clamp<int64_t>(dropped, 0, kUInt32FieldMax); }

std::optional<VideoRecordHeader> videoRecordHeader(CMSampleBufferRef sample,
                                                   CMVideoDimensions dimensions, int64_t dropped,
                                                   size_t dataSize, size_t largestParameterSet) {
  VideoRecordHeader h;
  h.width = dimensions.width;
  h.height = dimensions.height;
  if (!fitsUInt32Field(h.width) || !fitsUInt32Field(h.height)) return std::nullopt;
  std::optional<int64_t> time =
      presentationMilliseconds(CMSampleBufferGetPresentationTimeStamp(sample));
  if (!time) return std::nullopt;
  h.time = *time;
  // The length field counts what follows it: five 4-byte fields (20) before a sample, six (24)
  // before a parameter set. Subtracting from the maximum instead of adding to the size keeps the
  // test free of overflow. The largest sample accepted has 4294967275 bytes, giving a length of
  // exactly 4294967295.
  if (dataSize > static_cast<uint64_t>(kUInt32FieldMax) - 20 ||
      largestParameterSet > static_cast<uint64_t>(kUInt32FieldMax) - 24) {
    return std::nullopt;
  }
  h.sync = sampleSyncFlag(sample);
  h.dropped = droppedField(dropped);
  return h;
}

std::optional<std::array<int64_t, 6>> audioRecordHeader(CMAudioFormatDescriptionRef format,
                                                        size_t dataSize) {
  const AudioStreamBasicDescription* asbd =
      CMAudioFormatDescriptionGetStreamBasicDescription(format);
  if (!asbd) return std::nullopt;
  const AudioChannelLayout* layout = CMAudioFormatDescriptionGetChannelLayout(format, nullptr);
  // A channel layout decides the first field when there is one; the stream description's own count
  // still goes out as the fourth field, so the two may differ.
  const int64_t channels =
      layout ? TLAudioChannelLayoutGetNumberOfChannels(layout) : asbd->mChannelsPerFrame;
  const double rate = std::trunc(asbd->mSampleRate);
  // Checked while still a double, because converting an out-of-range or non-finite value to an
  // integer is undefined. A rate of 44100.5 is stored as 44100.
  if (!std::isfinite(rate) || rate < 0 || rate > static_cast<double>(kUInt32FieldMax)) {
    return std::nullopt;
  }
  if (dataSize > static_cast<uint64_t>(kUInt32FieldMax) - 24) return std::nullopt;
  // The caller writes the array from front to back, so the order here is the order in the file.
  return std::array<int64_t, 6>{channels,
                                static_cast<int64_t>(rate),
                                asbd->mBitsPerChannel,
                                asbd->mChannelsPerFrame,
                                asbd->mFramesPerPacket,
                                asbd->mBytesPerFrame};
}

}  // namespace camtap

// ---- The Capture object's sample callbacks ------------------------------------------------------

void Capture::writeUInt32BE(int64_t value) { records.putUInt32BE(value); }

// Video records carry this count, as it stands when they are built; audio records have no field
// for it.
void Capture::captureOutputDidDropSampleBuffer(AVCaptureOutput*, CMSampleBufferRef,
                                               AVCaptureConnection*) {
  ++dropped;
}

void Capture::captureOutputDidOutputSampleBuffer(AVCaptureOutput*, CMSampleBufferRef sampleBuffer,
                                                 AVCaptureConnection*) {
  if (!fileHandle || streamFailed) return;
  CMBlockBufferRef block = CMSampleBufferGetDataBuffer(sampleBuffer);
  if (!block) return;
  // A block buffer may be split over several memory blocks, so its data is copied into one
  // contiguous buffer. That buffer lives to the end of the callback, past the write that reads it.
  std::vector<uint8_t> data(CMBlockBufferGetDataLength(block));
  if (CMBlockBufferCopyDataBytes(block, 0, data.size(), data.data()) != kCMBlockBufferNoErr) return;
  CMFormatDescriptionRef format = CMSampleBufferGetFormatDescription(sampleBuffer);
  if (!format) return;

  if (isVideo) {
    size_t parameterSetCount = 0;
    // This first call only asks how many parameter sets there are.
    CMVideoFormatDescriptionGetH264ParameterSetAtIndex(format, 0, nullptr, nullptr,
                                                       &parameterSetCount, nullptr);
    std::vector<std::pair<const uint8_t*, size_t>> parameterSets;
    size_t largest = 0;
    for (size_t i = 0; i < parameterSetCount; ++i) {
      const uint8_t* bytes = nullptr;
      size_t size = 0;
      if (CMVideoFormatDescriptionGetH264ParameterSetAtIndex(format, i, &bytes, &size, nullptr,
                                                             nullptr) != noErr) {
        continue;
      }
      // The pointer leads into the format description, which the sample keeps alive during the
      // callback, so the bytes need no copy.
      parameterSets.emplace_back(bytes, size);
      largest = std::max(largest, size);
    }
    std::optional<camtap::VideoRecordHeader> header = camtap::videoRecordHeader(
        sampleBuffer, CMVideoFormatDescriptionGetDimensions(format), dropped, data.size(), largest);
    // A sample whose header no 32-bit field can hold is left out whole, and leaves the size
    // bookkeeping as it was.
    if (!header) return;
    // Parameter sets go out ahead of a sample only when its size differs from that of the last
    // accepted one. Going from 1280x720 to 720x1280 counts as a change.
    const bool sizeChanged = header->width != lastWidth || header->height != lastHeight;
    lastWidth = header->width;
    lastHeight = header->height;
    if (sizeChanged) {
      for (const auto& [bytes, size] : parameterSets) {
        // The length leaves out its own 4 bytes: a 10-byte parameter set gives 34 and takes 38
        // bytes in the file. The sync field of these records is 0.
        writeUInt32BE(24 + static_cast<int64_t>(size));
        writeUInt32BE(header->width);
        writeUInt32BE(header->height);
        writeUInt32BE(header->time);
        writeUInt32BE(0);
        writeUInt32BE(header->dropped);
        writeUInt32BE(1);  // the start code 00 00 00 01
        records.putPayload(bytes, size);
      }
    }
    // No start code field here, hence 20: 1000 bytes of data give a length of 1020 and a record of
    // 1024 bytes.
    writeUInt32BE(20 + static_cast<int64_t>(data.size()));
    writeUInt32BE(header->width);
    writeUInt32BE(header->height);
    writeUInt32BE(header->time);
    writeUInt32BE(header->sync);
    writeUInt32BE(header->dropped);
    records.putPayload(data.data(), data.size());
  } else {
    // Without a stream description no audio record can be laid out: the sample is left out.
    std::optional<std::array<int64_t, 6>> header = camtap::audioRecordHeader(format, data.size());
    if (!header) return;
    writeUInt32BE(24 + static_cast<int64_t>(data.size()));
    for (int64_t field : *header) writeUInt32BE(field);
    records.putPayload(data.data(), data.size());
  }
  const int fd = fileHandle->fileDescriptor();
  std::string error;
  // One call covers the parameter sets and the sample, so a failure takes back both.
  if (!records.write(fd, &error)) {
    // Records written after a gap could never be reached by a reader: the stream ends here, whole.
    streamFailed = true;
    printWarning("capture write failed: " + error);
    return;
  }
  // Asks for the sample to be pushed towards the disk before the callback returns, so each
  // callback also bears that wait.
  fsync(fd);
}
