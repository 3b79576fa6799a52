// Buffer-level attachments, kept by sample buffers and pixel buffers.
#pragma once

#include <mutex>
#include <vector>

#include <CoreVideo/CoreVideo.h>

class TLAttachmentStore {
 public:
  TLAttachmentStore() = default;
  ~TLAttachmentStore();
  TLAttachmentStore(const TLAttachmentStore&) = delete;
  TLAttachmentStore& operator=(const TLAttachmentStore&) = delete;

  void set(CFStringRef key, CFTypeRef value, CVAttachmentMode mode);
  CFTypeRef get(CFStringRef key, CVAttachmentMode* mode) const;
  void remove(CFStringRef key);

 private:
  struct Entry {
    CFStringRef key;
    CFTypeRef value;
    CVAttachmentMode mode;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

// The store of a pixel buffer, or null for any other object.
TLAttachmentStore* TLPixelBufferAttachmentStore(CFTypeRef object);
