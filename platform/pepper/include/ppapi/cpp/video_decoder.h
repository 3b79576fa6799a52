// The host's video decoder: access units in, GL textures out.
#pragma once

#include <cstdint>

#include <ppapi/c/ppb_video_decoder.h>
#include <ppapi/cpp/completion_callback.h>
#include <ppapi/cpp/graphics_3d.h>
#include <ppapi/cpp/resource.h>

namespace pp {

class Instance;

class VideoDecoder : public Resource {
 public:
  VideoDecoder() = default;  // null
  explicit VideoDecoder(const Instance& instance);

  int32_t Initialize(const Graphics3D& context, PP_VideoProfile profile,
                     PP_HardwareAcceleration acceleration, uint32_t min_picture_count,
                     const CompletionCallback& callback);
  // `buffer` must stay valid until the callback runs.
  int32_t Decode(uint32_t decode_id, uint32_t size, const void* buffer,
                 const CompletionCallback& callback);
  int32_t GetPicture(const CompletionCallbackWithOutput<PP_VideoPicture>& callback);
  void RecyclePicture(const PP_VideoPicture& picture);
};

}  // namespace pp
