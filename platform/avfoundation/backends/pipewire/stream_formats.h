// The formats of a PipeWire capture: what a node offers (read from its format parameters, which
// come from another process and are read with bounds checks), what our stream asks for, and the
// picture size each session preset gives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/avfoundation/backends/pipewire/raw_picture.h"

struct spa_pod;
struct spa_pod_builder;

namespace avf::pipewire {

// PipeWire's (SPA's) video format numbers for ours, and back.
uint32_t SpaVideoFormat(PixelFormat format);
std::optional<PixelFormat> PixelFormatOfSpa(uint32_t spaFormat);

// The node's best raw picture: the largest size in a pixel format we take, and its highest
// rate. Absent when the node offers no raw format we take (or no parameters at all).
struct VideoOffer {
  int width = 0;
  int height = 0;
  uint32_t rateNum = 0;  // 0/1: variable or unknown
  uint32_t rateDenom = 1;
};
std::optional<VideoOffer> BestVideoOffer(const std::vector<std::vector<uint8_t>>& params);

// The node's own audio format: its rate, channel count and channel positions, from its current
// format when it has one (give that first), else the defaults of what it offers.
struct AudioOffer {
  uint32_t rate = 0;
  uint32_t channels = 0;
  std::vector<uint32_t> positions;  // SPA channel positions; empty when not known
};
std::optional<AudioOffer> NativeAudioOffer(const std::vector<std::vector<uint8_t>>& params);

// The format our video stream offers: every pixel format we take, any size and rate, the node's
// best (when known) preferred.
const spa_pod* BuildVideoEnumFormat(spa_pod_builder* builder,
                                    const std::optional<VideoOffer>& best);
// The format our audio stream offers: 32-bit float planar at the node's rate and channels (when
// known; otherwise whatever the graph gives).
const spa_pod* BuildAudioEnumFormat(spa_pod_builder* builder,
                                    const std::optional<AudioOffer>& native);

// The size of the encoded pictures for a node picture of `width` x `height` and a session preset:
// the node's size at High, half at Medium, a quarter at Low; always even and at least 16 (or the
// node's size, when smaller).
void CaptureSize(const std::string& preset, int width, int height, int* outWidth, int* outHeight);

// Frames per second of a negotiated rate (num/denom, or the maximum when the rate is variable),
// rounded, within 1 to 240; 30 when unknown.
int FramesPerSecond(uint32_t num, uint32_t denom, uint32_t maxNum, uint32_t maxDenom);

}  // namespace avf::pipewire
