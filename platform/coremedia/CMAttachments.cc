// Buffer-level attachments: a small list of key/value pairs under a lock.
#include "CMAttachments.h"

#include "CFRuntime.h"

TLAttachmentStore::~TLAttachmentStore() {
  for (Entry& e : entries_) {
    CFRelease(e.key);
    CFRelease(e.value);
  }
}

void TLAttachmentStore::set(CFStringRef key, CFTypeRef value, CMAttachmentMode mode) {
  if (key == nullptr) return;
  if (value == nullptr) {
    remove(key);
    return;
  }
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

CFTypeRef TLAttachmentStore::get(CFStringRef key, CMAttachmentMode* mode) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Entry& e : entries_) {
    if (CFEqual(e.key, key)) {
      if (mode != nullptr) *mode = e.mode;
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
        removed = *it;
        entries_.erase(it);
        break;
      }
    }
  }
  CFRelease(removed.key);
  CFRelease(removed.value);
}

namespace {
TLAttachmentStore* StoreOf(CMAttachmentBearerRef target) {
  if (TLAttachmentStore* s = TLSampleBufferAttachmentStore(target)) return s;
  return TLPixelBufferAttachmentStore(target);
}
}  // namespace

void CMSetAttachment(CMAttachmentBearerRef target, CFStringRef key, CFTypeRef value,
                     CMAttachmentMode attachmentMode) {
  if (TLAttachmentStore* s = StoreOf(target)) s->set(key, value, attachmentMode);
}

CFTypeRef CMGetAttachment(CMAttachmentBearerRef target, CFStringRef key,
                          CMAttachmentMode* attachmentModeOut) {
  TLAttachmentStore* s = StoreOf(target);
  return s == nullptr ? nullptr : s->get(key, attachmentModeOut);
}

void CMRemoveAttachment(CMAttachmentBearerRef target, CFStringRef key) {
  if (TLAttachmentStore* s = StoreOf(target)) s->remove(key);
}
