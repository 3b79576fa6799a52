// What pipewire_camera's picture pipeline costs per picture against swscale alone doing the same
// scale and conversion on the same pictures (and against memcpy where the picture is only
// copied), measured in one run in CPU time.
//
// usage: pipewire_camera_picture_writer_bench [--pictures N]
#include <time.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hosts/pipewire_camera/picture_writer.h"
#include "testing/coremedia/pattern_picture.h"

using namespace pipewire_camera;

namespace {

// The process clock adds up the CPU time of all threads and leaves out time spent waiting, so work
// moved to helper threads still counts. Only differences between two calls are used.
double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

// Pictures of the pattern as the decoder hands them over (I420), or the inactive picture's ARGB.
std::vector<CVPixelBufferRef> MakePictures(OSType format, int width, int height, int count) {
  // The caller takes over one reference to each picture; main releases them at the end of the
  // case.
  std::vector<CVPixelBufferRef> pictures;
  for (int i = 0; i < count; ++i) {
    CVPixelBufferRef picture = MakePatternPicture(i, width, height, format);
    if (picture == nullptr) {
      std::fprintf(stderr, "cannot make a %dx%d picture\n", width, height);
      std::exit(1);
    }
    pictures.push_back(picture);
  }
  return pictures;
}

// Names the target format the way swscale knows it. YUY2 and YUYV422 are the same byte order, and
// I420 goes through the default, as would a format not listed here.
AVPixelFormat AvFormat(spa_video_format format) {
  switch (format) {
    case SPA_VIDEO_FORMAT_NV12:
      return AV_PIX_FMT_NV12;
    case SPA_VIDEO_FORMAT_YUY2:
      return AV_PIX_FMT_YUYV422;
    case SPA_VIDEO_FORMAT_BGRA:
      return AV_PIX_FMT_BGRA;
    default:
      return AV_PIX_FMT_YUV420P;
  }
}

// The node hands out its 8 buffers in turn, each larger than a core's cache at 720p and up: the
// measurement writes into as many.
constexpr int kBuffers = 8;

std::vector<std::vector<uint8_t>> Buffers(const VideoLayout& target) {
  // Each buffer is the frame plus kSlack bytes. WriterSeconds passes the whole length, slack
  // included, as the room the writer has. The reference gets the same buffers, so both sides touch
  // equal memory.
  return std::vector<std::vector<uint8_t>>(
      kBuffers, std::vector<uint8_t>(target.size + PictureWriter::kSlack, 0));
}

// The reference: one swscale context doing the same scale and conversion into a plain buffer of
// the placed picture's size; or memcpy of the planes when the picture is only copied.
double ReferenceSeconds(const std::vector<CVPixelBufferRef>& pictures, AVPixelFormat from,
                        const VideoLayout& target, const Placement& placement, bool copy,
                        int rounds) {
  // Buffers and the swscale context are made before the clock starts, so their cost is not part of
  // the reference.
  std::vector<std::vector<uint8_t>> buffers = Buffers(target);
  size_t next = 0;
  SwsContext* sws = nullptr;
  if (!copy) {
    // The context is fixed to the first picture's size, which works because MakePictures gives all
    // pictures of a case one size. For a copy the context stays null, and sws_freeContext accepts
    // that.
    CVPixelBufferRef first = pictures.front();
    sws = sws_getContext(static_cast<int>(CVPixelBufferGetWidth(first)),
                         static_cast<int>(CVPixelBufferGetHeight(first)), from,
                         static_cast<int>(placement.width), static_cast<int>(placement.height),
                         AvFormat(target.format), SWS_BILINEAR, nullptr, nullptr, nullptr);
  }
  double start = CpuSeconds();
  for (int r = 0; r < rounds; ++r) {
    for (CVPixelBufferRef picture : pictures) {
      // The counter runs on across rounds instead of restarting. With 30 pictures, the first
      // picture of round two goes to buffer 30 % 8 = 6.
      std::vector<uint8_t>& out = buffers[next++ % buffers.size()];
      // Base addresses may be read only while the picture is locked, so the lock comes before the
      // plane lookup and is held until the copy or scale is done.
      CVPixelBufferLockBaseAddress(picture, kCVPixelBufferLock_ReadOnly);
      bool planar = CVPixelBufferIsPlanar(picture);
      // A packed picture such as ARGB has no plane list: it counts as one plane and is read
      // through the whole-buffer calls. The unused entries of the arrays stay null and zero.
      size_t planes = planar ? CVPixelBufferGetPlaneCount(picture) : 1;
      const uint8_t* in[4] = {};
      int inStride[4] = {};
      for (size_t p = 0; p < planes; ++p) {
        in[p] = static_cast<const uint8_t*>(planar ? CVPixelBufferGetBaseAddressOfPlane(picture, p)
                                                   : CVPixelBufferGetBaseAddress(picture));
        inStride[p] = static_cast<int>(planar ? CVPixelBufferGetBytesPerRowOfPlane(picture, p)
                                              : CVPixelBufferGetBytesPerRow(picture));
      }
      if (copy) {
        for (uint32_t p = 0; p < target.planes; ++p) {
          std::memcpy(out.data() + target.offset[p], in[p],
                      static_cast<size_t>(target.stride[p]) * target.rows[p]);
        }
      } else {
        // The scaled picture goes to the start of each plane, not to its place inside the frame,
        // and no bars are drawn. The target's strides still apply, so a pillar-boxed picture fills
        // just the left part of each row.
        uint8_t* dst[4] = {out.data(), out.data() + target.offset[1], out.data() + target.offset[2],
                           nullptr};
        int dstStride[4] = {static_cast<int>(target.stride[0]), static_cast<int>(target.stride[1]),
                            static_cast<int>(target.stride[2]), 0};
        sws_scale(sws, in, inStride, 0, static_cast<int>(CVPixelBufferGetHeight(picture)), dst,
                  dstStride);
      }
      CVPixelBufferUnlockBaseAddress(picture, kCVPixelBufferLock_ReadOnly);
    }
  }
  // The clock is read before the context is freed, which keeps the clean-up out of the result.
  double seconds = CpuSeconds() - start;
  sws_freeContext(sws);
  return seconds;
}

// Times PictureWriter over the same pictures, rounds and buffer rotation as the reference. One
// writer serves all rounds of a call, so anything it keeps between pictures is reused as it would
// be in a running stream.
double WriterSeconds(const std::vector<CVPixelBufferRef>& pictures, const VideoLayout& target,
                     int rounds) {
  std::vector<std::vector<uint8_t>> buffers = Buffers(target);
  size_t next = 0;
  PictureWriter writer;
  double start = CpuSeconds();
  for (int r = 0; r < rounds; ++r) {
    for (CVPixelBufferRef picture : pictures) {
      std::vector<uint8_t>& out = buffers[next++ % buffers.size()];
      if (!writer.Write(picture, target, out.data(), out.size())) {
        std::fprintf(stderr, "the writer failed\n");
        std::exit(1);
      }
    }
  }
  return CpuSeconds() - start;
}

// One row of the table: width and height are the source picture's, frameW and frameH those of the
// frame the reader asked for. Main works out from these whether the case is a plain copy.
struct Case {
  const char* what;
  OSType source;
  int width, height;
  spa_video_format format;
  uint32_t frameW, frameH;
};

}  // namespace

int main(int argc, char** argv) {
  int pictures = 30, rounds = 10;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // An option given last without its value fails this test and ends in the usage message, like
    // an unknown option.
    if (arg == "--pictures" && i + 1 < argc) {
      pictures = std::atoi(argv[++i]);
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--pictures N] [--rounds N]\n", argv[0]);
      return 2;
    }
  }
  // atoi gives 0 for text that is not a number, so such a value is refused here along with zero
  // and negative counts. This also guarantees that pictures.front() exists and that the division
  // by n is valid.
  if (pictures < 1 || rounds < 1) return 2;
  const Case cases[] = {
      {"phone's own size (copy)", kCVPixelFormatType_420YpCbCr8Planar, 1280, 720,
       SPA_VIDEO_FORMAT_I420, 1280, 720},
      {"phone's own size (copy)", kCVPixelFormatType_420YpCbCr8Planar, 1920, 1080,
       SPA_VIDEO_FORMAT_I420, 1920, 1080},
      {"scaled down", kCVPixelFormatType_420YpCbCr8Planar, 1280, 720, SPA_VIDEO_FORMAT_I420, 640,
       360},
      {"scaled down", kCVPixelFormatType_420YpCbCr8Planar, 1920, 1080, SPA_VIDEO_FORMAT_I420, 1280,
       720},
      {"scaled and converted", kCVPixelFormatType_420YpCbCr8Planar, 1920, 1080,
       SPA_VIDEO_FORMAT_NV12, 1280, 720},
      {"scaled and converted", kCVPixelFormatType_420YpCbCr8Planar, 1920, 1080,
       SPA_VIDEO_FORMAT_YUY2, 1280, 720},
      {"converted", kCVPixelFormatType_420YpCbCr8Planar, 1280, 720, SPA_VIDEO_FORMAT_YUY2, 1280,
       720},
      {"portrait, pillar-boxed", kCVPixelFormatType_420YpCbCr8Planar, 1080, 2340,
       SPA_VIDEO_FORMAT_I420, 1280, 720},
      {"inactive picture", kCVPixelFormatType_32ARGB, 1280, 720, SPA_VIDEO_FORMAT_I420, 1280, 720},
  };
  std::printf("%-24s %-10s %-16s %12s %12s %7s\n", "case", "phone", "reader", "writer us",
              "reference us", "ratio");
  for (const Case& c : cases) {
    std::vector<CVPixelBufferRef> input = MakePictures(c.source, c.width, c.height, pictures);
    VideoLayout target;
    std::string error;
    if (!LayoutForVideoFormat(c.format, c.frameW, c.frameH, &target, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    // Only the reference needs the placement; the writer is given just the target layout.
    Placement placement = FitInside(c.width, c.height, c.frameW, c.frameH);
    // A copy needs the same pixel format and the same size on both sides. 1280x720 I420 into
    // 1280x720 I420 qualifies; the same picture into YUY2 does not and goes through swscale.
    bool copy = c.source == kCVPixelFormatType_420YpCbCr8Planar &&
                c.format == SPA_VIDEO_FORMAT_I420 && c.width == static_cast<int>(c.frameW) &&
                c.height == static_cast<int>(c.frameH);
    AVPixelFormat from =
        c.source == kCVPixelFormatType_32ARGB ? AV_PIX_FMT_ARGB : AV_PIX_FMT_YUV420P;
    // Both once before measuring: contexts made, pages touched.
    WriterSeconds(input, target, 1);
    ReferenceSeconds(input, from, target, placement, copy, 1);
    double writer = WriterSeconds(input, target, rounds);
    double reference = ReferenceSeconds(input, from, target, placement, copy, rounds);
    // Pictures handled per measurement, 300 with the defaults. A total of 0.45 s then prints as
    // 0.45 / 300 * 1e6 = 1500 us per picture.
    double n = static_cast<double>(pictures) * rounds;
    char phone[32], reader[32];
    std::snprintf(phone, sizeof(phone), "%dx%d", c.width, c.height);
    std::snprintf(reader, sizeof(reader), "%s %ux%u", VideoFormatName(c.format), c.frameW,
                  c.frameH);
    // A ratio above 1 means the writer took more CPU time than the reference. If the reference
    // measured zero, the ratio prints as 0 instead of dividing by it.
    std::printf("%-24s %-10s %-16s %12.1f %12.1f %7.2f  (%s)\n", c.what, phone, reader,
                writer / n * 1e6, reference / n * 1e6, reference > 0 ? writer / reference : 0,
                copy ? "memcpy" : "swscale alone");
    for (CVPixelBufferRef picture : input) CVPixelBufferRelease(picture);
  }
  return 0;
}
