// What the PipeWire capture path costs per picture, against x264 alone on the same pictures:
// - X264Alone: the capture's encoder settings on I420 pictures of the numbered pattern, the
//   reference;
// - CapturePath: what the capture does with a picture the node delivered in that pixel format:
//   finding its planes in the buffer, converting to I420, encoding, making the sample buffer;
// - Convert: finding the planes and converting only.
// Times are the process's CPU time (x264 runs threads of its own) per picture. The table at the
// end gives each path's CPU per picture as a multiple of x264 alone at the same size.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "media/h264_encoder.h"
#include "media/pattern.h"
#include "platform/avfoundation/backends/pipewire/h264_samples.h"
#include "platform/avfoundation/backends/pipewire/raw_picture.h"

namespace {

using avf::pipewire::BufferBlock;
using avf::pipewire::PixelFormat;

constexpr int kPictures = 60;
constexpr int kFps = 30;

struct Clip {
  std::vector<media::Frame> i420;
  // Each picture as a node would hand it over in the format: one block, rows at `stride`.
  std::vector<std::vector<uint8_t>> packed;
  int stride = 0;
};

const Clip& GetClip(PixelFormat format, int w, int h) {
  static std::map<std::string, Clip> clips;
  const std::string key = std::string(avf::pipewire::PixelFormatName(format)) + std::to_string(w);
  auto found = clips.find(key);
  if (found != clips.end()) return found->second;
  Clip& clip = clips[key];
  // YV12 packs like I420 (chroma planes swapped): the same work.
  const AVPixelFormat av = avf::pipewire::LibswscaleFormat(format);
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(av);
  const bool planar = (desc->flags & AV_PIX_FMT_FLAG_PLANAR) != 0;
  // Packed formats: the bytes of a pixel; planar ones: luma rows of w bytes.
  clip.stride = planar ? w : w * av_get_padded_bits_per_pixel(desc) / 8;
  const int chromaStride = av == AV_PIX_FMT_YUV420P ? clip.stride / 2 : clip.stride;
  SwsContext* sws =
      sws_getContext(w, h, AV_PIX_FMT_YUV420P, w, h, av, SWS_POINT, nullptr, nullptr, nullptr);
  for (int i = 0; i < kPictures; ++i) {
    media::Frame frame;
    media::DrawTestPattern(i, w, h, &frame);
    std::vector<uint8_t> bytes(size_t(clip.stride) * h * 2);
    const uint8_t* src[3] = {frame.y.data(), frame.u.data(), frame.v.data()};
    const int srcStride[3] = {w, w / 2, w / 2};
    uint8_t* dst[3] = {bytes.data(), bytes.data() + size_t(clip.stride) * h,
                       bytes.data() + size_t(clip.stride) * h * 5 / 4};
    const int dstStride[3] = {clip.stride, chromaStride, chromaStride};
    sws_scale(sws, src, srcStride, 0, h, dst, dstStride);
    clip.packed.push_back(std::move(bytes));
    clip.i420.push_back(std::move(frame));
  }
  sws_freeContext(sws);
  return clip;
}

// The encoder as the capture path sets it up for a w x h camera.
std::unique_ptr<media::H264Encoder> CaptureEncoder(int w, int h, std::string* error) {
  media::EncoderConfig config;
  config.width = w;
  config.height = h;
  config.fps = kFps;
  config.keyint = kFps;
  config.bitrate_kbps = avf::pipewire::CaptureBitrateKbps(w, h, kFps);
  config.preset = avf::pipewire::kCaptureEncoderPreset;
  return media::H264Encoder::Create(config, error);
}

// x264 alone on the clip's pictures: back to back, or `paced` at the capture's 30 pictures a
// second, as a camera feeds it: its threads then go to sleep and wake for every picture and its
// caches go cold in between, which costs CPU that back-to-back encoding never shows. Waiting time
// is not CPU time, so it does not count.
void EncodeClip(benchmark::State& state, bool paced) {
  const int w = int(state.range(0)), h = int(state.range(1));
  const Clip& clip = GetClip(PixelFormat::I420, w, h);
  std::string error;
  auto encoder = CaptureEncoder(w, h, &error);
  if (!encoder) {
    state.SkipWithError(error.c_str());
    return;
  }
  media::Frame frame = clip.i420[0];
  media::AccessUnit unit;
  int64_t n = 0;
  auto next = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (paced) {
      next += std::chrono::microseconds(1000000 / kFps);
      std::this_thread::sleep_until(next);
    }
    const media::Frame& source = clip.i420[n % kPictures];
    frame.y = source.y;  // the capture path also copies each picture once
    frame.u = source.u;
    frame.v = source.v;
    frame.index = n++;
    if (!encoder->Encode(frame, &unit)) state.SkipWithError("encoder failed");
    benchmark::DoNotOptimize(unit.data.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_X264Alone(benchmark::State& state) { EncodeClip(state, false); }
void BM_X264Paced(benchmark::State& state) { EncodeClip(state, true); }

void CapturePath(benchmark::State& state, PixelFormat format, bool encode) {
  const int w = int(state.range(0)), h = int(state.range(1));
  const Clip& clip = GetClip(format, w, h);
  avf::pipewire::PictureConverter converter;
  avf::pipewire::H264SampleMaker maker;
  media::Frame frame;
  int64_t n = 0;
  for (auto _ : state) {
    const std::vector<uint8_t>& bytes = clip.packed[n % kPictures];
    BufferBlock block{bytes.data(), bytes.size(), 0, bytes.size(), clip.stride};
    avf::pipewire::PictureLayout layout;
    std::string error;
    if (!avf::pipewire::LocatePlanes(format, w, h, {block}, &layout, &error) ||
        !converter.convert(format, w, h, layout, w, h, &frame, &error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    if (encode) {
      avf::CFHolder sample = maker.encode(&frame, kFps, CMTimeMake(n, kFps), &error);
      if (!sample) state.SkipWithError(error.c_str());
    }
    benchmark::DoNotOptimize(frame.y.data());
    ++n;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CapturePath(benchmark::State& state, PixelFormat format) {
  CapturePath(state, format, true);
}
void BM_Convert(benchmark::State& state, PixelFormat format) { CapturePath(state, format, false); }

void Sizes(benchmark::internal::Benchmark* b) {
  b->Args({640, 480})
      ->Args({1280, 720})
      ->Args({1920, 1080})
      ->MeasureProcessCPUTime()
      ->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_X264Alone)->Apply(Sizes);
// A fixed count: at 30 a second every picture takes real time.
BENCHMARK(BM_X264Paced)->Apply(Sizes)->Iterations(90);
BENCHMARK_CAPTURE(BM_CapturePath, I420, PixelFormat::I420)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_CapturePath, NV12, PixelFormat::NV12)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_CapturePath, YUY2, PixelFormat::YUY2)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_CapturePath, BGRx, PixelFormat::BGRx)->Apply(Sizes);

// Prints, after the usual table, each path's CPU per picture against x264 alone at its size.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0 && !run.error_occurred) {
        cpu_[run.benchmark_name()] = run.cpu_accumulated_time / double(run.iterations);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-34s %14s %14s %8s\n", "CPU per picture", "path ms", "x264 alone ms", "ratio");
    for (const auto& [name, seconds] : cpu_) {
      if (name.rfind("BM_X264Alone", 0) == 0) continue;
      // "BM_CapturePath/BGRx/1280/720/process_time" -> the size part.
      const size_t size = name.find('/', name.find('/') + 1);
      const std::string reference = "BM_X264Alone" + name.substr(size);
      auto ref = cpu_.find(reference);
      if (ref == cpu_.end()) continue;
      std::printf("%-34s %14.3f %14.3f %8.2f\n", name.c_str(), seconds * 1e3, ref->second * 1e3,
                  seconds / ref->second);
    }
  }

 private:
  std::map<std::string, double> cpu_;
};

}  // namespace

int main(int argc, char** argv) {
  // The conversion alone, for every format the backend takes.
  for (PixelFormat format : avf::pipewire::AllPixelFormats()) {
    benchmark::RegisterBenchmark(
        (std::string("BM_Convert/") + avf::pipewire::PixelFormatName(format)).c_str(),
        [format](benchmark::State& state) { BM_Convert(state, format); })
        ->Apply(Sizes);
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
