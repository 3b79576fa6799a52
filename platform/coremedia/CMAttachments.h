// Attachments of sample buffers; pixel buffers keep theirs in CoreVideo's store.
#pragma once

#include <CoreMedia/CoreMedia.h>

#include "platform/corevideo/AttachmentStore.h"

// The store of a sample buffer, or null for any other object.
TLAttachmentStore* TLSampleBufferAttachmentStore(CFTypeRef object);
