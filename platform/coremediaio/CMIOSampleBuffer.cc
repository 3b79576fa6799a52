// Sample buffers for CoreMediaIO clients: a picture with its sequence number and discontinuity
// flags, kept as attachments.
#include <CoreMediaIO/CoreMediaIO.h>

#include "platform/corefoundation/CFRuntime.h"
#include "platform/coremediaio/CMIOCallHook.h"

namespace {
CFStringRef SequenceNumberKey() { return CFSTR("com.tolmer.cmio.SequenceNumber"); }
CFStringRef DiscontinuityKey() { return CFSTR("com.tolmer.cmio.DiscontinuityFlags"); }

UInt64 NumberAttachment(CMSampleBufferRef sbuf, CFStringRef key) {
  CFTypeRef value = CMGetAttachment(sbuf, key, nullptr);
  int64_t n = 0;
  if (CFGetTypeID(value) != CFNumberGetTypeID() ||
      !CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt64Type, &n)) {
    return 0;
  }
  // Undoes the signed storage: a sequence number of 18446744073709551615 is kept as -1 and comes
  // back as it was.
  return static_cast<UInt64>(n);
}
}  // namespace

OSStatus CMIOSampleBufferCreateForImageBuffer(CFAllocatorRef allocator,
                                              CVImageBufferRef imageBuffer,
                                              CMFormatDescriptionRef formatDescription,
                                              const CMSampleTimingInfo* sampleTiming,
                                              UInt64 sequenceNumber, UInt32 discontinuityFlags,
                                              CMSampleBufferRef* sBufOut) {
  // Checked first so that the out pointer can be cleared; every later failure then leaves the
  // caller with null, not a stale buffer.
  if (sBufOut == nullptr) return kCMSampleBufferError_RequiredParameterMissing;
  *sBufOut = nullptr;
  if (imageBuffer == nullptr || formatDescription == nullptr || sampleTiming == nullptr) {
    return kCMSampleBufferError_RequiredParameterMissing;
  }
  // Comes after the parameter checks, so `sampleTiming` can be read here, and the hook never sees
  // a call with a missing parameter.
  if (TLCMIOHasCallHook()) {
    TLCMIOCall call{};
    call.function = "CMIOSampleBufferCreateForImageBuffer";
    call.time = sampleTiming->presentationTimeStamp;
    call.sequenceNumber = sequenceNumber;
    if (OSStatus failure = TLCMIOCheckCall(call)) return failure;
  }
  CMSampleBufferRef sbuf = nullptr;
  // `true` marks the data as ready, so no make-ready callback or context is passed.
  OSStatus status = CMSampleBufferCreateForImageBuffer(
      allocator, imageBuffer, true, nullptr, nullptr, formatDescription, sampleTiming, &sbuf);
  if (status != noErr) return status;
  // Stored as signed 64 bits; the bits round-trip unchanged.
  int64_t sequence = static_cast<int64_t>(sequenceNumber);
  // Widened from unsigned, so flags of 0xFFFFFFFF are stored as 4294967295, not -1.
  int64_t flags = discontinuityFlags;
  CFNumberRef sequenceValue = CFNumberCreate(nullptr, kCFNumberSInt64Type, &sequence);
  CFNumberRef flagsValue = CFNumberCreate(nullptr, kCFNumberSInt64Type, &flags);
  // With this mode the values belong to this one buffer: CMPropagateAttachments does not carry
  // them to buffers derived from it.
  CMSetAttachment(sbuf, SequenceNumberKey(), sequenceValue, kCMAttachmentMode_ShouldNotPropagate);
  CMSetAttachment(sbuf, DiscontinuityKey(), flagsValue, kCMAttachmentMode_ShouldNotPropagate);
  // The buffer holds its own references to the attached numbers, so the ones from CFNumberCreate
  // are given up here.
  CFRelease(sequenceValue);
  CFRelease(flagsValue);
  *sBufOut = sbuf;
  return noErr;
}

UInt64 CMIOSampleBufferGetSequenceNumber(CMSampleBufferRef sbuf) {
  return NumberAttachment(sbuf, SequenceNumberKey());
}

UInt32 CMIOSampleBufferGetDiscontinuityFlags(CMSampleBufferRef sbuf) {
  // Loses nothing for buffers made above, whose stored flags came from 32 bits.
  return static_cast<UInt32>(NumberAttachment(sbuf, DiscontinuityKey()));
}
