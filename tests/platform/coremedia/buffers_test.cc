// Block buffers, sample buffers, the simple queue and pixel buffers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <CoreMedia/CoreMedia.h>
#include <CoreVideo/CoreVideo.h>

namespace {

// Checks the media containers: block buffers that own or borrow memory, sample buffers that tie
// data to a format and timing, a bounded pointer queue, and pixel buffers with locking. The
// pattern is to create an object through an out parameter, use it, then release it, with status
// codes checked along the way. Refused calls are probed with ranges, counts and sizes just outside
// what is allowed. The failure hook at the end applies to creating calls by name and has to be
// cleared once used.
TEST(BlockBuffer, OwnsAFreshBlockAndCopiesExactBytes) {
  CMBlockBufferRef block = nullptr;
  // A null memory pointer makes the buffer allocate its own block. The first 8 is the block size;
  // the later 0 and 8 are the data offset and data length inside it.
  ASSERT_EQ(
      CMBlockBufferCreateWithMemoryBlock(nullptr, nullptr, 8, nullptr, nullptr, 0, 8, 0, &block),
      noErr);
  const uint8_t frame[8] = {0, 0, 0, 4, 0x65, 0x88, 0x84, 0x00};
  ASSERT_EQ(CMBlockBufferReplaceDataBytes(frame, block, 0, sizeof(frame)), noErr);
  EXPECT_EQ(CMBlockBufferGetDataLength(block), 8u);
  uint8_t out[8] = {};
  ASSERT_EQ(CMBlockBufferCopyDataBytes(block, 0, 8, out), noErr);
  EXPECT_EQ(std::memcmp(out, frame, 8), 0);
  char* pointer = nullptr;
  size_t atOffset = 0, total = 0;
  // From offset 4 of 8 bytes, 4 remain, while the total stays 8; the pointer refers to the byte at
  // that offset, 0x65.
  ASSERT_EQ(CMBlockBufferGetDataPointer(block, 4, &atOffset, &total, &pointer), noErr);
  EXPECT_EQ(atOffset, 4u);
  EXPECT_EQ(total, 8u);
  EXPECT_EQ(static_cast<uint8_t>(pointer[0]), 0x65);
  CFRelease(block);
}

TEST(BlockBuffer, RefusesRangesOutsideTheData) {
  CMBlockBufferRef block = nullptr;
  ASSERT_EQ(
      CMBlockBufferCreateWithMemoryBlock(nullptr, nullptr, 8, nullptr, nullptr, 0, 8, 0, &block),
      noErr);
  uint8_t bytes[16] = {};
  // The offset is valid, but 4 + 5 = 9 runs past the 8 bytes, so the length is blamed.
  EXPECT_EQ(CMBlockBufferReplaceDataBytes(bytes, block, 4, 5), kCMBlockBufferBadLengthParameterErr);
  // An offset beyond the end is refused even when no bytes are to be written.
  EXPECT_EQ(CMBlockBufferReplaceDataBytes(bytes, block, 9, 0), kCMBlockBufferBadOffsetParameterErr);
  EXPECT_EQ(CMBlockBufferCopyDataBytes(block, 0, 9, bytes), kCMBlockBufferBadLengthParameterErr);
  // SIZE_MAX + 2 wraps round to 1, which would pass a plain check of the sum. The offset therefore
  // has to be compared with the data length by itself.
  EXPECT_EQ(CMBlockBufferCopyDataBytes(block, SIZE_MAX, 2, bytes),
            kCMBlockBufferBadOffsetParameterErr);
  CFRelease(block);
  CMBlockBufferRef bad = nullptr;
  // Data at offset 4 with length 5 would end at 9 in a block of 8, so creation fails and the out
  // parameter stays null.
  EXPECT_EQ(
      CMBlockBufferCreateWithMemoryBlock(nullptr, nullptr, 8, nullptr, nullptr, 4, 5, 0, &bad),
      kCMBlockBufferBadLengthParameterErr);
  EXPECT_EQ(bad, nullptr);
}

TEST(BlockBuffer, BorrowedAndCustomMemory) {
  static uint8_t borrowed[4] = {1, 2, 3, 4};
  CMBlockBufferRef block = nullptr;
  // kCFAllocatorNull leaves the memory with the caller. Offset 1 and length 3 expose only the
  // bytes 2, 3 and 4, so the first byte copied out is 2.
  ASSERT_EQ(CMBlockBufferCreateWithMemoryBlock(nullptr, borrowed, 4, kCFAllocatorNull, nullptr, 1,
                                               3, 0, &block),
            noErr);
  uint8_t out[3];
  CMBlockBufferCopyDataBytes(block, 0, 3, out);
  EXPECT_EQ(out[0], 2);
  CFRelease(block);  // must not free static memory (AddressSanitizer would report it)
  EXPECT_EQ(borrowed[0], 1);

  static int freed = 0;
  CMBlockBufferCustomBlockSource source{};
  // FreeBlock is a plain function pointer, so the lambda cannot capture: the counter arrives
  // through refCon, and borrowed is reachable because it is static.
  source.FreeBlock = [](void* refCon, void* memory, size_t size) {
    ++*static_cast<int*>(refCon);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(memory, borrowed);
  };
  source.refCon = &freed;
  ASSERT_EQ(CMBlockBufferCreateWithMemoryBlock(nullptr, borrowed, 4, kCFAllocatorNull, &source, 0,
                                               4, 0, &block),
            noErr);
  // The last release calls FreeBlock once with the whole block, even though the block allocator is
  // kCFAllocatorNull.
  CFRelease(block);
  EXPECT_EQ(freed, 1);
}

TEST(SampleBuffer, TimingSizesAndAttachments) {
  CMBlockBufferRef block = nullptr;
  ASSERT_EQ(
      CMBlockBufferCreateWithMemoryBlock(nullptr, nullptr, 3, nullptr, nullptr, 0, 3, 0, &block),
      noErr);
  CMFormatDescriptionRef format = nullptr;
  ASSERT_EQ(CMVideoFormatDescriptionCreate(nullptr, kCMVideoCodecType_422YpCbCr8, 1280, 720,
                                           nullptr, &format),
            noErr);
  // The fields are duration, presentation time and decode time. 1000000000 / 1000000000 gives a
  // presentation time of one second, and the decode time is left invalid on purpose.
  CMSampleTimingInfo timing = {CMTimeMake(0, 1), CMTimeMake(1000000000, 1000000000),
                               kCMTimeInvalid};
  size_t size = 3;
  CMSampleBufferRef sample = nullptr;
  ASSERT_EQ(CMSampleBufferCreate(nullptr, block, true, nullptr, nullptr, format, 1, 1, &timing, 1,
                                 &size, &sample),
            noErr);
  // The sample holds its own reference to the block; the count falls back to 1 once the sample is
  // released.
  EXPECT_EQ(CFGetRetainCount(block), 2);
  EXPECT_EQ(CMSampleBufferGetDataBuffer(sample), block);
  EXPECT_EQ(CMSampleBufferGetFormatDescription(sample), format);
  EXPECT_EQ(CMSampleBufferGetNumSamples(sample), 1);
  EXPECT_EQ(CMSampleBufferGetTotalSampleSize(sample), 3u);
  EXPECT_DOUBLE_EQ(CMTimeGetSeconds(CMSampleBufferGetPresentationTimeStamp(sample)), 1.0);
  EXPECT_TRUE(CMTIME_IS_INVALID(CMSampleBufferGetDecodeTimeStamp(sample)));
  EXPECT_EQ(CMSampleBufferGetImageBuffer(sample), nullptr);

  // Attachments are made on demand: with false the call returns null until an earlier call with
  // true has created the array.
  EXPECT_EQ(CMSampleBufferGetSampleAttachmentsArray(sample, false), nullptr);
  CFArrayRef attachments = CMSampleBufferGetSampleAttachmentsArray(sample, true);
  ASSERT_EQ(CFArrayGetCount(attachments), 1);
  // The array hands out const pointers, but its dictionary is mutable. Writing to it changes the
  // sample's own attachments, as the second lookup confirms.
  auto dict = static_cast<CFMutableDictionaryRef>(
      const_cast<void*>(CFArrayGetValueAtIndex(attachments, 0)));
  CFDictionarySetValue(dict, kCMSampleAttachmentKey_NotSync, kCFBooleanTrue);
  CFArrayRef again = CMSampleBufferGetSampleAttachmentsArray(sample, false);
  EXPECT_EQ(again, attachments);
  // Looking up by literal text also checks that the key constant is spelled "NotSync", since keys
  // match by value.
  EXPECT_EQ(CFDictionaryGetValue(static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(again, 0)),
                                 CFSTR("NotSync")),
            kCFBooleanTrue);

  CFRelease(sample);
  EXPECT_EQ(CFGetRetainCount(block), 1);
  CFRelease(block);
  CFRelease(format);
}

TEST(SampleBuffer, RefusesInconsistentCounts) {
  CMSampleBufferRef sample = nullptr;
  CMSampleTimingInfo timing[2] = {kCMTimingInfoInvalid, kCMTimingInfoInvalid};
  // Two timing entries for three samples can neither be one shared entry nor one for each sample.
  EXPECT_EQ(CMSampleBufferCreate(nullptr, nullptr, false, nullptr, nullptr, nullptr, 3, 2, timing,
                                 0, nullptr, &sample),
            kCMSampleBufferError_InvalidEntryCount);
  // The sample is declared ready although no data buffer is supplied.
  EXPECT_EQ(CMSampleBufferCreate(nullptr, nullptr, true, nullptr, nullptr, nullptr, 1, 0, nullptr,
                                 0, nullptr, &sample),
            kCMSampleBufferError_RequiredParameterMissing);
  EXPECT_EQ(sample, nullptr);
}

TEST(SimpleQueue, CapacityCountFullAndOrder) {
  CMSimpleQueueRef queue = nullptr;
  ASSERT_EQ(CMSimpleQueueCreate(nullptr, 3, &queue), noErr);
  EXPECT_EQ(CMSimpleQueueGetCapacity(queue), 3);
  // Only the addresses serve as queue elements, so the integers need no values.
  int items[4];
  for (int i = 0; i < 3; ++i) EXPECT_EQ(CMSimpleQueueEnqueue(queue, &items[i]), noErr);
  EXPECT_EQ(CMSimpleQueueGetCount(queue), 3);
  EXPECT_EQ(CMSimpleQueueEnqueue(queue, &items[3]), kCMSimpleQueueError_QueueIsFull);
  EXPECT_FLOAT_EQ(CMSimpleQueueGetFullness(queue), 1.0f);
  // Reading the head does not remove it; the first dequeue below returns the same pointer.
  EXPECT_EQ(CMSimpleQueueGetHead(queue), &items[0]);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(CMSimpleQueueDequeue(queue), &items[i]);
  // Null is the sign of an empty queue, so a stored null could not be told apart from it.
  EXPECT_EQ(CMSimpleQueueDequeue(queue), nullptr);
  EXPECT_EQ(CMSimpleQueueGetCount(queue), 0);
  // Wrapping around the ring keeps the order.
  for (int round = 0; round < 5; ++round) {
    // With the three earlier enqueues this makes eight on a capacity of 3. In the last round 4 % 4
    // brings items[0] back.
    EXPECT_EQ(CMSimpleQueueEnqueue(queue, &items[round % 4]), noErr);
    EXPECT_EQ(CMSimpleQueueDequeue(queue), &items[round % 4]);
  }
  CFRelease(queue);

  CMSimpleQueueRef empty = nullptr;
  ASSERT_EQ(CMSimpleQueueCreate(nullptr, 0, &empty), noErr);
  EXPECT_EQ(CMSimpleQueueGetCapacity(empty), 0);
  // A capacity of zero is legal, but such a queue is full from the start; a negative capacity is
  // refused at creation.
  EXPECT_EQ(CMSimpleQueueEnqueue(empty, &items[0]), kCMSimpleQueueError_QueueIsFull);
  CFRelease(empty);
  CMSimpleQueueRef negative = nullptr;
  EXPECT_EQ(CMSimpleQueueCreate(nullptr, -1, &negative), kCMSimpleQueueError_ParameterOutOfRange);
}

TEST(SimpleQueue, OneProducerOneConsumerWithoutLoss) {
  CMSimpleQueueRef queue = nullptr;
  ASSERT_EQ(CMSimpleQueueCreate(nullptr, 60, &queue), noErr);
  constexpr uintptr_t kCount = 200000;
  std::thread producer([queue] {
    // Values start at 1 because 0 would be a null element and look like an empty queue. i moves on
    // only after a successful enqueue, so a full queue means the same value is tried again.
    for (uintptr_t i = 1; i <= kCount;) {
      if (CMSimpleQueueEnqueue(queue, reinterpret_cast<const void*>(i)) == noErr) ++i;
    }
  });
  uintptr_t expected = 1;
  while (expected <= kCount) {
    const void* element = CMSimpleQueueDequeue(queue);
    if (element == nullptr) continue;
    // Comparing with the exact next value catches lost, repeated and reordered elements alike.
    ASSERT_EQ(reinterpret_cast<uintptr_t>(element), expected);
    // The producer may still be running, so the count is a passing snapshot and only its bounds, 0
    // to 60, can be checked.
    int32_t count = CMSimpleQueueGetCount(queue);
    ASSERT_GE(count, 0);
    ASSERT_LE(count, 60);
    ++expected;
  }
  // The producer uses the queue through a bare pointer, so it must have finished before the queue
  // is released.
  producer.join();
  CFRelease(queue);
}

TEST(PixelBuffer, ARGBBufferWithStrideAndLocking) {
  CVPixelBufferRef buffer = nullptr;
  ASSERT_EQ(CVPixelBufferCreate(nullptr, 33, 17, kCVPixelFormatType_32ARGB, nullptr, &buffer),
            kCVReturnSuccess);
  EXPECT_EQ(CVPixelBufferGetWidth(buffer), 33u);
  EXPECT_EQ(CVPixelBufferGetHeight(buffer), 17u);
  // 33 pixels of 4 bytes need 132, but a row may be padded. Rows must therefore be reached by the
  // reported stride and not by width times 4.
  EXPECT_GE(CVPixelBufferGetBytesPerRow(buffer), 33u * 4);
  EXPECT_EQ(CVPixelBufferGetPixelFormatType(buffer), kCVPixelFormatType_32ARGB);
  EXPECT_FALSE(CVPixelBufferIsPlanar(buffer));
  // An unlock without a matching lock is an error, so the two calls have to be paired.
  EXPECT_EQ(CVPixelBufferUnlockBaseAddress(buffer, 0), kCVReturnInvalidArgument);
  ASSERT_EQ(CVPixelBufferLockBaseAddress(buffer, 0), kCVReturnSuccess);
  // The base address is fetched and used while the lock is held. Row 16 is the last of 17, and the
  // write covers its 132 pixel bytes without any padding.
  auto* base = static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(buffer));
  // The whole last row is writable.
  std::memset(base + 16 * CVPixelBufferGetBytesPerRow(buffer), 0xAB, 33 * 4);
  EXPECT_EQ(CVPixelBufferUnlockBaseAddress(buffer, 0), kCVReturnSuccess);
  CMFormatDescriptionRef format = nullptr;
  ASSERT_EQ(CMVideoFormatDescriptionCreateForImageBuffer(nullptr, buffer, &format), noErr);
  EXPECT_EQ(CMFormatDescriptionGetMediaSubType(format), kCVPixelFormatType_32ARGB);
  EXPECT_EQ(CMVideoFormatDescriptionGetDimensions(format).width, 33);
  EXPECT_TRUE(CMVideoFormatDescriptionMatchesImageBuffer(format, buffer));
  CFRelease(format);
  CFRelease(buffer);
  EXPECT_EQ(CVPixelBufferCreate(nullptr, 0, 10, kCVPixelFormatType_32ARGB, nullptr, &buffer),
            kCVReturnInvalidSize);
  EXPECT_EQ(CVPixelBufferCreate(nullptr, 10, 10, TLFourCharCode("zzzz"), nullptr, &buffer),
            kCVReturnInvalidPixelFormat);
}

TEST(FailureHook, CreatingCallsFailOnRequest) {
  // The hook receives the name of the creating call. A nonzero result becomes that call's status,
  // while 0 lets it go ahead.
  TLCMSetFailureHook([](const char* name) -> OSStatus {
    return std::strcmp(name, "CMSimpleQueueCreate") == 0 ? -42 : 0;
  });
  CMSimpleQueueRef queue = nullptr;
  EXPECT_EQ(CMSimpleQueueCreate(nullptr, 60, &queue), -42);
  EXPECT_EQ(queue, nullptr);
  CMFormatDescriptionRef format = nullptr;
  // A call the hook does not name still works while the hook is installed.
  EXPECT_EQ(CMVideoFormatDescriptionCreate(nullptr, kCMVideoCodecType_422YpCbCr8, 1280, 720,
                                           nullptr, &format),
            noErr);
  CFRelease(format);
  // Without this, the next queue creation would fail with -42 as well.
  TLCMSetFailureHook(nullptr);
  EXPECT_EQ(CMSimpleQueueCreate(nullptr, 60, &queue), noErr);
  CFRelease(queue);
}

}  // namespace
