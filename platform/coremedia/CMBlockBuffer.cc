// Block buffers: one contiguous memory block, owned or borrowed, with a data range inside it.
#include <cstdlib>
#include <cstring>

#include <CoreMedia/CoreMedia.h>

#include "platform/corefoundation/CFRuntime.h"
#include "platform/corevideo/FailureHook.h"

// Holds one block of bytes and exposes a data range inside it. Creation settles who frees the
// block, and the destructor acts on that choice. Later calls check their arguments against
// dataLength and then add offset, so callers work in positions relative to the data range rather
// than the block. Nothing here locks, so threads that share a buffer while its bytes are being
// replaced must coordinate themselves.
struct OpaqueCMBlockBuffer : CFRuntimeObject {
  OpaqueCMBlockBuffer() : CFRuntimeObject(kCFTypeIDBlockBuffer) {}
  ~OpaqueCMBlockBuffer() override {
    // A custom FreeBlock takes precedence over ownsBlock. With neither, the memory is borrowed and
    // must outlive this object.
    if (custom.FreeBlock != nullptr) {
      custom.FreeBlock(custom.refCon, block, blockLength);
    } else if (ownsBlock) {
      std::free(block);
    }
  }
  std::string description() const override {
    return "<CMBlockBuffer " + std::to_string(dataLength) + " bytes>";
  }
  uint8_t* block = nullptr;
  size_t blockLength = 0;
  size_t offset = 0;
  size_t dataLength = 0;
  bool ownsBlock = false;
  CMBlockBufferCustomBlockSource custom{};
};

namespace {
OpaqueCMBlockBuffer* AsBlockBuffer(CMBlockBufferRef b) {
  return CFRuntimeCast<OpaqueCMBlockBuffer>(b, kCFTypeIDBlockBuffer);
}
}  // namespace

CFTypeID CMBlockBufferGetTypeID() { return kCFTypeIDBlockBuffer; }

OSStatus CMBlockBufferCreateWithMemoryBlock(CFAllocatorRef, void* memoryBlock, size_t blockLength,
                                            CFAllocatorRef blockAllocator,
                                            const CMBlockBufferCustomBlockSource* customBlockSource,
                                            size_t offsetToData, size_t dataLength,
                                            CMBlockBufferFlags, CMBlockBufferRef* blockBufferOut) {
  if (blockBufferOut == nullptr) return kCMBlockBufferBadPointerParameterErr;
  *blockBufferOut = nullptr;
  if (OSStatus failure = TLCMCheckFailure("CMBlockBufferCreateWithMemoryBlock")) return failure;
  // Subtracting after the first test avoids the overflow that offsetToData + dataLength could
  // cause. With a 100-byte block and offset 60, 40 bytes fit and 41 are refused.
  if (offsetToData > blockLength || dataLength > blockLength - offsetToData) {
    return kCMBlockBufferBadLengthParameterErr;
  }
  auto* buffer = new OpaqueCMBlockBuffer();
  if (memoryBlock == nullptr) {
    if (customBlockSource != nullptr && customBlockSource->AllocateBlock != nullptr) {
      buffer->custom = *customBlockSource;
      buffer->block = static_cast<uint8_t*>(
          customBlockSource->AllocateBlock(customBlockSource->refCon, blockLength));
    } else {
      // calloc(0) may give null; keep one byte so the pointer is always usable.
      buffer->block = static_cast<uint8_t*>(std::calloc(blockLength == 0 ? 1 : blockLength, 1));
      buffer->ownsBlock = true;
    }
    if (buffer->block == nullptr) {
      // Clearing the source stops the destructor from passing a null block to FreeBlock.
      buffer->custom = {};
      delete buffer;
      return kCMBlockBufferBlockAllocationFailedErr;
    }
  } else {
    buffer->block = static_cast<uint8_t*>(memoryBlock);
    if (customBlockSource != nullptr) {
      buffer->custom = *customBlockSource;
    } else {
      // Any allocator other than kCFAllocatorNull, null included, hands the caller's memory to
      // this buffer. The destructor uses std::free, so that memory must come from malloc or its
      // relatives.
      buffer->ownsBlock = blockAllocator != kCFAllocatorNull;
    }
  }
  buffer->blockLength = blockLength;
  buffer->offset = offsetToData;
  buffer->dataLength = dataLength;
  *blockBufferOut = buffer;
  return kCMBlockBufferNoErr;
}

OSStatus CMBlockBufferReplaceDataBytes(const void* sourceBytes, CMBlockBufferRef destinationBuffer,
                                       size_t offsetIntoDestination, size_t dataLength) {
  if (OSStatus failure = TLCMCheckFailure("CMBlockBufferReplaceDataBytes")) return failure;
  OpaqueCMBlockBuffer* b = AsBlockBuffer(destinationBuffer);
  if (b == nullptr || (sourceBytes == nullptr && dataLength > 0)) {
    return kCMBlockBufferBadPointerParameterErr;
  }
  if (offsetIntoDestination > b->dataLength) return kCMBlockBufferBadOffsetParameterErr;
  if (dataLength > b->dataLength - offsetIntoDestination)
    return kCMBlockBufferBadLengthParameterErr;
  // Zero bytes may come with a null source, so the copy is skipped. memmove allows the source to
  // overlap this same block. With offset 4 and offsetIntoDestination 2, writing starts at block +
  // 6.
  if (dataLength > 0)
    std::memmove(b->block + b->offset + offsetIntoDestination, sourceBytes, dataLength);
  return kCMBlockBufferNoErr;
}

size_t CMBlockBufferGetDataLength(CMBlockBufferRef theBuffer) {
  OpaqueCMBlockBuffer* b = AsBlockBuffer(theBuffer);
  return b == nullptr ? 0 : b->dataLength;
}

OSStatus CMBlockBufferCopyDataBytes(CMBlockBufferRef theSourceBuffer, size_t offsetToData,
                                    size_t dataLength, void* destination) {
  OpaqueCMBlockBuffer* b = AsBlockBuffer(theSourceBuffer);
  if (b == nullptr || (destination == nullptr && dataLength > 0)) {
    return kCMBlockBufferBadPointerParameterErr;
  }
  // An offset equal to dataLength passes here, but then only a zero-length copy succeeds.
  if (offsetToData > b->dataLength) return kCMBlockBufferBadOffsetParameterErr;
  if (dataLength > b->dataLength - offsetToData) return kCMBlockBufferBadLengthParameterErr;
  if (dataLength > 0) std::memcpy(destination, b->block + b->offset + offsetToData, dataLength);
  return kCMBlockBufferNoErr;
}

OSStatus CMBlockBufferGetDataPointer(CMBlockBufferRef theBuffer, size_t offset,
                                     size_t* lengthAtOffsetOut, size_t* totalLengthOut,
                                     char** dataPointerOut) {
  OpaqueCMBlockBuffer* b = AsBlockBuffer(theBuffer);
  if (b == nullptr) return kCMBlockBufferBadPointerParameterErr;
  // The end offset is refused unless the range is empty: with 10 bytes, offset 9 reports one byte
  // left and 10 fails, while an empty buffer accepts 0.
  if (offset > b->dataLength || (offset == b->dataLength && b->dataLength > 0)) {
    return kCMBlockBufferBadOffsetParameterErr;
  }
  if (lengthAtOffsetOut != nullptr) *lengthAtOffsetOut = b->dataLength - offset;
  if (totalLengthOut != nullptr) *totalLengthOut = b->dataLength;
  // The pointer leads into the block itself, so it is valid only while the buffer keeps that block
  // alive.
  if (dataPointerOut != nullptr)
    *dataPointerOut = reinterpret_cast<char*>(b->block + b->offset + offset);
  return kCMBlockBufferNoErr;
}

// There is a single block, so any range that fits inside the data is contiguous; a zero length
// also passes at the very end.
Boolean CMBlockBufferIsRangeContiguous(CMBlockBufferRef theBuffer, size_t offset, size_t length) {
  OpaqueCMBlockBuffer* b = AsBlockBuffer(theBuffer);
  if (b == nullptr || offset > b->dataLength) return false;
  size_t available = b->dataLength - offset;
  return length == 0 || length <= available;
}
