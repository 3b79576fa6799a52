// Helper of the browser end-to-end tests:
//   browser-e2e-tool png-frame FILE.png   prints "<width>x<height> frame <n>" (n = -1: no pattern)
//   browser-e2e-tool encode OUT.h264 WIDTH HEIGHT FRAMES KEYINT
//                                         writes the test pattern as a raw H.264 file
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "media/frame_source.h"
#include "media/h264_encoder.h"
#include "media/pattern.h"

namespace {

struct PngImage {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

// Uses libpng's simplified read API, so palette, gray and RGB files also come out as four bytes
// per pixel. On false the reason has gone to stderr and the image may be partly filled, so callers
// must not use it.
bool ReadPng(const char* path, PngImage* image) {
  png_image png;
  std::memset(&png, 0, sizeof(png));
  // libpng refuses a struct whose version is not set, so this has to come before the begin call.
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&png, path)) {
    std::fprintf(stderr, "%s: %s\n", path, png.message);
    return false;
  }
  // Set between begin and finish: PNG_IMAGE_SIZE depends on the format. A 640x480 picture then
  // needs 640 * 4 * 480 = 1228800 bytes.
  png.format = PNG_FORMAT_RGBA;
  image->width = static_cast<int>(png.width);
  image->height = static_cast<int>(png.height);
  image->rgba.resize(PNG_IMAGE_SIZE(png));
  // A row stride of 0 means tightly packed rows, which matches the width * 4 that PngFrame passes
  // on.
  if (!png_image_finish_read(&png, nullptr, image->rgba.data(), 0, nullptr)) {
    std::fprintf(stderr, "%s: %s\n", path, png.message);
    png_image_free(&png);
    return false;
  }
  return true;
}

// A readable picture without the pattern still returns 0 and prints -1; only an unreadable file
// returns 1.
int PngFrame(const char* path) {
  PngImage image;
  if (!ReadPng(path, &image)) return 1;
  int64_t n =
      media::ReadFrameNumberFromRGBA(image.rgba.data(), image.width, image.height, image.width * 4);
  std::printf("%dx%d frame %lld\n", image.width, image.height, static_cast<long long>(n));
  return 0;
}

int Encode(const char* out, int width, int height, int frames, int keyint) {
  std::string error;
  media::EncoderConfig config;
  config.width = width;
  config.height = height;
  config.fps = 30;
  config.keyint = keyint;
  // Created before the output is opened, so a refused configuration leaves an existing file
  // untouched; "wb" would truncate it.
  auto encoder = media::H264Encoder::Create(config, &error);
  if (!encoder) {
    std::fprintf(stderr, "encoder: %s\n", error.c_str());
    return 1;
  }
  auto source = media::MakePatternSource(width, height);
  // Closes the file on every return below; unique_ptr does not call its deleter for a null
  // pointer.
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(out, "wb"), &std::fclose);
  if (!file) {
    std::perror(out);
    return 1;
  }
  media::Frame frame;
  media::AccessUnit au;
  // Access units are appended back to back. A failure at frame n leaves the n earlier units in the
  // file.
  for (int i = 0; i < frames; ++i) {
    if (!source->Next(&frame) || !encoder->Encode(frame, &au)) {
      std::fprintf(stderr, "cannot encode frame %d\n", i);
      return 1;
    }
    std::fwrite(au.data.data(), 1, au.data.size(), file.get());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "png-frame") == 0) return PngFrame(argv[2]);
  if (argc == 7 && std::strcmp(argv[1], "encode") == 0) {
    return Encode(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]),
                  std::atoi(argv[6]));
  }
  std::fprintf(stderr,
               "usage: browser-e2e-tool png-frame FILE.png\n"
               "       browser-e2e-tool encode OUT.h264 WIDTH HEIGHT FRAMES KEYINT\n");
  return 2;
}
