/*
 * Forwards decoder calls to the host's video decoder table, fetched again for each call.
 * Construction asks the host for a decoder and ends with id 0 when there is no table. The caller
 * runs Initialize with a graphics context, submits data through Decode, takes pictures with
 * GetPicture and hands each back through RecyclePicture. Results of the calls that take a
 * callback, including PP_ERROR_BADRESOURCE for a missing table or decoder, pass through
 * callback.MayForce.
 */
#include <ppapi/cpp/instance.h>
#include <ppapi/cpp/module.h>
#include <ppapi/cpp/video_decoder.h>

namespace pp {

namespace {

const PPB_VideoDecoder_1_1* DecoderInterface() {
  Module* module = Module::Get();
  return module ? module->host().video_decoder : nullptr;
}

PP_Resource CreateDecoder(const Instance& instance) {
  const PPB_VideoDecoder_1_1* decoders = DecoderInterface();
  return decoders ? decoders->Create(instance.pp_instance()) : 0;
}

}  // namespace

VideoDecoder::VideoDecoder(const Instance& instance)
    : Resource(PassRef(), CreateDecoder(instance)) {}

int32_t VideoDecoder::Initialize(const Graphics3D& context, PP_VideoProfile profile,
                                 PP_HardwareAcceleration acceleration, uint32_t min_picture_count,
                                 const CompletionCallback& callback) {
  const PPB_VideoDecoder_1_1* decoders = DecoderInterface();
  if (!decoders || is_null()) return callback.MayForce(PP_ERROR_BADRESOURCE);
  return callback.MayForce(decoders->Initialize(pp_resource(), context.pp_resource(), profile,
                                                acceleration, min_picture_count,
                                                callback.pp_completion_callback()));
}

// The buffer goes to the host as a bare pointer; nothing here copies it or keeps it alive while a
// decode is pending.
int32_t VideoDecoder::Decode(uint32_t decode_id, uint32_t size, const void* buffer,
                             const CompletionCallback& callback) {
  const PPB_VideoDecoder_1_1* decoders = DecoderInterface();
  if (!decoders || is_null()) return callback.MayForce(PP_ERROR_BADRESOURCE);
  return callback.MayForce(
      decoders->Decode(pp_resource(), decode_id, size, buffer, callback.pp_completion_callback()));
}

// The host writes the picture to callback.output(), so it is meaningful only after the operation
// has succeeded.
int32_t VideoDecoder::GetPicture(const CompletionCallbackWithOutput<PP_VideoPicture>& callback) {
  const PPB_VideoDecoder_1_1* decoders = DecoderInterface();
  if (!decoders || is_null()) return callback.MayForce(PP_ERROR_BADRESOURCE);
  return callback.MayForce(
      decoders->GetPicture(pp_resource(), callback.output(), callback.pp_completion_callback()));
}

void VideoDecoder::RecyclePicture(const PP_VideoPicture& picture) {
  const PPB_VideoDecoder_1_1* decoders = DecoderInterface();
  // With no result to return, a missing table or null decoder is silently ignored.
  if (decoders && !is_null()) decoders->RecyclePicture(pp_resource(), &picture);
}

}  // namespace pp
