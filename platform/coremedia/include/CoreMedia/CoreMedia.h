// Our stand-in for the parts of CoreMedia the capture tool and the camera plug-in use: times,
// block buffers, format descriptions (H.264 video from parameter sets, raw video, audio), sample
// buffers with their attachments, and the lock-free simple queue. Every object is a CFTypeRef,
// released with CFRelease.
#pragma once

#include <cstddef>
#include <cstdint>

#include <CoreFoundation/CoreFoundation.h>
#include <CoreVideo/CoreVideo.h>

struct OpaqueCMBlockBuffer;
struct OpaqueCMFormatDescription;
struct OpaqueCMSampleBuffer;
struct OpaqueCMSimpleQueue;

using CMBlockBufferRef = OpaqueCMBlockBuffer*;
using CMFormatDescriptionRef = const OpaqueCMFormatDescription*;
using CMVideoFormatDescriptionRef = CMFormatDescriptionRef;
using CMAudioFormatDescriptionRef = CMFormatDescriptionRef;
using CMSampleBufferRef = OpaqueCMSampleBuffer*;
using CMSimpleQueueRef = OpaqueCMSimpleQueue*;

using CMItemCount = CFIndex;
using CMItemIndex = CFIndex;

// ---- Times
// ---------------------------------------------------------------------------------------

using CMTimeValue = int64_t;
using CMTimeScale = int32_t;
using CMTimeEpoch = int64_t;
using CMTimeFlags = uint32_t;
enum : CMTimeFlags {
  kCMTimeFlags_Valid = 1u << 0,
  kCMTimeFlags_HasBeenRounded = 1u << 1,
  kCMTimeFlags_PositiveInfinity = 1u << 2,
  kCMTimeFlags_NegativeInfinity = 1u << 3,
  kCMTimeFlags_Indefinite = 1u << 4,
};

// value / timescale seconds.
struct CMTime {
  CMTimeValue value;
  CMTimeScale timescale;
  CMTimeFlags flags;
  CMTimeEpoch epoch;
};

inline constexpr CMTime kCMTimeInvalid = {0, 0, 0, 0};
inline constexpr CMTime kCMTimeZero = {0, 1, kCMTimeFlags_Valid, 0};
inline constexpr CMTime kCMTimePositiveInfinity = {
    0, 0, kCMTimeFlags_Valid | kCMTimeFlags_PositiveInfinity, 0};
inline constexpr CMTime kCMTimeNegativeInfinity = {
    0, 0, kCMTimeFlags_Valid | kCMTimeFlags_NegativeInfinity, 0};

inline bool CMTIME_IS_VALID(CMTime time) { return (time.flags & kCMTimeFlags_Valid) != 0; }
inline bool CMTIME_IS_INVALID(CMTime time) { return !CMTIME_IS_VALID(time); }
inline bool CMTIME_IS_NUMERIC(CMTime time) {
  return (time.flags & (kCMTimeFlags_Valid | kCMTimeFlags_PositiveInfinity |
                        kCMTimeFlags_NegativeInfinity | kCMTimeFlags_Indefinite)) ==
         kCMTimeFlags_Valid;
}

using CMTimeRoundingMethod = uint32_t;
enum : CMTimeRoundingMethod {
  kCMTimeRoundingMethod_RoundHalfAwayFromZero = 1,
  kCMTimeRoundingMethod_RoundTowardZero = 2,
  kCMTimeRoundingMethod_RoundAwayFromZero = 3,
  kCMTimeRoundingMethod_QuickTime = 4,  // treated as RoundHalfAwayFromZero
  kCMTimeRoundingMethod_RoundTowardPositiveInfinity = 5,
  kCMTimeRoundingMethod_RoundTowardNegativeInfinity = 6,
  kCMTimeRoundingMethod_Default = kCMTimeRoundingMethod_RoundHalfAwayFromZero,
};

// A valid time; a timescale of 0 or less gives kCMTimeInvalid.
CMTime CMTimeMake(int64_t value, int32_t timescale);
CMTime CMTimeMakeWithSeconds(Float64 seconds, int32_t preferredTimescale);
// Seconds as a double; NaN for an invalid or indefinite time, +-infinity for infinities.
Float64 CMTimeGetSeconds(CMTime time);
// The same instant at `newTimescale`, rounded with `method`, computed exactly (128-bit
// intermediate). A result that does not fit 64 bits becomes the matching infinity; an invalid
// time or a non-positive timescale gives kCMTimeInvalid.
CMTime CMTimeConvertScale(CMTime time, int32_t newTimescale, CMTimeRoundingMethod method);
// Exact sum and difference, in the larger of the two timescales when neither divides the other
// the result uses their least common multiple (falling back to rounding when that overflows).
CMTime CMTimeAdd(CMTime lhs, CMTime rhs);
CMTime CMTimeSubtract(CMTime lhs, CMTime rhs);
// -1, 0 or 1; invalid times sort before every valid time and are equal to each other.
int32_t CMTimeCompare(CMTime time1, CMTime time2);

struct CMSampleTimingInfo {
  CMTime duration;
  CMTime presentationTimeStamp;
  CMTime decodeTimeStamp;
};
inline constexpr CMSampleTimingInfo kCMTimingInfoInvalid = {kCMTimeInvalid, kCMTimeInvalid,
                                                            kCMTimeInvalid};

// ---- Status codes
// --------------------------------------------------------------------------------

enum : OSStatus {
  kCMBlockBufferNoErr = 0,
  kCMBlockBufferStructureAllocationFailedErr = -12700,
  kCMBlockBufferBlockAllocationFailedErr = -12701,
  kCMBlockBufferBadCustomBlockSourceErr = -12702,
  kCMBlockBufferBadOffsetParameterErr = -12703,
  kCMBlockBufferBadLengthParameterErr = -12704,
  kCMBlockBufferBadPointerParameterErr = -12705,
  kCMBlockBufferEmptyBBufErr = -12706,

  kCMFormatDescriptionError_InvalidParameter = -12710,
  kCMFormatDescriptionError_AllocationFailed = -12711,
  kCMFormatDescriptionError_ValueNotAvailable = -12718,

  kCMSampleBufferError_AllocationFailed = -12730,
  kCMSampleBufferError_RequiredParameterMissing = -12731,
  kCMSampleBufferError_AlreadyHasDataBuffer = -12732,
  kCMSampleBufferError_BufferNotReady = -12733,
  kCMSampleBufferError_SampleIndexOutOfRange = -12734,
  kCMSampleBufferError_BufferHasNoSampleSizes = -12735,
  kCMSampleBufferError_BufferHasNoSampleTimingInfo = -12736,
  kCMSampleBufferError_ArrayTooSmall = -12737,
  kCMSampleBufferError_InvalidEntryCount = -12738,
  kCMSampleBufferError_InvalidMediaFormat = -12743,

  kCMSimpleQueueError_AllocationFailed = -12770,
  kCMSimpleQueueError_RequiredParameterMissing = -12771,
  kCMSimpleQueueError_ParameterOutOfRange = -12772,
  kCMSimpleQueueError_QueueIsFull = -12773,
};

// ---- Block buffers
// -------------------------------------------------------------------------------

using CMBlockBufferFlags = uint32_t;
enum : CMBlockBufferFlags {
  kCMBlockBufferAssureMemoryNowFlag = 1u << 0,
  kCMBlockBufferAlwaysCopyDataFlag = 1u << 1,
};

// Memory that belongs to someone else: FreeBlock (if set) is called with refCon when the block
// buffer is destroyed.
struct CMBlockBufferCustomBlockSource {
  uint32_t version;
  void* (*AllocateBlock)(void* refCon, size_t sizeInBytes);
  void (*FreeBlock)(void* refCon, void* doomedMemoryBlock, size_t sizeInBytes);
  void* refCon;
};

CFTypeID CMBlockBufferGetTypeID();
// A block buffer over one memory block of `blockLength` bytes whose data is the range
// [offsetToData, offsetToData + dataLength).
// - memoryBlock null: the buffer allocates the block itself (zero-filled) and frees it.
// - memoryBlock given, blockAllocator null/default: the buffer takes it over and free()s it.
// - memoryBlock given, blockAllocator kCFAllocatorNull: the memory stays the caller's (or
//   customBlockSource->FreeBlock is called for it).
// The range must lie inside the block (else kCMBlockBufferBadLengthParameterErr).
OSStatus CMBlockBufferCreateWithMemoryBlock(CFAllocatorRef structureAllocator, void* memoryBlock,
                                            size_t blockLength, CFAllocatorRef blockAllocator,
                                            const CMBlockBufferCustomBlockSource* customBlockSource,
                                            size_t offsetToData, size_t dataLength,
                                            CMBlockBufferFlags flags,
                                            CMBlockBufferRef* blockBufferOut);
// Copies `dataLength` bytes from `sourceBytes` into the buffer's data at `offsetIntoDestination`;
// refuses (kCMBlockBufferBadOffsetParameterErr / BadLengthParameterErr) a range outside the data.
OSStatus CMBlockBufferReplaceDataBytes(const void* sourceBytes, CMBlockBufferRef destinationBuffer,
                                       size_t offsetIntoDestination, size_t dataLength);
size_t CMBlockBufferGetDataLength(CMBlockBufferRef theBuffer);
// Copies [offsetToData, offsetToData + dataLength) of the data into `destination`.
OSStatus CMBlockBufferCopyDataBytes(CMBlockBufferRef theSourceBuffer, size_t offsetToData,
                                    size_t dataLength, void* destination);
// Pointer to the data at `offset`; our block buffers are always contiguous, so the length at the
// offset is the rest of the data.
OSStatus CMBlockBufferGetDataPointer(CMBlockBufferRef theBuffer, size_t offset,
                                     size_t* lengthAtOffsetOut, size_t* totalLengthOut,
                                     char** dataPointerOut);
Boolean CMBlockBufferIsRangeContiguous(CMBlockBufferRef theBuffer, size_t offset, size_t length);

// ---- Format descriptions
// -------------------------------------------------------------------------

using CMMediaType = FourCharCode;
inline constexpr CMMediaType kCMMediaType_Video = TLFourCharCode("vide");
inline constexpr CMMediaType kCMMediaType_Audio = TLFourCharCode("soun");

using CMVideoCodecType = FourCharCode;
inline constexpr CMVideoCodecType kCMVideoCodecType_H264 = TLFourCharCode("avc1");
inline constexpr CMVideoCodecType kCMVideoCodecType_422YpCbCr8 = TLFourCharCode("2vuy");
inline constexpr CMVideoCodecType kCMPixelFormat_422YpCbCr8 = TLFourCharCode("2vuy");

struct CMVideoDimensions {
  int32_t width;
  int32_t height;
};

CFTypeID CMFormatDescriptionGetTypeID();
CMMediaType CMFormatDescriptionGetMediaType(CMFormatDescriptionRef desc);
// The codec type for video ('avc1', '2vuy', or a pixel format), the format id for audio.
FourCharCode CMFormatDescriptionGetMediaSubType(CMFormatDescriptionRef desc);
// Equality (also through CFEqual): media type, subtype, dimensions, parameter sets and audio
// descriptions all equal.
Boolean CMFormatDescriptionEqual(CMFormatDescriptionRef desc1, CMFormatDescriptionRef desc2);

// A video description of `codecType`, width and height; `extensions` are not kept.
OSStatus CMVideoFormatDescriptionCreate(CFAllocatorRef allocator, CMVideoCodecType codecType,
                                        int32_t width, int32_t height, CFDictionaryRef extensions,
                                        CMVideoFormatDescriptionRef* formatDescriptionOut);
// An 'avc1' description from parameter sets without start codes: at least one sequence parameter
// set (NAL type 7) and one picture parameter set (type 8), in any order; the first sequence
// parameter set gives the dimensions (coded size minus the cropping). `NALUnitHeaderLength` is the
// size of the length field in front of every NAL unit of the samples: 1, 2 or 4.
// kCMFormatDescriptionError_InvalidParameter for anything that does not parse.
OSStatus CMVideoFormatDescriptionCreateFromH264ParameterSets(
    CFAllocatorRef allocator, size_t parameterSetCount, const uint8_t* const* parameterSetPointers,
    const size_t* parameterSetSizes, int NALUnitHeaderLength,
    CMFormatDescriptionRef* formatDescriptionOut);
// Parameter set `parameterSetIndex` in the order given at creation. Any out pointer may be null.
// Asking with an index beyond the count still fills the count and the header length and returns
// kCMFormatDescriptionError_InvalidParameter; a description without parameter sets gives count 0.
OSStatus CMVideoFormatDescriptionGetH264ParameterSetAtIndex(CMFormatDescriptionRef videoDesc,
                                                            size_t parameterSetIndex,
                                                            const uint8_t** parameterSetPointerOut,
                                                            size_t* parameterSetSizeOut,
                                                            size_t* parameterSetCountOut,
                                                            int* NALUnitHeaderLengthOut);
// Width and height; 0 and 0 for a description that is not video.
CMVideoDimensions CMVideoFormatDescriptionGetDimensions(CMVideoFormatDescriptionRef videoDesc);
// A description matching an image buffer: its pixel format as codec type, width and height.
OSStatus CMVideoFormatDescriptionCreateForImageBuffer(
    CFAllocatorRef allocator, CVImageBufferRef imageBuffer,
    CMVideoFormatDescriptionRef* formatDescriptionOut);
Boolean CMVideoFormatDescriptionMatchesImageBuffer(CMVideoFormatDescriptionRef desc,
                                                   CVImageBufferRef imageBuffer);

// ---- Audio formats
// -------------------------------------------------------------------------------

using AudioFormatID = UInt32;
using AudioFormatFlags = UInt32;
inline constexpr AudioFormatID kAudioFormatLinearPCM = TLFourCharCode("lpcm");
enum : AudioFormatFlags {
  kAudioFormatFlagIsFloat = 1u << 0,
  kAudioFormatFlagIsBigEndian = 1u << 1,
  kAudioFormatFlagIsSignedInteger = 1u << 2,
  kAudioFormatFlagIsPacked = 1u << 3,
  kAudioFormatFlagIsNonInterleaved = 1u << 5,
};

struct AudioStreamBasicDescription {
  Float64 mSampleRate;
  AudioFormatID mFormatID;
  AudioFormatFlags mFormatFlags;
  UInt32 mBytesPerPacket;
  UInt32 mFramesPerPacket;
  UInt32 mBytesPerFrame;
  UInt32 mChannelsPerFrame;
  UInt32 mBitsPerChannel;
  UInt32 mReserved;
};

using AudioChannelLayoutTag = UInt32;
using AudioChannelLabel = UInt32;
using AudioChannelBitmap = UInt32;
using AudioChannelFlags = UInt32;
// The low 16 bits of a tag are its channel count.
enum : AudioChannelLayoutTag {
  kAudioChannelLayoutTag_UseChannelDescriptions = 0,
  kAudioChannelLayoutTag_UseChannelBitmap = 1u << 16,
  kAudioChannelLayoutTag_Mono = (100u << 16) | 1,
  kAudioChannelLayoutTag_Stereo = (101u << 16) | 2,
};

struct AudioChannelDescription {
  AudioChannelLabel mChannelLabel;
  AudioChannelFlags mChannelFlags;
  Float32 mCoordinates[3];
};

// Variable size: mNumberChannelDescriptions descriptions follow (at least one slot is declared).
struct AudioChannelLayout {
  AudioChannelLayoutTag mChannelLayoutTag;
  AudioChannelBitmap mChannelBitmap;
  UInt32 mNumberChannelDescriptions;
  AudioChannelDescription mChannelDescriptions[1];
};

inline UInt32 AudioChannelLayoutTag_GetNumberOfChannels(AudioChannelLayoutTag tag) {
  return tag & 0xFFFFu;
}
// Channel count of a layout: from its tag, or the number of descriptions for
// kAudioChannelLayoutTag_UseChannelDescriptions, or the bits set for UseChannelBitmap.
UInt32 TLAudioChannelLayoutGetNumberOfChannels(const AudioChannelLayout* layout);

// An audio description. `layoutSize` 0 (or a null layout) gives a description without layout; a
// layout must be at least the fixed part and hold all its channel descriptions, else
// kCMFormatDescriptionError_InvalidParameter. A null `asbd` is invalid too. The magic cookie and
// extensions are not kept.
OSStatus CMAudioFormatDescriptionCreate(CFAllocatorRef allocator,
                                        const AudioStreamBasicDescription* asbd, size_t layoutSize,
                                        const AudioChannelLayout* layout, size_t magicCookieSize,
                                        const void* magicCookie, CFDictionaryRef extensions,
                                        CMAudioFormatDescriptionRef* formatDescriptionOut);
// Null when the description is not audio.
const AudioStreamBasicDescription* CMAudioFormatDescriptionGetStreamBasicDescription(
    CMAudioFormatDescriptionRef desc);
// Null when the description has no layout; `sizeOut` (may be null) gets the layout's size.
const AudioChannelLayout* CMAudioFormatDescriptionGetChannelLayout(CMAudioFormatDescriptionRef desc,
                                                                   size_t* sizeOut);

// ---- Sample buffers
// ------------------------------------------------------------------------------

using CMSampleBufferMakeDataReadyCallback = OSStatus (*)(CMSampleBufferRef sbuf, void* refcon);

CFTypeID CMSampleBufferGetTypeID();
// A sample buffer over `dataBuffer` (retained; may be null). Timing: 0 entries (no timing), 1 entry
// (shared by every sample) or numSamples entries. Sizes likewise: 0, 1 or numSamples entries.
// A ready buffer needs a data buffer unless numSamples is 0; a not-ready one keeps its callback.
OSStatus CMSampleBufferCreate(CFAllocatorRef allocator, CMBlockBufferRef dataBuffer,
                              Boolean dataReady,
                              CMSampleBufferMakeDataReadyCallback makeDataReadyCallback,
                              void* makeDataReadyRefcon, CMFormatDescriptionRef formatDescription,
                              CMItemCount numSamples, CMItemCount numSampleTimingEntries,
                              const CMSampleTimingInfo* sampleTimingArray,
                              CMItemCount numSampleSizeEntries, const size_t* sampleSizeArray,
                              CMSampleBufferRef* sampleBufferOut);
OSStatus CMSampleBufferCreateReady(CFAllocatorRef allocator, CMBlockBufferRef dataBuffer,
                                   CMFormatDescriptionRef formatDescription, CMItemCount numSamples,
                                   CMItemCount numSampleTimingEntries,
                                   const CMSampleTimingInfo* sampleTimingArray,
                                   CMItemCount numSampleSizeEntries, const size_t* sampleSizeArray,
                                   CMSampleBufferRef* sampleBufferOut);
// One sample holding an image buffer (retained, not copied) with one timing entry.
OSStatus CMSampleBufferCreateForImageBuffer(
    CFAllocatorRef allocator, CVImageBufferRef imageBuffer, Boolean dataReady,
    CMSampleBufferMakeDataReadyCallback makeDataReadyCallback, void* makeDataReadyRefcon,
    CMVideoFormatDescriptionRef formatDescription, const CMSampleTimingInfo* sampleTiming,
    CMSampleBufferRef* sampleBufferOut);
// The getters hand out no reference (the "Get" rule); null / invalid / 0 when absent.
CMBlockBufferRef CMSampleBufferGetDataBuffer(CMSampleBufferRef sbuf);
CMFormatDescriptionRef CMSampleBufferGetFormatDescription(CMSampleBufferRef sbuf);
CVImageBufferRef CMSampleBufferGetImageBuffer(CMSampleBufferRef sbuf);
// Of the first sample.
CMTime CMSampleBufferGetPresentationTimeStamp(CMSampleBufferRef sbuf);
CMTime CMSampleBufferGetDecodeTimeStamp(CMSampleBufferRef sbuf);
// Sum of the samples' durations (a single shared entry counts once per sample).
CMTime CMSampleBufferGetDuration(CMSampleBufferRef sbuf);
CMItemCount CMSampleBufferGetNumSamples(CMSampleBufferRef sbuf);
size_t CMSampleBufferGetTotalSampleSize(CMSampleBufferRef sbuf);
size_t CMSampleBufferGetSampleSize(CMSampleBufferRef sbuf, CMItemIndex sampleIndex);
OSStatus CMSampleBufferGetSampleTimingInfo(CMSampleBufferRef sbuf, CMItemIndex sampleIndex,
                                           CMSampleTimingInfo* timingInfoOut);
Boolean CMSampleBufferDataIsReady(CMSampleBufferRef sbuf);
// Calls the make-data-ready callback once, if the buffer is not ready yet.
OSStatus CMSampleBufferMakeDataReady(CMSampleBufferRef sbuf);
// One mutable dictionary per sample, or null when there are none and createIfNecessary is false.
CFArrayRef CMSampleBufferGetSampleAttachmentsArray(CMSampleBufferRef sbuf,
                                                   Boolean createIfNecessary);

extern const CFStringRef kCMSampleAttachmentKey_NotSync;
extern const CFStringRef kCMSampleAttachmentKey_DependsOnOthers;
extern const CFStringRef kCMSampleAttachmentKey_DisplayImmediately;

// Buffer-level attachments (sample buffers and pixel buffers).
using CMAttachmentBearerRef = CFTypeRef;
using CMAttachmentMode = uint32_t;
enum : CMAttachmentMode {
  kCMAttachmentMode_ShouldNotPropagate = 0,
  kCMAttachmentMode_ShouldPropagate = 1,
};
// The value is retained; a null value removes the key.
void CMSetAttachment(CMAttachmentBearerRef target, CFStringRef key, CFTypeRef value,
                     CMAttachmentMode attachmentMode);
// No reference is handed out; null when absent. `attachmentModeOut` may be null.
CFTypeRef CMGetAttachment(CMAttachmentBearerRef target, CFStringRef key,
                          CMAttachmentMode* attachmentModeOut);
void CMRemoveAttachment(CMAttachmentBearerRef target, CFStringRef key);

// ---- Simple queue
// --------------------------------------------------------------------------------

// A bounded FIFO of pointers for exactly one producer thread and one consumer thread, without a
// lock. The queue does not retain what it holds: whoever enqueues hands its reference over to
// whoever dequeues.
CFTypeID CMSimpleQueueGetTypeID();
// capacity >= 0 (a queue of capacity 0 refuses every element); a negative capacity gives
// kCMSimpleQueueError_ParameterOutOfRange.
OSStatus CMSimpleQueueCreate(CFAllocatorRef allocator, int32_t capacity,
                             CMSimpleQueueRef* queueOut);
// kCMSimpleQueueError_QueueIsFull when full; null elements are refused
// (kCMSimpleQueueError_RequiredParameterMissing).
OSStatus CMSimpleQueueEnqueue(CMSimpleQueueRef queue, const void* element);
// The oldest element, removed; null when empty.
const void* CMSimpleQueueDequeue(CMSimpleQueueRef queue);
// The oldest element, left in place; null when empty.
const void* CMSimpleQueueGetHead(CMSimpleQueueRef queue);
int32_t CMSimpleQueueGetCapacity(CMSimpleQueueRef queue);
int32_t CMSimpleQueueGetCount(CMSimpleQueueRef queue);
// Count / capacity (0 for capacity 0).
Float32 CMSimpleQueueGetFullness(CMSimpleQueueRef queue);
// Empties the queue (elements are forgotten, not released). Only while neither side runs.
OSStatus CMSimpleQueueReset(CMSimpleQueueRef queue);
