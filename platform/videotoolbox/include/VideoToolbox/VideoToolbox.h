// Our stand-in for VideoToolbox H.264 decompression sessions, on FFmpeg's H.264 decoder.
//
// Promises: decoding runs on a thread of the session's own, and the output callback is called on
// that thread, exactly once per submitted sample (with status 0 and a picture, or with an error
// status and no picture). Pictures come out in submission order; the decoder runs with low delay,
// so a stream without reordering gives each sample its own picture at once. A picture is a pixel
// buffer wrapping the decoded frame (no copy), in the decoder's own format (4:2:0 planar for the
// usual streams). VTDecompressionSessionInvalidate discards samples not yet decoded (their
// callbacks are made with kVTInvalidSessionErr before it returns) and no callback is made after it
// returns. Submitting to an invalidated session fails with kVTInvalidSessionErr.
#pragma once

#include <cstdint>

#include <CoreFoundation/CoreFoundation.h>
#include <CoreMedia/CoreMedia.h>
#include <CoreVideo/CoreVideo.h>

struct OpaqueVTDecompressionSession;
using VTDecompressionSessionRef = OpaqueVTDecompressionSession*;

enum : OSStatus {
  kVTPropertyNotSupportedErr = -12900,
  kVTParameterErr = -12902,
  kVTInvalidSessionErr = -12903,
  kVTAllocationFailedErr = -12904,
  kVTCouldNotFindVideoDecoderErr = -12906,
  kVTVideoDecoderBadDataErr = -12909,
  kVTVideoDecoderUnsupportedDataFormatErr = -12910,
  kVTVideoDecoderMalfunctionErr = -12911,
};

using VTDecodeFrameFlags = uint32_t;
enum : VTDecodeFrameFlags {
  // Return at once; the picture arrives later through the callback. Without it the call returns
  // after the callback for this sample has been made (still on the session's thread).
  kVTDecodeFrame_EnableAsynchronousDecompression = 1u << 0,
  // Decode but make no picture: the callback gets status 0 and no picture.
  kVTDecodeFrame_DoNotOutputFrame = 1u << 1,
  // Accepted and ignored: we always decode as fast as the samples come.
  kVTDecodeFrame_1xRealTimePlayback = 1u << 3,
};

using VTDecodeInfoFlags = uint32_t;
enum : VTDecodeInfoFlags {
  kVTDecodeInfo_Asynchronous = 1u << 0,
  kVTDecodeInfo_FrameDropped = 1u << 1,
};

using VTDecompressionOutputCallback = void (*)(void* decompressionOutputRefCon,
                                               void* sourceFrameRefCon, OSStatus status,
                                               VTDecodeInfoFlags infoFlags,
                                               CVImageBufferRef imageBuffer,
                                               CMTime presentationTimeStamp,
                                               CMTime presentationDuration);

struct VTDecompressionOutputCallbackRecord {
  VTDecompressionOutputCallback decompressionOutputCallback;
  void* decompressionOutputRefCon;
};

CFTypeID VTDecompressionSessionGetTypeID();
// A session for an 'avc1' description made from parameter sets (its NAL unit header length is the
// length-field size of the samples). The decoder-choice and destination-attribute dictionaries are
// accepted and ignored. kVTParameterErr for a missing description or callback, or one that is not
// H.264; kVTCouldNotFindVideoDecoderErr when FFmpeg has no H.264 decoder or refuses to open it.
OSStatus VTDecompressionSessionCreate(CFAllocatorRef allocator,
                                      CMVideoFormatDescriptionRef videoFormatDescription,
                                      CFDictionaryRef videoDecoderSpecification,
                                      CFDictionaryRef destinationImageBufferAttributes,
                                      const VTDecompressionOutputCallbackRecord* outputCallback,
                                      VTDecompressionSessionRef* decompressionSessionOut);
// Submits one sample (retained until its callback has been made). The sample's data are NAL units
// each led by a big-endian length of the description's header length.
OSStatus VTDecompressionSessionDecodeFrame(VTDecompressionSessionRef session,
                                           CMSampleBufferRef sampleBuffer,
                                           VTDecodeFrameFlags decodeFlags, void* sourceFrameRefCon,
                                           VTDecodeInfoFlags* infoFlagsOut);
// Returns when every sample submitted so far has had its callback.
OSStatus VTDecompressionSessionWaitForAsynchronousFrames(VTDecompressionSessionRef session);
// Ends the session (see the promises above). Safe to call twice. Called from the session's own
// callback it cannot wait for itself: then the samples still waiting are discarded without
// callbacks. Releasing the last reference invalidates too.
void VTDecompressionSessionInvalidate(VTDecompressionSessionRef session);
