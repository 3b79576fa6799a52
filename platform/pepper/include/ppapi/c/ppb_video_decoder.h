#ifndef TOLMER_PEPPER_C_PPB_VIDEO_DECODER_H_
#define TOLMER_PEPPER_C_PPB_VIDEO_DECODER_H_

#include <ppapi/c/pp_completion_callback.h>
#include <ppapi/c/pp_types.h>

#define PPB_VIDEODECODER_INTERFACE_1_1 "PPB_VideoDecoder;1.1"

typedef enum {
  PP_VIDEOPROFILE_H264BASELINE = 0,
  PP_VIDEOPROFILE_H264MAIN = 1,
  PP_VIDEOPROFILE_H264EXTENDED = 2,
  PP_VIDEOPROFILE_H264HIGH = 3
} PP_VideoProfile;

typedef enum {
  PP_HARDWAREACCELERATION_ONLY = 0,
  PP_HARDWAREACCELERATION_WITHFALLBACK = 1,
  PP_HARDWAREACCELERATION_NONE = 2
} PP_HardwareAcceleration;

/* A decoded picture: a GL texture in the decoder's Graphics3D context, valid until it is given
 * back with RecyclePicture. texture_target is GL_TEXTURE_2D (0x0DE1), GL_TEXTURE_RECTANGLE_ARB
 * (0x84F5) or GL_TEXTURE_EXTERNAL_OES (0x8D65). */
struct PP_VideoPicture {
  uint32_t decode_id;
  uint32_t texture_id;
  uint32_t texture_target;
  struct PP_Size texture_size;
  struct PP_Rect visible_rect;
};

/* Create: a new decoder (one reference owned by the caller), 0 on failure.
 * Initialize: against a Graphics3D context; completes with PP_OK or a negative error.
 * Decode: one access unit in start-code form; the bytes must stay valid until the completion,
 *   which runs with PP_OK once the decoder can take the next one (PP_ERROR_ABORTED if the
 *   decoder was reset or destroyed, another negative value on error).
 * GetPicture: completes with PP_OK after storing the next decoded picture in *picture, or with a
 *   negative error. *picture must stay valid until the completion.
 * RecyclePicture: gives a picture's texture back to the decoder. */
struct PPB_VideoDecoder_1_1 {
  PP_Resource (*Create)(PP_Instance instance);
  int32_t (*Initialize)(PP_Resource video_decoder, PP_Resource graphics3d_context,
                        PP_VideoProfile profile, PP_HardwareAcceleration acceleration,
                        uint32_t min_picture_count, struct PP_CompletionCallback callback);
  int32_t (*Decode)(PP_Resource video_decoder, uint32_t decode_id, uint32_t size,
                    const void* buffer, struct PP_CompletionCallback callback);
  int32_t (*GetPicture)(PP_Resource video_decoder, struct PP_VideoPicture* picture,
                        struct PP_CompletionCallback callback);
  void (*RecyclePicture)(PP_Resource video_decoder, const struct PP_VideoPicture* picture);
};

#endif /* TOLMER_PEPPER_C_PPB_VIDEO_DECODER_H_ */
