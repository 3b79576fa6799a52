// Sample intake, the decoder wrapper and the loop that hands decoded pictures to painting.
#include "framesink/decoder.h"

#include <string>

#include "framesink/framesink.h"

namespace {

// Gap in presentation time between the oldest waiting sample and the newest, past which
// ReceiveFrame tells the page.
constexpr int64_t kLagLimitMs = 1000;
// Bounds of the queue while the decoder cannot keep up: far more than a decoder that works ever
// leaves waiting, small enough that a stuck one cannot take the machine's memory.
constexpr uint64_t kMaxQueuedBytes = 64u << 20;
// Age counts from a sample's arrival by the host's clock, not from its presentation time.
constexpr PP_TimeTicks kMaxQueuedSeconds = 10.0;

// Gives 0 when there is no module or core interface; samples then seem to have no age, and only
// the byte bound limits the queue.
PP_TimeTicks Now() {
  const pp::Module* module = pp::Module::Get();
  const PPB_Core_1_0* core = module ? module->host().core : nullptr;
  return core && core->GetTimeTicks ? core->GetTimeTicks() : 0;
}

}  // namespace

const char* ReadSampleRange(const pp::VarDictionary& frame, SampleRange* range) {
  pp::Var buffer = frame.Get("buffer");
  if (!buffer.is_array_buffer()) return "\"buffer\" is not an array buffer";
  range->buffer = pp::VarArrayBuffer(buffer);
  const int64_t offset = frame.Get("byteOffset").AsInt();
  const int64_t length = frame.Get("byteLength").AsInt();
  // The sum is made in 64 bits, so two large 32-bit values cannot wrap past the check. In a
  // 150-byte buffer, offset 100 with length 50 passes and length 51 fails.
  if (offset < 0 || length < 0 || offset + length > range->buffer.ByteLength()) {
    return "bytes outside its buffer";
  }
  range->offset = static_cast<uint32_t>(offset);
  range->length = static_cast<uint32_t>(length);
  return nullptr;
}

// A view must come first, because the context given to the decoder is only made from one. A second
// choice is ignored until DropDecoder has removed the existing decoder.
void MyInstance::InitializeDecoders(PP_HardwareAcceleration acceleration) {
  if (plugin_size_.width() == 0) {
    LogError() << "Decoder choice ignored: no view yet";
    return;
  }
  if (h264_decoder_) {
    LogError() << "Decoder choice ignored: the decoder exists";
    return;
  }
  auto decoder = std::make_unique<Decoder>(this);
  if (!decoder->is_valid()) {
    LogError() << "Failed to create the video decoder";
    PostText("decoder-error-" + std::to_string(PP_ERROR_FAILED));
    return;
  }
  // Stored before initialisation completes: samples queue up until then.
  h264_decoder_ = std::move(decoder);
  h264_decoder_->Initialize(context_, acceleration);
}

void MyInstance::DropDecoder() {
  ClearSamples();
  h264_decoder_.reset();
}

// The byte total must be reset together with the queue, or QueueSample would purge on bytes that
// are no longer waiting.
void MyInstance::ClearSamples() {
  pending_samples_.clear();
  pending_bytes_ = 0;
}

void MyInstance::QueueSample(const pp::VarDictionary& frame, uint32_t bytes) {
  const PP_TimeTicks now = Now();
  // An empty queue takes a sample of whatever size. Otherwise the new bytes count before they are
  // added: with 60 MiB waiting, a 5 MiB sample makes 65, over 64, so the old samples go and the
  // queue restarts at 5 MiB.
  if (!pending_samples_.empty() && (pending_bytes_ + bytes > kMaxQueuedBytes ||
                                    now - pending_samples_.front().queued_at > kMaxQueuedSeconds)) {
    LogError() << "sample queue over its bounds (" << pending_bytes_ << " bytes, oldest "
               << static_cast<int64_t>((now - pending_samples_.front().queued_at) * 1000)
               << " ms), purging samples: " << pending_samples_.size();
    ClearSamples();
  }
  pending_samples_.push_back(QueuedSample{frame, bytes, now});
  pending_bytes_ += bytes;
}

void MyInstance::ReceiveFrame(const pp::VarDictionary& frame) {
  if (!h264_decoder_) {
    LogError() << "Frame ignored: no decoder";
    return;
  }
  SampleRange range;
  if (const char* fault = ReadSampleRange(frame, &range)) {
    LogError() << "Frame ignored: " << fault;
    return;
  }
  if (DropWhenFeedingStopped()) return;
  // Feeding directly cannot overtake a waiting sample: RequestNextFrame leaves the decoder ready
  // only once the queue is empty.
  if (h264_decoder_->ready_for_input()) {
    h264_decoder_->FeedDecoder(frame);
    return;
  }
  QueueSample(frame, range.length);
  const bool sync_frame = frame.Get("syncFrame").AsBool();
  if (pending_samples_.size() < 2) return;
  const int64_t first_time = pending_samples_.front().frame.Get("presentationTimeMs").AsInt();
  // A first time of 0 gives no base to measure lag from; such a queue is neither purged for a sync
  // frame nor reported as lagging.
  if (first_time == 0) return;
  // Decoding can restart at a sync frame, so everything older is skipped to catch up. The purge
  // takes the new frame out too, hence it is queued again.
  if (sync_frame) {
    Log() << "sync frame received, purging samples: " << pending_samples_.size();
    ClearSamples();
    QueueSample(frame, range.length);
    return;
  }
  const int64_t time = frame.Get("presentationTimeMs").AsInt();
  // With the oldest sample at 5000 ms, one at 6000 is still within the limit and one at 6001 is
  // reported. The message repeats for each further late sample.
  if (time - first_time > kLagLimitMs) PostText("decoder-falling-behind");
}

// Unlike ReceiveFrame, this neither skips ahead at a sync frame nor reports lag; only the bounds
// in QueueSample limit the backlog. The byte range is checked later, in FeedDecoder.
void MyInstance::ReceivePacket(const pp::VarDictionary& frame) {
  if (!h264_decoder_) {
    LogError() << "Frame ignored: no decoder";
    return;
  }
  if (DropWhenFeedingStopped()) return;
  if (h264_decoder_->ready_for_input()) {
    h264_decoder_->FeedDecoder(frame);
  } else {
    QueueSample(frame, static_cast<uint32_t>(frame.Get("byteLength").AsInt()));
  }
}

// Callers must have checked that a decoder exists. The log flag lives in the decoder, so a new
// decoder can log once again.
bool MyInstance::DropWhenFeedingStopped() {
  if (!h264_decoder_->feeding_stopped()) return false;
  // Nothing will ever take the sample; keeping it would only hold its bytes.
  if (!h264_decoder_->drop_logged_) {
    LogError() << "Frames dropped: decoding has stopped";
    h264_decoder_->drop_logged_ = true;
  }
  return true;
}

void MyInstance::PaintPicture(Decoder* decoder, const PP_VideoPicture& picture) {
  // Newest picture wins: one never painted goes back unpainted.
  if (pending_picture_.decoder) {
    pending_picture_.decoder->RecyclePicture(pending_picture_.picture);
    pending_picture_ = PictureSlot();
  }
  pending_picture_.decoder = decoder;
  pending_picture_.picture = picture;
  // While another picture is being painted, this one just stays in the slot, where a newer one may
  // still replace it.
  if (!is_painting_) PaintNextPicture();
}

Decoder::Decoder(MyInstance* instance)
    : instance_(instance), decoder_(*instance), callback_factory_(this) {}

Decoder::~Decoder() {
  // The host decoder goes first; its late completions then find the factory gone.
  decoder_ = pp::VideoDecoder();
}

void Decoder::Initialize(const pp::Graphics3D& context, PP_HardwareAcceleration acceleration) {
  decoder_.Initialize(context, PP_VIDEOPROFILE_H264MAIN, acceleration, 0,
                      callback_factory_.NewCallback(&Decoder::InitializeDone));
}

void Decoder::InitializeDone(int32_t result) {
  if (result != PP_OK) {
    instance_->LogError() << "Decoder Initialize Failed " << result;
    instance_->PostText("decoder-error-" + std::to_string(result));
    // Without a working decoder nothing may pile up; a new decoder choice can start over.
    instance_->DropDecoder();  // deletes this
    return;
  }
  // Starts the picture loop, which PictureReady keeps going, then the sample loop, which first
  // takes what was queued during initialisation.
  decoder_.GetPicture(callback_factory_.NewCallbackWithOutput(&Decoder::PictureReady));
  instance_->PostText("decoder-ready");
  RequestNextFrame();
}

void Decoder::FeedDecoder(const pp::VarDictionary& frame) {
  SampleRange range;
  if (const char* fault = ReadSampleRange(frame, &range)) {
    instance_->LogError() << "Frame ignored: " << fault;
    return;
  }
  // Holds the array buffer beyond the life of the caller's dictionary, so the mapped bytes stay in
  // place while the host decodes. It is replaced only by the next feed, which waits for
  // DecodeDone.
  instance_->current_buffer_ = range.buffer;
  const uint8_t* bytes = static_cast<const uint8_t*>(instance_->current_buffer_.Map());
  if (!bytes && range.length > 0) {
    instance_->LogError() << "Frame ignored: its buffer cannot be mapped";
    return;
  }
  const uint32_t decode_id = next_decode_id_++;
  // Cleared only once the sample is known to be usable; the early returns above leave the decoder
  // ready. RequestNextFrame sets it again, so one Decode runs at a time.
  ready_for_input_ = false;
  decoder_.Decode(decode_id, range.length, bytes ? bytes + range.offset : nullptr,
                  callback_factory_.NewCallback(&Decoder::DecodeDone));
}

void Decoder::DecodeDone(int32_t result) {
  if (result < 0) {
    if (result != PP_ERROR_ABORTED) instance_->LogError() << "Decode Failed " << result;
    // Feeding has stopped for good: what waits would never be decoded.
    feeding_stopped_ = true;
    instance_->ClearSamples();
    return;
  }
  RequestNextFrame();
}

// Runs after initialisation and after each successful decode. The loop ends when FeedDecoder has
// started a decode or the queue is empty.
void Decoder::RequestNextFrame() {
  ready_for_input_ = true;
  // A sample that cannot be used is skipped, so the decoder stays ready for the next one.
  while (ready_for_input_ && !instance_->pending_samples_.empty()) {
    pp::VarDictionary frame = std::move(instance_->pending_samples_.front().frame);
    // The bytes are subtracted before the entry is popped, as the count is stored in that entry.
    instance_->pending_bytes_ -= instance_->pending_samples_.front().bytes;
    instance_->pending_samples_.pop_front();
    FeedDecoder(frame);
  }
}

// An error ends the picture loop, because no further GetPicture is requested. On success the next
// request goes out before painting, so fetching does not wait for the drawing.
void Decoder::PictureReady(int32_t result, const PP_VideoPicture& picture) {
  if (result != PP_OK) {
    instance_->PostText("decoder-error-" + std::to_string(result));
    return;
  }
  decoder_.GetPicture(callback_factory_.NewCallbackWithOutput(&Decoder::PictureReady));
  instance_->PaintPicture(this, picture);
}

void Decoder::RecyclePicture(const PP_VideoPicture& picture) { decoder_.RecyclePicture(picture); }
