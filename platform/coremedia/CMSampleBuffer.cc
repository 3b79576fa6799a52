// Sample buffers: compressed data (a block buffer) or a picture (an image buffer), with timing,
// sizes, a format description and attachments.
#include <atomic>
#include <mutex>
#include <vector>

#include <CoreMedia/CoreMedia.h>
#include <CoreVideo/CoreVideo.h>

#include "platform/corefoundation/CFRuntime.h"
#include "platform/coremedia/CMAttachments.h"
#include "platform/corevideo/FailureHook.h"

// Ties media data to its timing, sizes, format and attachments. A sample buffer carries either a
// block buffer with any number of samples or a picture counted as one sample, and it retains what
// it refers to until it is destroyed. Timing and size lists may hold one entry that stands for all
// samples, and the getters resolve that. Two things may change after creation: readiness, through
// a callback, and the per-sample attachment array, built on first request; both are changed under
// one mutex and read through atomics. Attachments on the buffer as a whole live in a separate
// store.
const CFStringRef kCMSampleAttachmentKey_NotSync = CFSTR("NotSync");
const CFStringRef kCMSampleAttachmentKey_DependsOnOthers = CFSTR("DependsOnOthers");
const CFStringRef kCMSampleAttachmentKey_DisplayImmediately = CFSTR("DisplayImmediately");

struct OpaqueCMSampleBuffer : CFRuntimeObject {
  OpaqueCMSampleBuffer() : CFRuntimeObject(kCFTypeIDSampleBuffer) {}
  // Releases the references taken at creation and the lazily built array. Some of these members
  // are null in any given buffer, so this relies on CFRelease accepting null.
  ~OpaqueCMSampleBuffer() override {
    CFRelease(dataBuffer);
    CFRelease(imageBuffer);
    CFRelease(format);
    CFRelease(sampleAttachments.load());
  }
  std::string description() const override {
    return "<CMSampleBuffer " + std::to_string(numSamples) + " samples " +
           CFDescriptionText(format) + ">";
  }
  CMBlockBufferRef dataBuffer = nullptr;
  CVImageBufferRef imageBuffer = nullptr;
  CMFormatDescriptionRef format = nullptr;
  CMItemCount numSamples = 0;
  // Holds no entry, one entry for all samples, or one per sample; CMSampleBufferCreate enforces
  // this and the getters index on the strength of it.
  std::vector<CMSampleTimingInfo> timing;
  // Follows the same rule as timing. It stays empty for image buffers, whose sample size therefore
  // reads as 0.
  std::vector<size_t> sizes;
  // Atomic so that CMSampleBufferDataIsReady can read it without taking the mutex.
  std::atomic<bool> dataReady{false};
  CMSampleBufferMakeDataReadyCallback makeDataReady = nullptr;
  void* makeDataReadyRefcon = nullptr;
  std::mutex mutex;  // guards the creation of the attachments array and making data ready
  // Once set, the array is kept until destruction, so pointers handed out earlier stay valid for
  // the buffer's lifetime.
  std::atomic<CFMutableArrayRef> sampleAttachments{nullptr};
  TLAttachmentStore attachments;
};

namespace {
// Accepts any CF object and gives null for other types; the attachment lookup relies on this to
// tell sample buffers from pixel buffers.
OpaqueCMSampleBuffer* AsSampleBuffer(CFTypeRef s) {
  return CFRuntimeCast<OpaqueCMSampleBuffer>(s, kCFTypeIDSampleBuffer);
}
}  // namespace

TLAttachmentStore* TLSampleBufferAttachmentStore(CFTypeRef object) {
  OpaqueCMSampleBuffer* s = AsSampleBuffer(object);
  return s == nullptr ? nullptr : &s->attachments;
}

CFTypeID CMSampleBufferGetTypeID() { return kCFTypeIDSampleBuffer; }

// Checks everything before allocating, so a failed call takes no references and leaves the out
// pointer null.
OSStatus CMSampleBufferCreate(CFAllocatorRef, CMBlockBufferRef dataBuffer, Boolean dataReady,
                              CMSampleBufferMakeDataReadyCallback makeDataReadyCallback,
                              void* makeDataReadyRefcon, CMFormatDescriptionRef formatDescription,
                              CMItemCount numSamples, CMItemCount numSampleTimingEntries,
                              const CMSampleTimingInfo* sampleTimingArray,
                              CMItemCount numSampleSizeEntries, const size_t* sampleSizeArray,
                              CMSampleBufferRef* sampleBufferOut) {
  if (sampleBufferOut == nullptr) return kCMSampleBufferError_RequiredParameterMissing;
  *sampleBufferOut = nullptr;
  if (OSStatus failure = TLCMCheckFailure("CMSampleBufferCreate")) return failure;
  if (numSamples < 0 || numSampleTimingEntries < 0 || numSampleSizeEntries < 0) {
    return kCMSampleBufferError_InvalidEntryCount;
  }
  // A list longer than one must match the sample count: for 3 samples, 0, 1 or 3 entries pass and
  // 2 fail.
  if ((numSampleTimingEntries > 1 && numSampleTimingEntries != numSamples) ||
      (numSampleSizeEntries > 1 && numSampleSizeEntries != numSamples)) {
    return kCMSampleBufferError_InvalidEntryCount;
  }
  if ((numSampleTimingEntries > 0 && sampleTimingArray == nullptr) ||
      (numSampleSizeEntries > 0 && sampleSizeArray == nullptr)) {
    return kCMSampleBufferError_RequiredParameterMissing;
  }
  // Samples declared ready must have data. A buffer that is not ready may omit it.
  if (dataReady && dataBuffer == nullptr && numSamples > 0) {
    return kCMSampleBufferError_RequiredParameterMissing;
  }
  if (dataBuffer != nullptr && CFGetTypeID(dataBuffer) != kCFTypeIDBlockBuffer) {
    return kCMSampleBufferError_RequiredParameterMissing;
  }
  if (formatDescription != nullptr &&
      CFGetTypeID(formatDescription) != kCFTypeIDFormatDescription) {
    return kCMSampleBufferError_InvalidMediaFormat;
  }
  auto* s = new OpaqueCMSampleBuffer();
  // Takes its own reference, so the caller can release the block buffer straight after the call.
  // The block buffer is shared, not copied, so later changes to its bytes show here too.
  s->dataBuffer = static_cast<CMBlockBufferRef>(const_cast<void*>(CFRetain(dataBuffer)));
  s->format = static_cast<CMFormatDescriptionRef>(CFRetain(formatDescription));
  s->numSamples = numSamples;
  // Copies the entries. With a count of zero the array pointer may be null, which yields an empty
  // range.
  s->timing.assign(sampleTimingArray, sampleTimingArray + numSampleTimingEntries);
  s->sizes.assign(sampleSizeArray, sampleSizeArray + numSampleSizeEntries);
  s->dataReady = dataReady != 0;
  s->makeDataReady = makeDataReadyCallback;
  s->makeDataReadyRefcon = makeDataReadyRefcon;
  *sampleBufferOut = s;
  return noErr;
}

// Passes no callback because the data is declared ready, so a null block buffer is accepted only
// with zero samples.
OSStatus CMSampleBufferCreateReady(CFAllocatorRef allocator, CMBlockBufferRef dataBuffer,
                                   CMFormatDescriptionRef formatDescription, CMItemCount numSamples,
                                   CMItemCount numSampleTimingEntries,
                                   const CMSampleTimingInfo* sampleTimingArray,
                                   CMItemCount numSampleSizeEntries, const size_t* sampleSizeArray,
                                   CMSampleBufferRef* sampleBufferOut) {
  return CMSampleBufferCreate(allocator, dataBuffer, true, nullptr, nullptr, formatDescription,
                              numSamples, numSampleTimingEntries, sampleTimingArray,
                              numSampleSizeEntries, sampleSizeArray, sampleBufferOut);
}

// Wraps one picture as one sample. Picture, timing and format description are all required, unlike
// in CMSampleBufferCreate, where the format and timing may be absent.
OSStatus CMSampleBufferCreateForImageBuffer(
    CFAllocatorRef, CVImageBufferRef imageBuffer, Boolean dataReady,
    CMSampleBufferMakeDataReadyCallback makeDataReadyCallback, void* makeDataReadyRefcon,
    CMVideoFormatDescriptionRef formatDescription, const CMSampleTimingInfo* sampleTiming,
    CMSampleBufferRef* sampleBufferOut) {
  if (sampleBufferOut == nullptr) return kCMSampleBufferError_RequiredParameterMissing;
  *sampleBufferOut = nullptr;
  if (OSStatus failure = TLCMCheckFailure("CMSampleBufferCreateForImageBuffer")) return failure;
  if (CFGetTypeID(imageBuffer) != kCFTypeIDPixelBuffer || sampleTiming == nullptr ||
      CFGetTypeID(formatDescription) != kCFTypeIDFormatDescription) {
    return kCMSampleBufferError_RequiredParameterMissing;
  }
  auto* s = new OpaqueCMSampleBuffer();
  s->imageBuffer = static_cast<CVImageBufferRef>(const_cast<void*>(CFRetain(imageBuffer)));
  s->format = static_cast<CMFormatDescriptionRef>(CFRetain(formatDescription));
  s->numSamples = 1;
  s->timing.push_back(*sampleTiming);
  s->dataReady = dataReady != 0;
  s->makeDataReady = makeDataReadyCallback;
  s->makeDataReadyRefcon = makeDataReadyRefcon;
  *sampleBufferOut = s;
  return noErr;
}

// Returns a borrowed reference; a caller that keeps it beyond the sample buffer's life must retain
// it. The format and image getters work the same way.
CMBlockBufferRef CMSampleBufferGetDataBuffer(CMSampleBufferRef sbuf) {
  OpaqueCMSampleBuffer* s = AsSampleBuffer(sbuf);
  return s == nullptr ? nullptr : s->dataBuffer;
}

CMFormatDescriptionRef CMSampleBufferGetFormatDescription(CMSampleBufferRef sbuf) {
  OpaqueCMSampleBuffer* s = AsSampleBuffer(sbuf);
  return s == nullptr ? nullptr : s->format;
}

CVImageBufferRef CMSampleBufferGetImageBuffer(CMSampleBufferRef sbuf) {
  OpaqueCMSampleBuffer* s = AsSampleBuffer(sbuf);
  return s == nullptr ? nullptr : s->imageBuffer;
}

// Reports the first timing entry, which is not necessarily the earliest time when samples are
// stored in decode order.
CMTime CMSampleBufferGetPresentationTimeStamp(CMSampleBufferRef sbuf) {
  OpaqueCMSampleBuffer* s = AsSampleBuffer(sbuf);
  if (s == nullptr || s->timing.empty()) return kCMTimeInvalid;
  return s->timing[0].presentationTimeStamp;
}

CMTime CMSampleBufferGetDecodeTimeStamp(CMSampleBufferRef sbuf) {
  OpaqueCMSampleBuffer* s = AsSampleBuffer(sbuf);
  if (s == nullptr || s->timing.empty()) return kCMTimeInvalid;
  return s->timing[0].decodeTimeStamp;
}

CMTime CMSampleBufferGetDuration(CMSampleBufferRef sbuf) {
  OpaqueCMSampleBuffer* s = AsSampleBuffer(sbuf);
  if (s == nullptr || s->timing.empty()) return kCMTimeInvalid;
  if (s->timing.size() == 1) {
    CMTime d = s->timing[0].duration;
    // An invalid or indefinite duration cannot be multiplied meaningfully, so it is returned as it
    // is.
    if (!CMTIME_IS_NUMERIC(d)) return d;
    // Starting from zero in the sample's own timescale keeps the sum in that scale: three samples
    // of 1024/48000 give 3072/48000.
    CMTime total = CMTimeMake(0, d.timescale);
    for (CMItemCount i = 0; i < s->numSamples; ++i) total = CMTimeAdd(total, d);
    // With no samples the single entry's duration is returned rather than zero.
    return s->numSamples == 0 ? d : total;
  }
  CMTime total = kCMTimeZero;
  // Adds the durations only; gaps or overlaps between presentation times do not affect the result.
  for (const CMSampleTimingInfo& t : s->timing) total = CMTimeAdd(total, t.duration);
  return total;
}

CMItemCount CMSampleBufferGetNumSamples(CMSampleBufferRef sbuf) {
  OpaqueCMSampleBuffer* s = AsSampleBuffer(sbuf);
  return s == nullptr ? 0 : s->numSamples;
}

size_t CMSampleBufferGetSampleSize(CMSampleBufferRef sbuf, CMItemIndex sampleIndex) {
  OpaqueCMSampleBuffer* s = AsSampleBuffer(sbuf);
  if (s == nullptr || sampleIndex < 0 || sampleIndex >= s->numSamples || s->sizes.empty()) return 0;
  // One entry applies to each sample; otherwise the list has numSamples entries, so the checked
  // index is within bounds.
  return s->sizes.size() == 1 ? s->sizes[0] : s->sizes[static_cast<size_t>(sampleIndex)];
}

size_t CMSampleBufferGetTotalSampleSize(CMSampleBufferRef sbuf) {
  OpaqueCMSampleBuffer* s = AsSampleBuffer(sbuf);
  if (s == nullptr) return 0;
  size_t total = 0;
  // Going through the per-sample getter handles a shared size: one entry of 4 with 3 samples
  // totals 12. Without size entries the total is 0, whatever the block buffer holds.
  for (CMItemCount i = 0; i < s->numSamples; ++i) total += CMSampleBufferGetSampleSize(sbuf, i);
  return total;
}

OSStatus CMSampleBufferGetSampleTimingInfo(CMSampleBufferRef sbuf, CMItemIndex sampleIndex,
                                           CMSampleTimingInfo* timingInfoOut) {
  OpaqueCMSampleBuffer* s = AsSampleBuffer(sbuf);
  if (s == nullptr || timingInfoOut == nullptr)
    return kCMSampleBufferError_RequiredParameterMissing;
  if (s->timing.empty()) return kCMSampleBufferError_BufferHasNoSampleTimingInfo;
  // Checked against the sample count rather than the list length, since a single entry serves many
  // samples. This also bounds the list access below.
  if (sampleIndex < 0 || sampleIndex >= s->numSamples) {
    return kCMSampleBufferError_SampleIndexOutOfRange;
  }
  *timingInfoOut =
      s->timing.size() == 1 ? s->timing[0] : s->timing[static_cast<size_t>(sampleIndex)];
  return noErr;
}

Boolean CMSampleBufferDataIsReady(CMSampleBufferRef sbuf) {
  OpaqueCMSampleBuffer* s = AsSampleBuffer(sbuf);
  return s != nullptr && s->dataReady.load();
}

OSStatus CMSampleBufferMakeDataReady(CMSampleBufferRef sbuf) {
  OpaqueCMSampleBuffer* s = AsSampleBuffer(sbuf);
  if (s == nullptr) return kCMSampleBufferError_RequiredParameterMissing;
  // Held while the callback runs, so concurrent callers trigger it once on success and the later
  // ones find the data ready. The callback must not call this function or create the attachments
  // array on the same buffer, as the mutex is not recursive.
  std::lock_guard<std::mutex> lock(s->mutex);
  if (s->dataReady) return noErr;
  if (s->makeDataReady == nullptr) return kCMSampleBufferError_BufferNotReady;
  OSStatus status = s->makeDataReady(sbuf, s->makeDataReadyRefcon);
  // After a failure the flag stays false, so a later call runs the callback again.
  if (status == noErr) s->dataReady = true;
  return status;
}

// Returns one mutable dictionary per sample, in sample order, for keys such as
// kCMSampleAttachmentKey_NotSync. The sample buffer owns the array, so the caller must not release
// it.
CFArrayRef CMSampleBufferGetSampleAttachmentsArray(CMSampleBufferRef sbuf,
                                                   Boolean createIfNecessary) {
  OpaqueCMSampleBuffer* s = AsSampleBuffer(sbuf);
  if (s == nullptr) return nullptr;
  CFMutableArrayRef array = s->sampleAttachments.load(std::memory_order_acquire);
  // Fast path without the lock. If creation was not requested, null means that nobody has asked
  // for the array yet.
  if (array != nullptr || !createIfNecessary) return array;
  std::lock_guard<std::mutex> lock(s->mutex);
  // Looks again under the lock, since another thread may have built the array in between; a second
  // one would leak and split the attachments.
  array = s->sampleAttachments.load(std::memory_order_acquire);
  if (array != nullptr) return array;
  array = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
  for (CMItemCount i = 0; i < s->numSamples; ++i) {
    CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks);
    CFArrayAppendValue(array, d);
    // The array retains the dictionary through kCFTypeArrayCallBacks, so the creating reference is
    // dropped here.
    CFRelease(d);
  }
  // Published only once it is filled. The release store pairs with the acquire load above, so a
  // reader that skips the lock sees every dictionary.
  s->sampleAttachments.store(array, std::memory_order_release);
  return array;
}
