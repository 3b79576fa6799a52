// pattern-frames: reads the test pattern's frame numbers out of raw video files, as a PipeWire or
// V4L2 reader wrote them.
//   pattern-frames --format i420|argb|bgra --size WxH [--stride-align N] FILE...
// Each file holds whole pictures back to back; prints one JSON line per picture:
//   {"file": F, "picture": i, "frame": n}  (n = -1: no pattern in that picture)
// and a last line {"pictures": N, "unreadable": U, "leftover_bytes": L} over all files.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "media/pattern.h"

namespace {

const char* kUsage =
    "usage: pattern-frames --format i420|argb|bgra --size WxH [--stride-align N] FILE...\n";

struct Geometry {
  bool planar = true;
  size_t lumaStride = 0;
  size_t pictureSize = 0;
};

size_t Align(size_t n, size_t a) { return (n + a - 1) / a * a; }

}  // namespace

int main(int argc, char** argv) {
  std::string format;
  int width = 0, height = 0;
  size_t align = 1;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--format" && v != nullptr) {
      format = v;
      ++i;
    } else if (arg == "--size" && v != nullptr) {
      if (std::sscanf(v, "%dx%d", &width, &height) != 2) width = height = 0;
      ++i;
    } else if (arg == "--stride-align" && v != nullptr) {
      align = static_cast<size_t>(std::strtoul(v, nullptr, 10));
      ++i;
    } else if (!arg.empty() && arg[0] != '-') {
      files.push_back(arg);
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (width < 64 || height < 64 || width > 16384 || height > 16384 || align == 0 || align > 4096 ||
      files.empty() || (format != "i420" && format != "argb" && format != "bgra")) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  Geometry g;
  size_t w = static_cast<size_t>(width), h = static_cast<size_t>(height);
  if (format == "i420") {
    g.lumaStride = Align(w, align);
    size_t chromaStride = Align((w + 1) / 2, align);
    g.pictureSize = g.lumaStride * h + 2 * chromaStride * ((h + 1) / 2);
  } else {
    g.planar = false;
    g.lumaStride = Align(w * 4, align);
    g.pictureSize = g.lumaStride * h;
  }
  int64_t pictures = 0, unreadable = 0, leftover = 0;
  for (const std::string& path : files) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "pattern-frames: cannot open %s\n", path.c_str());
      return 1;
    }
    // One read of the whole file: a reader's files run to hundreds of pictures a second.
    in.seekg(0, std::ios::end);
    const std::streamoff length = in.tellg();
    in.seekg(0, std::ios::beg);
    std::vector<uint8_t> data(length > 0 ? static_cast<size_t>(length) : 0);
    if (!data.empty() && !in.read(reinterpret_cast<char*>(data.data()), length)) {
      std::fprintf(stderr, "pattern-frames: cannot read %s\n", path.c_str());
      return 1;
    }
    size_t count = data.size() / g.pictureSize;
    leftover += static_cast<int64_t>(data.size() % g.pictureSize);
    for (size_t i = 0; i < count; ++i) {
      const uint8_t* picture = data.data() + i * g.pictureSize;
      int64_t number = g.planar ? media::ReadFrameNumberFromLuma(picture, width, height,
                                                                 static_cast<int>(g.lumaStride))
                                : media::ReadFrameNumberFromRGBA(picture, width, height,
                                                                 static_cast<int>(g.lumaStride));
      if (number < 0) ++unreadable;
      ++pictures;
      nlohmann::json line = {{"file", path}, {"picture", i}, {"frame", number}};
      std::puts(line.dump().c_str());
    }
  }
  nlohmann::json total = {
      {"pictures", pictures}, {"unreadable", unreadable}, {"leftover_bytes", leftover}};
  std::puts(total.dump().c_str());
  return 0;
}
