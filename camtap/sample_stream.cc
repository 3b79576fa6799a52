#include "camtap/sample_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "camtap/capture.h"

namespace camtap {

bool writeUInt32BE(int fd, int64_t value) {
  if (!fitsUInt32Field(value)) return false;
  const uint8_t bytes[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                            static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  ssize_t written = write(fd, bytes, sizeof(bytes));
  (void)written;  // not consulted: the stream has no way to report a failed write
  return true;
}

std::optional<int64_t> presentationMilliseconds(CMTime time) {
  const double ms = CMTimeGetSeconds(time) * 1000.0;
  // Checked in floating point first: converting a value outside int64 would be undefined.
  if (!std::isfinite(ms) || ms <= -1.0 || ms >= static_cast<double>(kUInt32FieldMax) + 1.0) {
    return std::nullopt;
  }
  return static_cast<int64_t>(std::trunc(ms));
}

int64_t sampleSyncFlag(CMSampleBufferRef sample) {
  CFArrayRef attachments = CMSampleBufferGetSampleAttachmentsArray(sample, false);
  if (!attachments || CFArrayGetCount(attachments) == 0) return 1;
  auto first = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(attachments, 0));
  if (!first || CFGetTypeID(first) != CFDictionaryGetTypeID()) return 1;
  CFTypeRef notSync = CFDictionaryGetValue(first, kCMSampleAttachmentKey_NotSync);
  if (!notSync || CFGetTypeID(notSync) != CFBooleanGetTypeID()) return 1;
  return CFBooleanGetValue(static_cast<CFBooleanRef>(notSync)) ? 0 : 1;
}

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
  const int64_t channels =
      layout ? TLAudioChannelLayoutGetNumberOfChannels(layout) : asbd->mChannelsPerFrame;
  const double rate = std::trunc(asbd->mSampleRate);
  if (!std::isfinite(rate) || rate < 0 || rate > static_cast<double>(kUInt32FieldMax)) {
    return std::nullopt;
  }
  if (dataSize > static_cast<uint64_t>(kUInt32FieldMax) - 24) return std::nullopt;
  return std::array<int64_t, 6>{channels,
                                static_cast<int64_t>(rate),
                                asbd->mBitsPerChannel,
                                asbd->mChannelsPerFrame,
                                asbd->mFramesPerPacket,
                                asbd->mBytesPerFrame};
}

}  // namespace camtap

// ---- The Capture object's sample callbacks ------------------------------------------------------

void Capture::writeUInt32BE(int64_t value) {
  camtap::writeUInt32BE(fileHandle->fileDescriptor(), value);
}

void Capture::captureOutputDidDropSampleBuffer(AVCaptureOutput*, CMSampleBufferRef,
                                               AVCaptureConnection*) {
  ++dropped;
}

void Capture::captureOutputDidOutputSampleBuffer(AVCaptureOutput*, CMSampleBufferRef sampleBuffer,
                                                 AVCaptureConnection*) {
  if (!fileHandle) return;
  CMBlockBufferRef block = CMSampleBufferGetDataBuffer(sampleBuffer);
  if (!block) return;
  std::vector<uint8_t> data(CMBlockBufferGetDataLength(block));
  if (CMBlockBufferCopyDataBytes(block, 0, data.size(), data.data()) != kCMBlockBufferNoErr) return;
  CMFormatDescriptionRef format = CMSampleBufferGetFormatDescription(sampleBuffer);
  if (!format) return;

  if (isVideo) {
    size_t parameterSetCount = 0;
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
      parameterSets.emplace_back(bytes, size);
      largest = std::max(largest, size);
    }
    std::optional<camtap::VideoRecordHeader> header = camtap::videoRecordHeader(
        sampleBuffer, CMVideoFormatDescriptionGetDimensions(format), dropped, data.size(), largest);
    // A sample whose header no 32-bit field can hold is left out whole, and leaves the size
    // bookkeeping as it was.
    if (!header) return;
    const bool sizeChanged = header->width != lastWidth || header->height != lastHeight;
    lastWidth = header->width;
    lastHeight = header->height;
    if (sizeChanged) {
      for (const auto& [bytes, size] : parameterSets) {
        writeUInt32BE(24 + static_cast<int64_t>(size));
        writeUInt32BE(header->width);
        writeUInt32BE(header->height);
        writeUInt32BE(header->time);
        writeUInt32BE(0);
        writeUInt32BE(header->dropped);
        writeUInt32BE(1);  // the start code 00 00 00 01
        fileHandle->writeData(bytes, size);
      }
    }
    writeUInt32BE(20 + static_cast<int64_t>(data.size()));
    writeUInt32BE(header->width);
    writeUInt32BE(header->height);
    writeUInt32BE(header->time);
    writeUInt32BE(header->sync);
    writeUInt32BE(header->dropped);
    fileHandle->writeData(data);
  } else {
    // Without a stream description no audio record can be laid out: the sample is left out.
    std::optional<std::array<int64_t, 6>> header = camtap::audioRecordHeader(format, data.size());
    if (!header) return;
    writeUInt32BE(24 + static_cast<int64_t>(data.size()));
    for (int64_t field : *header) writeUInt32BE(field);
    fileHandle->writeData(data);
  }
  fsync(fileHandle->fileDescriptor());
}
