// The attachment calls: each finds the store of a sample buffer or a pixel buffer.
#include "platform/coremedia/CMAttachments.h"

namespace {
// Routes attachment calls to the store inside the target, trying sample buffers first and pixel
// buffers second; a target that is neither makes set and remove do nothing.
TLAttachmentStore* StoreOf(CMAttachmentBearerRef target) {
  if (TLAttachmentStore* s = TLSampleBufferAttachmentStore(target)) return s;
  return TLPixelBufferAttachmentStore(target);
}
}  // namespace

void CMSetAttachment(CMAttachmentBearerRef target, CFStringRef key, CFTypeRef value,
                     CMAttachmentMode attachmentMode) {
  if (TLAttachmentStore* s = StoreOf(target)) s->set(key, value, attachmentMode);
}

// With no store this returns null and leaves attachmentModeOut unwritten, so callers should
// initialise it.
CFTypeRef CMGetAttachment(CMAttachmentBearerRef target, CFStringRef key,
                          CMAttachmentMode* attachmentModeOut) {
  TLAttachmentStore* s = StoreOf(target);
  return s == nullptr ? nullptr : s->get(key, attachmentModeOut);
}

void CMRemoveAttachment(CMAttachmentBearerRef target, CFStringRef key) {
  if (TLAttachmentStore* s = StoreOf(target)) s->remove(key);
}
