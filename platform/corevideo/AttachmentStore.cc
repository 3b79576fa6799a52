// Buffer-level attachments: a small list of key/value pairs under a lock.
#include "platform/corevideo/AttachmentStore.h"

#include "platform/corefoundation/CFRuntime.h"

TLAttachmentStore::~TLAttachmentStore() {
  for (Entry& e : entries_) {
    CFRelease(e.key);
    CFRelease(e.value);
  }
}

void TLAttachmentStore::set(CFStringRef key, CFTypeRef value, CVAttachmentMode mode) {
  if (key == nullptr) return;
  // A null value means removal. This has to come before the lock below, because remove takes the
  // same non-recursive mutex and would deadlock.
  if (value == nullptr) {
    remove(key);
    return;
  }
  // Retained before the old value is released, so storing the same object again cannot drop its
  // last reference.
  CFRetain(value);
  std::lock_guard<std::mutex> lock(mutex_);
  for (Entry& e : entries_) {
    if (CFEqual(e.key, key)) {
      CFRelease(e.value);
      e.value = value;
      e.mode = mode;
      return;
    }
  }
  entries_.push_back({static_cast<CFStringRef>(CFRetain(key)), value, mode});
}

CFTypeRef TLAttachmentStore::get(CFStringRef key, CVAttachmentMode* mode) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Entry& e : entries_) {
    if (CFEqual(e.key, key)) {
      if (mode != nullptr) *mode = e.mode;
      // Borrowed: no retain is made for the caller, who must not release it.
      return e.value;
    }
  }
  return nullptr;
}

void TLAttachmentStore::remove(CFStringRef key) {
  Entry removed{nullptr, nullptr, 0};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (CFEqual(it->key, key)) {
        // Entry holds plain references, so erase releases nothing. This copy carries them out, to
        // be released once the mutex is unlocked.
        removed = *it;
        entries_.erase(it);
        break;
      }
    }
  }
  CFRelease(removed.key);
  CFRelease(removed.value);
}
