/*
 * Writes a picture as an 8-bit RGBA PNG. WritePng checks the dimensions, opens the file and builds
 * row pointers into the pixels; WriteRows drives libpng. Errors inside libpng jump back to
 * WriteRows, with their text carried out in PngState.
 */
#include "hosts/browser/png_writer.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace browser {

namespace {

struct PngState {
  std::string message;
};

// libpng requires that an error handler not return, so the text is saved first and control then
// jumps to the setjmp in WriteRows.
void OnPngError(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngState*>(png_get_error_ptr(png));
  state->message = message;
  png_longjmp(png, 1);
}

void OnPngWarning(png_structp, png_const_charp) {}

// Kept apart from WritePng so that nothing with a destructor lives across the setjmp.
bool WriteRows(FILE* file, int width, int height, bool bgra, png_bytep* rows, PngState* state) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, state, OnPngError, OnPngWarning);
  if (!png) {
    state->message = "png_create_write_struct failed";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    state->message = "png_create_info_struct failed";
    return false;
  }
  // Reached a second time, with a nonzero value, when a later libpng call fails; both structs
  // exist by then and are freed here.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file);
  // Snapshots are written while frames flow; speed matters more than size here.
  png_set_compression_level(png, 1);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Swaps red and blue as rows are written, so the file is RGBA for either input order.
  if (bgra) png_set_bgr(png);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

bool WritePng(const std::string& path, const Picture& picture, std::string* error) {
  size_t row = static_cast<size_t>(picture.width) * 4;
  // The exact size match keeps each row pointer made below inside the pixel buffer.
  if (picture.width <= 0 || picture.height <= 0 || picture.pixels.size() != row * picture.height) {
    *error = "picture has no pixels";
    return false;
  }
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  std::vector<png_bytep> rows(picture.height);
  for (int y = 0; y < picture.height; ++y) {
    rows[y] = const_cast<png_bytep>(picture.pixels.data() + row * y);
  }
  PngState state;
  bool ok = WriteRows(file, picture.width, picture.height, picture.order == PixelOrder::kBgra,
                      rows.data(), &state);
  // Closing flushes buffered data, so a full disk may show only here. An earlier libpng message is
  // kept.
  if (std::fclose(file) != 0 && ok) {
    ok = false;
    state.message = std::strerror(errno);
  }
  if (!ok) {
    *error = path + ": " + state.message;
    std::remove(path.c_str());
  }
  return ok;
}

}  // namespace browser
