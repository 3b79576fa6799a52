// Baseline JPEG encoding with libjpeg-turbo into memory.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include "platform/avfoundation/photo_encoder.h"

namespace avf {

namespace {

struct ErrorManager {
  jpeg_error_mgr base;
  jmp_buf escape;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg's default would end the process; we jump back out of the library instead.
void OnError(j_common_ptr info) {
  auto* manager = reinterpret_cast<ErrorManager*>(info->err);
  (*info->err->format_message)(info, manager->message);
  std::longjmp(manager->escape, 1);
}

// Only plain C objects live in this frame, so leaving it through longjmp skips no destructor.
bool Compress(const uint8_t* rgb, int width, int height, int stride, int quality,
              unsigned char** buffer, unsigned long* size, char* message) {
  jpeg_compress_struct info;
  ErrorManager errors;
  info.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = OnError;
  errors.message[0] = '\0';
  if (setjmp(errors.escape)) {
    jpeg_destroy_compress(&info);
    std::snprintf(message, JMSG_LENGTH_MAX, "%s", errors.message);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, buffer, size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rgb + static_cast<size_t>(info.next_scanline) * stride);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

}  // namespace

bool EncodeJPEG(const uint8_t* rgb, int width, int height, int stride, int quality,
                std::vector<uint8_t>* jpeg, std::string* error) {
  if (rgb == nullptr || width <= 0 || height <= 0 || width > 65500 || height > 65500 ||
      stride < width * 3 || quality < 1 || quality > 100) {
    *error = "no picture to encode";
    return false;
  }
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  char message[JMSG_LENGTH_MAX] = {};
  const bool ok = Compress(rgb, width, height, stride, quality, &buffer, &size, message);
  if (ok) jpeg->assign(buffer, buffer + size);
  std::free(buffer);
  if (!ok) *error = std::string("JPEG encoding failed: ") + message;
  return ok;
}

}  // namespace avf
