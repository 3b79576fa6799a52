// Decoding: the parameter sets of a connection's first packet make the format and the
// decompression session; every later packet becomes one compressed sample for it; the decoder's
// callback hands each picture to delivery.
#include "dalcam/TLStream.h"

namespace {

// Two option bits added up, 1 for asynchronous and 8 for real-time. With the first one set, the
// decode call may return before its picture exists, so pictures are picked up in the callback.
constexpr VTDecodeFrameFlags kDecodeFlags = 9;  // asynchronous, 1x real-time playback

}  // namespace

// False means the payload could not be split, and neither the format nor the session has been
// touched. True means just that the split worked: if the session could not be created, the
// caller's reference is left empty.
bool TLStream::takeParameterSets(const uint8_t* payload, size_t size,
                                 TLCFRef<VTDecompressionSessionRef>* session) {
  TLParameterSets sets;
  if (!TLSplitParameterSets(payload, size, &sets)) {
    NSLog("PINH: Stream parameter sets malformed %ld", long(size));
    return false;
  }
  NSLog("PINH: Stream parameter sets %ld %ld", long(sets.spsSize), long(sets.ppsSize));
  const uint8_t* pointers[2] = {sets.sps, sets.pps};
  const size_t sizes[2] = {sets.spsSize, sets.ppsSize};
  // The 4 tells the decoder that each unit in a later sample starts with a four-byte length, so
  // the picture bytes passed to decodeFrame must have that layout.
  OSStatus err = CMVideoFormatDescriptionCreateFromH264ParameterSets(
      kCFAllocatorDefault, 2, pointers, sizes, 4, spspps_.out());
  if (err != noErr) {
    NSLog("PINH: Err %d in CMVideoFormatDescriptionCreateFromH264ParameterSets", err);
  }
  // The session keeps a bare pointer to this stream and returns it as the callback's context, so
  // the stream must outlive the session and its pending decodes.
  VTDecompressionOutputCallbackRecord callback{&decompressionSessionDecodeFrameCallback, this};
  err = VTDecompressionSessionCreate(nullptr, spspps_.get(), nullptr, nullptr, &callback,
                                     session->out());
  if (err != noErr) {
    NSLog("PINH: Err %d in VTDecompressionSessionCreate", err);
    session->reset();
  }
  return true;
}

// A payload that cannot be converted costs this one picture; the session stays as it was for the
// next packet.
void TLStream::decodePacket(uint8_t* payload, const TLPacket& packet,
                            VTDecompressionSessionRef session) {
  TLPictureFrame frame;
  if (!TLConvertPicture(payload, packet.payloadSize, packet.sync, &frame)) {
    NSLog("PINH: Stream picture too short %ld", long(packet.payloadSize));
    return;
  }
  decodeFrame(frame.bytes, frame.length, session, TLPresentationNanos(packet.timestampMs),
              packet.sync);
}

void TLStream::decodeFrame(uint8_t* frame, int32_t frameLength, VTDecompressionSessionRef session,
                           int64_t presentationTimeNs, bool sync) {
  // Checked before any buffer is made, so a client that has stopped dequeuing costs no decoding
  // work. sendFrame checks again, since the queue can fill up while a picture is being decoded.
  if (isQueueFull()) {
    NSLog("PINH: Queue is full, bailing out");
    return;
  }
  TLCFRef<CMBlockBufferRef> block;
  // With no memory passed in, the block allocates its own. The bytes are then copied into it,
  // because an asynchronous decode may still read them after the caller has reused its packet
  // buffer.
  OSStatus err = CMBlockBufferCreateWithMemoryBlock(
      kCFAllocatorDefault, nullptr, size_t(frameLength), kCFAllocatorDefault, nullptr, 0,
      size_t(frameLength), 0, block.out());
  if (err != noErr) {
    NSLog("PINH: CMBlockBufferCreateWithMemoryBlock err %d", err);
  } else {
    err = CMBlockBufferReplaceDataBytes(frame, block.get(), 0, size_t(frameLength));
    if (err != noErr) NSLog("PINH: CMBlockBufferReplaceDataBytes err %d", err);
  }

  CMSampleTimingInfo timing;
  timing.duration = CMTimeMake(0, 1);
  // Nanoseconds over a scale of 1,000,000,000: a value of 40,000,000 means 0.04 seconds. The
  // decoder hands this time back with the picture, and sendFrame builds the delivery timing from
  // it.
  timing.presentationTimeStamp = CMTimeMake(presentationTimeNs, 1000000000);
  timing.decodeTimeStamp = kCMTimeInvalid;
  const size_t sampleSize = size_t(frameLength);
  TLCFRef<CMSampleBufferRef> sample;
  err = CMSampleBufferCreate(kCFAllocatorDefault, block.get(), true, nullptr, nullptr,
                             spspps_.get(), 1, 1, &timing, 1, &sampleSize, sample.out());
  if (err != noErr) {
    NSLog("PINH: CMIOSampleBufferCreate err %d", err);
    return;
  }
  err = VTDecompressionSessionDecodeFrame(session, sample.get(), kDecodeFlags, nullptr, nullptr);
  if (err != noErr) NSLog("PINH: VTDecompressionSessionDecodeFrame err %d", err);
}

// The decoder may call this on a thread of its own. A failed or dropped frame arrives with an
// error or without an image and ends here; otherwise delivery runs to its end before the callback
// returns.
void TLStream::decompressionSessionDecodeFrameCallback(void* context, void* frameContext,
                                                       OSStatus status, VTDecodeInfoFlags flags,
                                                       CVImageBufferRef imageBuffer,
                                                       CMTime presentationTime,
                                                       CMTime presentationDuration) {
  if (status != noErr || imageBuffer == nullptr) return;
  static_cast<TLStream*>(context)->sendFrame(imageBuffer, presentationTime, presentationDuration);
}
