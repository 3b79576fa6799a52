// H.264 decompression sessions on FFmpeg's decoder, with a thread of their own that decodes the
// submitted samples in order and calls the output callback once for each.
extern "C" {
#include <libavcodec/avcodec.h>
}

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <VideoToolbox/VideoToolbox.h>

#include "platform/corefoundation/CFRuntime.h"
#include "platform/corevideo/CVPixelBufferInternal.h"
#include "platform/corevideo/FailureHook.h"

namespace {

// One submitted sample waiting for the worker. Its id is the value of the submitted counter when
// it was queued, so ids start at 1 and rise by one in queue order.
struct Job {
  uint64_t id;
  CMSampleBufferRef sample;  // retained
  void* refCon;
  VTDecodeFrameFlags flags;
};

// Everything the decoding thread touches; shared so the thread can outlive the session object
// when the session is released from inside its own callback.
struct SessionState {
  // Also cleans up after a creation that fails halfway: avcodec_free_context accepts a null codec
  // and frees the extradata along with the context.
  ~SessionState() {
    for (Job& job : jobs) CFRelease(job.sample);
    avcodec_free_context(&codec);
  }
  AVCodecContext* codec = nullptr;
  VTDecompressionOutputCallbackRecord callback{};
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Job> jobs;
  // Both counters change only under the mutex. One worker finishes jobs in queue order, so
  // completed >= n means that job n and every job before it are done.
  uint64_t submitted = 0;
  uint64_t completed = 0;
  bool invalidated = false;
  bool discardPending = false;  // invalidated from the callback: no further callbacks at all
  std::thread::id workerId;
  std::map<int64_t, CMSampleTimingInfo> timingById;  // samples sent to the decoder, by id
};

// Runs on the worker with the mutex released, so the client's callback may submit or invalidate
// without blocking on that lock. The asynchronous flag reflects what the caller requested for this
// job.
void Deliver(SessionState* state, const Job& job, OSStatus status, CVImageBufferRef image,
             CMTime pts, CMTime duration) {
  state->callback.decompressionOutputCallback(
      state->callback.decompressionOutputRefCon, job.refCon, status,
      (job.flags & kVTDecodeFrame_EnableAsynchronousDecompression) ? kVTDecodeInfo_Asynchronous
                                                                   : 0u,
      image, pts, duration);
}

// Every path through here is meant to end in one Deliver call, because the client counts on one
// callback per sample.
void DecodeOne(SessionState* state, const Job& job) {
  CMSampleTimingInfo timing = kCMTimingInfoInvalid;
  CMSampleBufferGetSampleTimingInfo(job.sample, 0, &timing);
  CMBlockBufferRef data = CMSampleBufferGetDataBuffer(job.sample);
  size_t length = CMBlockBufferGetDataLength(data);
  // The upper limit also keeps the length within int for av_new_packet.
  if (data == nullptr || length == 0 || length > (1u << 30)) {
    Deliver(state, job, kVTVideoDecoderBadDataErr, nullptr, timing.presentationTimeStamp,
            timing.duration);
    return;
  }
  AVPacket* packet = av_packet_alloc();
  if (packet == nullptr || av_new_packet(packet, static_cast<int>(length)) < 0) {
    av_packet_free(&packet);
    Deliver(state, job, kVTAllocationFailedErr, nullptr, timing.presentationTimeStamp,
            timing.duration);
    return;
  }
  // Copies the whole range into one contiguous packet, even when the block buffer is made of
  // several pieces.
  CMBlockBufferCopyDataBytes(data, 0, length, packet->data);
  // The job id travels through the decoder in place of a real timestamp. It comes back as
  // frame->pts and finds the timing of the sample the picture belongs to, which may differ from
  // the one just sent.
  packet->pts = static_cast<int64_t>(job.id);
  state->timingById[packet->pts] = timing;
  // Forget samples the decoder can no longer hand back.
  while (state->timingById.size() > 64) state->timingById.erase(state->timingById.begin());

  CVImageBufferRef image = nullptr;
  // Falls back to the current sample's timing if the picture's id is no longer in the map.
  CMSampleTimingInfo imageTiming = timing;
  int sent = avcodec_send_packet(state->codec, packet);
  av_packet_free(&packet);
  AVFrame* frame = av_frame_alloc();
  // Reads until the decoder has nothing more to give, since pictures left inside could make it
  // refuse a later packet.
  while (sent >= 0 && frame != nullptr && avcodec_receive_frame(state->codec, frame) >= 0) {
    // One picture per sample: a second picture from one packet (not seen in streams without
    // reordering) is dropped.
    if (image == nullptr) {
      image = TLCVPixelBufferCreateWithAVFrame(frame);
      auto it = state->timingById.find(frame->pts);
      if (it != state->timingById.end()) imageTiming = it->second;
    }
    av_frame_unref(frame);
  }
  av_frame_free(&frame);
  if (job.flags & kVTDecodeFrame_DoNotOutputFrame) {
    CFRelease(image);
    Deliver(state, job, image != nullptr || sent >= 0 ? noErr : kVTVideoDecoderBadDataErr, nullptr,
            timing.presentationTimeStamp, timing.duration);
    return;
  }
  // Reached on a decoding error and also when the packet was accepted but produced no picture.
  if (image == nullptr) {
    Deliver(state, job, kVTVideoDecoderBadDataErr, nullptr, timing.presentationTimeStamp,
            timing.duration);
    return;
  }
  // The image is released right after the callback returns, so a client that wants it longer must
  // retain it.
  Deliver(state, job, noErr, image, imageTiming.presentationTimeStamp, imageTiming.duration);
  CFRelease(image);
}

// The thread takes its own shared_ptr, so the state survives the session. Invalidation does not
// stop the loop at once: queued jobs are still popped, released and counted, so threads waiting on
// the counter wake up.
void WorkerMain(std::shared_ptr<SessionState> state) {
  std::unique_lock<std::mutex> lock(state->mutex);
  for (;;) {
    state->changed.wait(lock, [&] { return state->invalidated || !state->jobs.empty(); });
    if (state->jobs.empty()) return;  // invalidated and nothing left
    Job job = state->jobs.front();
    state->jobs.pop_front();
    // Both flags are read under the lock for this job; an invalidation arriving after this point
    // affects only the jobs behind it.
    bool invalidated = state->invalidated;
    bool discard = state->discardPending;
    lock.unlock();
    if (!discard) {
      if (invalidated) {
        CMSampleTimingInfo timing = kCMTimingInfoInvalid;
        CMSampleBufferGetSampleTimingInfo(job.sample, 0, &timing);
        Deliver(state.get(), job, kVTInvalidSessionErr, nullptr, timing.presentationTimeStamp,
                timing.duration);
      } else {
        DecodeOne(state.get(), job);
      }
    }
    CFRelease(job.sample);
    lock.lock();
    // Counted only after the callback has returned and the sample is released, so a waiter that
    // wakes knows the callback is over.
    ++state->completed;
    // The worker and the waiting callers share one condition variable, so waking a single thread
    // could pick one whose condition is still false.
    state->changed.notify_all();
  }
}

// avcC decoder configuration record from the description's parameter sets.
bool BuildAvcC(CMFormatDescriptionRef format, std::vector<uint8_t>* out) {
  size_t count = 0;
  int headerLength = 0;
  // This first call asks only for the number of parameter sets and the size of the NAL length
  // prefix, which can be 1, 2 or 4 bytes.
  if (CMVideoFormatDescriptionGetH264ParameterSetAtIndex(format, 0, nullptr, nullptr, &count,
                                                         &headerLength) != noErr ||
      count < 2 || headerLength < 1 || headerLength > 4 || headerLength == 3) {
    return false;
  }
  std::vector<std::vector<uint8_t>> sps, pps;
  // The low five bits of a set's first byte are its NAL type: 0x67 & 0x1F is 7, an SPS, while 0x68
  // gives 8 and goes to the PPS list.
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* p = nullptr;
    size_t size = 0;
    if (CMVideoFormatDescriptionGetH264ParameterSetAtIndex(format, i, &p, &size, nullptr,
                                                           nullptr) != noErr) {
      return false;
    }
    ((p[0] & 0x1F) == 7 ? sps : pps).emplace_back(p, p + size);
  }
  // The record stores the SPS count in five bits and the PPS count in one byte, and its header
  // copies bytes 1 to 3 of the first SPS.
  if (sps.empty() || pps.empty() || sps.size() > 31 || pps.size() > 255 || sps[0].size() < 4) {
    return false;
  }
  // The leading 1 tells FFmpeg that packets hold length-prefixed NAL units instead of start codes.
  // With 4-byte prefixes and one SPS, the last two bytes are 0xFF and 0xE1.
  out->assign({1, sps[0][1], sps[0][2], sps[0][3], static_cast<uint8_t>(0xFC | (headerLength - 1)),
               static_cast<uint8_t>(0xE0 | sps.size())});
  auto append = [out](const std::vector<uint8_t>& set) {
    // Each set is preceded by its size as 16 bits, high byte first: 300 bytes gives 0x01, 0x2C.
    out->push_back(static_cast<uint8_t>(set.size() >> 8));
    out->push_back(static_cast<uint8_t>(set.size() & 0xFF));
    out->insert(out->end(), set.begin(), set.end());
  };
  for (auto& s : sps) append(s);
  out->push_back(static_cast<uint8_t>(pps.size()));
  for (auto& p : pps) append(p);
  return true;
}

}  // namespace

struct OpaqueVTDecompressionSession : CFRuntimeObject {
  OpaqueVTDecompressionSession() : CFRuntimeObject(kCFTypeIDDecompressionSession) {}
  ~OpaqueVTDecompressionSession() override { invalidate(); }
  std::string description() const override { return "<VTDecompressionSession>"; }

  void invalidate() {
    if (state == nullptr) return;
    bool fromWorker;
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      // Invalidating from the callback silently discards the queued jobs; from another thread,
      // they are each reported with kVTInvalidSessionErr. The first call decides which.
      fromWorker = std::this_thread::get_id() == state->workerId;
      if (!state->invalidated) {
        state->invalidated = true;
        state->discardPending = fromWorker;
      }
      state->changed.notify_all();
    }
    // The state mutex is already released here, because the worker needs it to drain the queue and
    // exit.
    std::lock_guard<std::mutex> joinLock(joinMutex);
    if (worker.joinable()) {
      if (fromWorker) {
        // Joining itself would deadlock, and destroying a std::thread that is still joinable
        // terminates the process.
        worker.detach();  // the thread keeps the state alive and ends after this callback
      } else {
        worker.join();
      }
    }
  }

  std::shared_ptr<SessionState> state;
  std::mutex joinMutex;  // two threads invalidating at once must not both join
  std::thread worker;
};

CFTypeID VTDecompressionSessionGetTypeID() { return kCFTypeIDDecompressionSession; }

OSStatus VTDecompressionSessionCreate(CFAllocatorRef,
                                      CMVideoFormatDescriptionRef videoFormatDescription,
                                      CFDictionaryRef, CFDictionaryRef,
                                      const VTDecompressionOutputCallbackRecord* outputCallback,
                                      VTDecompressionSessionRef* decompressionSessionOut) {
  if (decompressionSessionOut == nullptr) return kVTParameterErr;
  *decompressionSessionOut = nullptr;
  if (OSStatus failure = TLCMCheckFailure("VTDecompressionSessionCreate")) return failure;
  if (outputCallback == nullptr || outputCallback->decompressionOutputCallback == nullptr ||
      CMFormatDescriptionGetMediaSubType(videoFormatDescription) != kCMVideoCodecType_H264) {
    return kVTParameterErr;
  }
  std::vector<uint8_t> avcC;
  if (!BuildAvcC(videoFormatDescription, &avcC)) return kVTParameterErr;
  const AVCodec* decoder = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (decoder == nullptr) return kVTCouldNotFindVideoDecoderErr;
  auto state = std::make_shared<SessionState>();
  state->callback = *outputCallback;
  state->codec = avcodec_alloc_context3(decoder);
  if (state->codec == nullptr) return kVTAllocationFailedErr;
  // The buffer must come from FFmpeg's allocator because the context frees it, and the zeroed
  // padding is there because its bitstream readers may read past the end.
  state->codec->extradata =
      static_cast<uint8_t*>(av_mallocz(avcC.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (state->codec->extradata == nullptr) return kVTAllocationFailedErr;
  std::copy(avcC.begin(), avcC.end(), state->codec->extradata);
  state->codec->extradata_size = static_cast<int>(avcC.size());
  // One picture out for each sample in, at once: no frame threading, no reorder wait.
  state->codec->flags |= AV_CODEC_FLAG_LOW_DELAY;
  state->codec->thread_count = 1;
  if (avcodec_open2(state->codec, decoder, nullptr) < 0) return kVTCouldNotFindVideoDecoderErr;

  auto* session = new OpaqueVTDecompressionSession();
  session->state = state;
  {
    // The worker's first step is to take this mutex, so it cannot run a callback before workerId
    // is set.
    std::lock_guard<std::mutex> lock(state->mutex);
    session->worker = std::thread(WorkerMain, state);
    state->workerId = session->worker.get_id();
  }
  *decompressionSessionOut = session;
  return noErr;
}

OSStatus VTDecompressionSessionDecodeFrame(VTDecompressionSessionRef session,
                                           CMSampleBufferRef sampleBuffer,
                                           VTDecodeFrameFlags decodeFlags, void* sourceFrameRefCon,
                                           VTDecodeInfoFlags* infoFlagsOut) {
  if (infoFlagsOut != nullptr) *infoFlagsOut = 0;
  auto* s = CFRuntimeCast<OpaqueVTDecompressionSession>(session, kCFTypeIDDecompressionSession);
  if (s == nullptr) return kVTInvalidSessionErr;
  if (CFGetTypeID(sampleBuffer) != kCFTypeIDSampleBuffer) return kVTParameterErr;
  if (OSStatus failure = TLCMCheckFailure("VTDecompressionSessionDecodeFrame")) return failure;
  SessionState* state = s->state.get();
  std::unique_lock<std::mutex> lock(state->mutex);
  if (state->invalidated) return kVTInvalidSessionErr;
  // Keeps the sample alive until the worker releases it after the job.
  CFRetain(sampleBuffer);
  uint64_t id = ++state->submitted;
  state->jobs.push_back({id, sampleBuffer, sourceFrameRefCon, decodeFlags});
  state->changed.notify_all();
  bool async = (decodeFlags & kVTDecodeFrame_EnableAsynchronousDecompression) != 0;
  if (infoFlagsOut != nullptr && async) *infoFlagsOut = kVTDecodeInfo_Asynchronous;
  // Waiting on our own thread would never end; from the callback a synchronous request runs
  // asynchronously.
  if (!async && std::this_thread::get_id() != state->workerId) {
    // Example: with id 3 and completed at 1, the caller sleeps through job 2 and returns once job
    // 3's callback has finished.
    state->changed.wait(lock, [&] { return state->completed >= id; });
  }
  return noErr;
}

OSStatus VTDecompressionSessionWaitForAsynchronousFrames(VTDecompressionSessionRef session) {
  auto* s = CFRuntimeCast<OpaqueVTDecompressionSession>(session, kCFTypeIDDecompressionSession);
  if (s == nullptr) return kVTInvalidSessionErr;
  SessionState* state = s->state.get();
  std::unique_lock<std::mutex> lock(state->mutex);
  // The job whose callback is running is not yet counted as completed, so waiting here would never
  // end.
  if (std::this_thread::get_id() == state->workerId) return kVTParameterErr;
  // Fixing the target now means that frames submitted by other threads during the wait do not
  // prolong it.
  uint64_t target = state->submitted;
  state->changed.wait(lock, [&] { return state->completed >= target; });
  return noErr;
}

void VTDecompressionSessionInvalidate(VTDecompressionSessionRef session) {
  auto* s = CFRuntimeCast<OpaqueVTDecompressionSession>(session, kCFTypeIDDecompressionSession);
  if (s != nullptr) s->invalidate();
}
