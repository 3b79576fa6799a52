// The one H.264 decoder of an instance: a wrapper around the host decoder that takes one sample
// at a time and runs the loop that fetches decoded pictures.
#pragma once

#include <cstdint>

#include <ppapi/c/ppb_video_decoder.h>
#include <ppapi/cpp/completion_callback_factory.h>
#include <ppapi/cpp/graphics_3d.h>
#include <ppapi/cpp/var_array_buffer.h>
#include <ppapi/cpp/var_dictionary.h>
#include <ppapi/cpp/video_decoder.h>

class Decoder;
class MyInstance;

// A decoded picture and the decoder it goes back to; empty when `decoder` is null.
struct PictureSlot {
  Decoder* decoder = nullptr;
  PP_VideoPicture picture = {};
};

class Decoder {
 public:
  explicit Decoder(MyInstance* instance);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // False when the host could not create its decoder.
  bool is_valid() const { return !decoder_.is_null(); }
  bool ready_for_input() const { return ready_for_input_; }
  // True once a Decode failed or was aborted: no sample is fed any more.
  bool feeding_stopped() const { return feeding_stopped_; }

  void Initialize(const pp::Graphics3D& context, PP_HardwareAcceleration acceleration);
  // Gives one sample to the host decoder; the decoder must be ready for input.
  void FeedDecoder(const pp::VarDictionary& frame);
  void RecyclePicture(const PP_VideoPicture& picture);

 private:
  void InitializeDone(int32_t result);
  void DecodeDone(int32_t result);
  void RequestNextFrame();
  void PictureReady(int32_t result, const PP_VideoPicture& picture);

  MyInstance* instance_;
  pp::VideoDecoder decoder_;
  pp::CompletionCallbackFactory<Decoder> callback_factory_;
  uint32_t next_decode_id_ = 0;
  bool ready_for_input_ = false;
  bool feeding_stopped_ = false;
  bool drop_logged_ = false;

  friend class MyInstance;
};

// Where a frame dictionary's sample lies; the range is checked against the buffer.
struct SampleRange {
  pp::VarArrayBuffer buffer;
  uint32_t offset = 0;
  uint32_t length = 0;
};

// Reads "buffer", "byteOffset" and "byteLength". Returns null on success, else why the sample
// cannot be used.
const char* ReadSampleRange(const pp::VarDictionary& frame, SampleRange* range);
