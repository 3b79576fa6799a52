// A plain libavcodec H.264 decoder for checking what the encoder produced.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "media/frame.h"

namespace media::testing {

class H264Decoder {
 public:
  H264Decoder();
  ~H264Decoder();
  // Decodes one access unit (start-code form); appends every picture it yields, as tightly packed
  // I420. False on a decoder error.
  bool Decode(const std::vector<uint8_t>& access_unit, std::vector<Frame>* pictures);
  // Hands out the pictures still held by the decoder.
  bool Drain(std::vector<Frame>* pictures);

 private:
  bool Receive(std::vector<Frame>* pictures);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Scales an I420 frame to RGBA of another size with libswscale (bilinear).
std::vector<uint8_t> ToRGBA(const Frame& frame, int width, int height);
// Scales an I420 frame's luma to another size with libswscale (bilinear).
std::vector<uint8_t> ScaleLuma(const Frame& frame, int width, int height);

}  // namespace media::testing
