// The simple queue: a ring of pointers for one producer and one consumer, without a lock. Head and
// tail count up for ever (64 bits do not wrap in practice); their difference is the count.
#include <atomic>
#include <memory>

#include <CoreMedia/CoreMedia.h>

#include "platform/corefoundation/CFRuntime.h"
#include "platform/corevideo/FailureHook.h"

// Passes pointers from one thread to another through a fixed ring of slots. Enqueue fills the slot
// at tail and then advances tail; Dequeue reads the slot at head and then advances head, so moving
// a counter is what hands a slot to the other side. The counters are reduced modulo capacity only
// to pick a slot: with capacity 3, tail 7 means slot 1. Equal counters mean empty, a difference of
// capacity means full.
struct OpaqueCMSimpleQueue : CFRuntimeObject {
  explicit OpaqueCMSimpleQueue(int32_t capacity)
      : CFRuntimeObject(kCFTypeIDSimpleQueue),
        capacity(capacity),
        slots(new std::atomic<const void*>[capacity > 0 ? capacity : 1]) {}
  std::string description() const override {
    return "<CMSimpleQueue " + std::to_string(count()) + "/" + std::to_string(capacity) + ">";
  }
  int32_t count() const {
    // Head is loaded first and both sides may move before tail is, so the difference can exceed
    // the capacity and is clamped below. With capacity 4, head read as 3, then two dequeues and
    // refills up to tail 9 give 6, reported as 4.
    uint64_t h = head.load(std::memory_order_acquire);
    uint64_t t = tail.load(std::memory_order_acquire);
    uint64_t n = t >= h ? t - h : 0;
    return static_cast<int32_t>(n > static_cast<uint64_t>(capacity) ? capacity : n);
  }
  const int32_t capacity;
  std::unique_ptr<std::atomic<const void*>[]> slots;
  std::atomic<uint64_t> head{0};  // next to dequeue; written by the consumer only
  std::atomic<uint64_t> tail{0};  // next to fill; written by the producer only
};

namespace {
OpaqueCMSimpleQueue* AsQueue(CMSimpleQueueRef q) {
  return CFRuntimeCast<OpaqueCMSimpleQueue>(q, kCFTypeIDSimpleQueue);
}
}  // namespace

CFTypeID CMSimpleQueueGetTypeID() { return kCFTypeIDSimpleQueue; }

OSStatus CMSimpleQueueCreate(CFAllocatorRef, int32_t capacity, CMSimpleQueueRef* queueOut) {
  if (queueOut == nullptr) return kCMSimpleQueueError_RequiredParameterMissing;
  *queueOut = nullptr;
  if (OSStatus failure = TLCMCheckFailure("CMSimpleQueueCreate")) return failure;
  if (capacity < 0) return kCMSimpleQueueError_ParameterOutOfRange;
  *queueOut = new OpaqueCMSimpleQueue(capacity);
  return noErr;
}

OSStatus CMSimpleQueueEnqueue(CMSimpleQueueRef queue, const void* element) {
  OpaqueCMSimpleQueue* q = AsQueue(queue);
  if (q == nullptr || element == nullptr) return kCMSimpleQueueError_RequiredParameterMissing;
  uint64_t t = q->tail.load(std::memory_order_relaxed);
  // Acquire pairs with the release store of head in Dequeue: a slot counted as free has already
  // been read by the consumer.
  uint64_t h = q->head.load(std::memory_order_acquire);
  if (q->capacity == 0 || t - h >= static_cast<uint64_t>(q->capacity)) {
    return kCMSimpleQueueError_QueueIsFull;
  }
  q->slots[t % static_cast<uint64_t>(q->capacity)].store(element, std::memory_order_relaxed);
  // Release makes the slot's relaxed store visible to a consumer that sees the new tail; advancing
  // tail first would let it read a stale pointer.
  q->tail.store(t + 1, std::memory_order_release);
  return noErr;
}

const void* CMSimpleQueueDequeue(CMSimpleQueueRef queue) {
  OpaqueCMSimpleQueue* q = AsQueue(queue);
  // Capacity 0 must leave here, before the modulo by capacity.
  if (q == nullptr || q->capacity == 0) return nullptr;
  uint64_t h = q->head.load(std::memory_order_relaxed);
  uint64_t t = q->tail.load(std::memory_order_acquire);
  if (h == t) return nullptr;
  const void* element =
      q->slots[h % static_cast<uint64_t>(q->capacity)].load(std::memory_order_relaxed);
  q->head.store(h + 1, std::memory_order_release);
  return element;
}

const void* CMSimpleQueueGetHead(CMSimpleQueueRef queue) {
  OpaqueCMSimpleQueue* q = AsQueue(queue);
  if (q == nullptr || q->capacity == 0) return nullptr;
  uint64_t h = q->head.load(std::memory_order_relaxed);
  uint64_t t = q->tail.load(std::memory_order_acquire);
  if (h == t) return nullptr;
  return q->slots[h % static_cast<uint64_t>(q->capacity)].load(std::memory_order_relaxed);
}

int32_t CMSimpleQueueGetCapacity(CMSimpleQueueRef queue) {
  OpaqueCMSimpleQueue* q = AsQueue(queue);
  return q == nullptr ? 0 : q->capacity;
}

int32_t CMSimpleQueueGetCount(CMSimpleQueueRef queue) {
  OpaqueCMSimpleQueue* q = AsQueue(queue);
  return q == nullptr ? 0 : q->count();
}

Float32 CMSimpleQueueGetFullness(CMSimpleQueueRef queue) {
  OpaqueCMSimpleQueue* q = AsQueue(queue);
  if (q == nullptr || q->capacity == 0) return 0;
  return static_cast<Float32>(q->count()) / static_cast<Float32>(q->capacity);
}

OSStatus CMSimpleQueueReset(CMSimpleQueueRef queue) {
  OpaqueCMSimpleQueue* q = AsQueue(queue);
  if (q == nullptr) return kCMSimpleQueueError_RequiredParameterMissing;
  // Tail keeps its value and head catches up: head 5, tail 8 becomes 8 and 8, and the next element
  // goes to slot 8 % capacity.
  q->head.store(q->tail.load(std::memory_order_acquire), std::memory_order_release);
  return noErr;
}
