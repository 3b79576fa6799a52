// Decoding a run of H.264 samples (from a sync sample on) with FFmpeg, and turning the last
// picture into a JPEG photo.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <memory>

#include "platform/avfoundation/photo_encoder.h"

namespace avf {

namespace {

// Turns a run of length-prefixed H.264 samples into one JPEG. The parameter sets of the format go
// first into a start-code stream, each sample's NAL units are rewritten and appended, and the
// result is fed to the decoder packet by packet. Each decoded picture replaces the one before it,
// so after the final flush the newest is left. That picture is converted to packed RGB and handed
// to the JPEG encoder.
constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

// FFmpeg's free functions for contexts, frames and packets take the address of a pointer and null
// it, so these deleters pass the address of their own parameter. The scaler's function takes the
// pointer itself.
struct CodecContextDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsDeleter {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};

// Takes every picture the decoder has ready; the newest one stays in `last`.
bool Drain(AVCodecContext* codec, AVFrame* scratch, AVFrame* last) {
  bool got = false;
  // A non-zero result ends the loop, whether the decoder wants more input, has reached the end or
  // failed.
  while (avcodec_receive_frame(codec, scratch) == 0) {
    // Moving does not release what the destination holds, so the older picture is unreferenced
    // first or its buffers would leak. The move leaves `scratch` empty for the next round.
    av_frame_unref(last);
    av_frame_move_ref(last, scratch);
    got = true;
  }
  return got;
}

}  // namespace

// Walks the data one unit at a time, keeping `offset` at or below `size`. With 2-byte lengths, 00
// 02 65 88 reads length 2 and appends 00 00 00 01 65 88. Empty input succeeds and appends nothing.
// On failure the units converted so far stay in `out`, so a caller must discard them itself.
bool LengthPrefixedToAnnexB(const uint8_t* data, size_t size, int lengthSize,
                            std::vector<uint8_t>* out) {
  if (lengthSize != 1 && lengthSize != 2 && lengthSize != 4) return false;
  size_t offset = 0;
  while (offset < size) {
    if (size - offset < static_cast<size_t>(lengthSize)) return false;
    size_t length = 0;
    for (int i = 0; i < lengthSize; ++i) length = (length << 8) | data[offset + i];
    offset += static_cast<size_t>(lengthSize);
    // Comparing with the remaining bytes, not adding `length` to `offset`, keeps a huge length
    // from wrapping around.
    if (length > size - offset) return false;
    if (length == 0) continue;  // an empty unit is nothing to pass on
    out->insert(out->end(), kStartCode, kStartCode + 4);
    out->insert(out->end(), data + offset, data + offset + length);
    offset += length;
  }
  return true;
}

bool EncodePhotoFromSamples(CMFormatDescriptionRef format, const std::vector<CFHolder>& samples,
                            std::vector<uint8_t>* jpeg, std::string* error) {
  size_t parameterSets = 0;
  int lengthSize = 4;
  // Index 0 with null set pointers asks just for the number of sets and the width of the length
  // prefixes, which the conversion below needs.
  CMVideoFormatDescriptionGetH264ParameterSetAtIndex(format, 0, nullptr, nullptr, &parameterSets,
                                                     &lengthSize);
  std::vector<uint8_t> stream;
  for (size_t i = 0; i < parameterSets; ++i) {
    const uint8_t* set = nullptr;
    size_t setSize = 0;
    if (CMVideoFormatDescriptionGetH264ParameterSetAtIndex(format, i, &set, &setSize, nullptr,
                                                           nullptr) == noErr) {
      stream.insert(stream.end(), kStartCode, kStartCode + 4);
      stream.insert(stream.end(), set, set + setSize);
    }
  }

  const AVCodec* decoder = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (decoder == nullptr) {
    *error = "no H.264 decoder";
    return false;
  }
  std::unique_ptr<AVCodecContext, CodecContextDeleter> codec(avcodec_alloc_context3(decoder));
  std::unique_ptr<AVFrame, FrameDeleter> scratch(av_frame_alloc());
  std::unique_ptr<AVFrame, FrameDeleter> last(av_frame_alloc());
  std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
  if (!codec || !scratch || !last || !packet) {
    *error = "out of memory";
    return false;
  }
  // With a single thread the decoder does no frame threading, which would delay pictures by
  // further packets.
  codec->thread_count = 1;
  if (avcodec_open2(codec.get(), decoder, nullptr) < 0) {
    *error = "the H.264 decoder does not open";
    return false;
  }
  for (const CFHolder& sample : samples) {
    CMBlockBufferRef block = CMSampleBufferGetDataBuffer(sample.sample());
    if (block == nullptr) continue;
    char* bytes = nullptr;
    size_t length = 0;
    if (CMBlockBufferGetDataPointer(block, 0, nullptr, &length, &bytes) != noErr) continue;
    // Converted into its own buffer so that a sample that fails halfway leaves no partial units in
    // `stream`. Parameter sets still waiting there then go out with the next sample that converts.
    std::vector<uint8_t> unit;
    if (!LengthPrefixedToAnnexB(reinterpret_cast<const uint8_t*>(bytes), length, lengthSize,
                                &unit)) {
      continue;
    }
    stream.insert(stream.end(), unit.begin(), unit.end());
    if (stream.empty()) continue;
    packet->data = stream.data();
    packet->size = static_cast<int>(stream.size());
    // A broken picture is skipped; the photo is the newest picture that decodes.
    avcodec_send_packet(codec.get(), packet.get());
    Drain(codec.get(), scratch.get(), last.get());
    // Clearing after the send means the parameter sets travel once, in front of the first packet.
    stream.clear();
  }
  // A null packet starts the flush: pictures held back for reordering come out in the drain that
  // follows.
  avcodec_send_packet(codec.get(), nullptr);
  Drain(codec.get(), scratch.get(), last.get());
  // A newly allocated frame has zero dimensions, so this catches the case where no picture was
  // ever moved into `last`.
  if (last->width <= 0 || last->height <= 0) {
    *error = "The picture could not be decoded";
    return false;
  }

  // Source and target sizes are equal; just the pixel format changes.
  std::unique_ptr<SwsContext, SwsDeleter> scaler(sws_getContext(
      last->width, last->height, static_cast<AVPixelFormat>(last->format), last->width,
      last->height, AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr));
  if (!scaler) {
    *error = "the picture's pixel format cannot be converted";
    return false;
  }
  // Rows are packed with no padding: a width of 1920 gives 5760 bytes a row.
  const int stride = last->width * 3;
  // Spare bytes at the end: the converter may write whole vector widths.
  std::vector<uint8_t> rgb(static_cast<size_t>(stride) * last->height + 64);
  uint8_t* planes[1] = {rgb.data()};
  int strides[1] = {stride};
  sws_scale(scaler.get(), last->data, last->linesize, 0, last->height, planes, strides);
  return EncodeJPEG(rgb.data(), last->width, last->height, stride, 90, jpeg, error);
}

}  // namespace avf
