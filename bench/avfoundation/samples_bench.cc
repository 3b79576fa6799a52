// What the simulated screen adds per picture on top of x264: converting an access unit to
// length-prefixed form and wrapping it in a sample buffer, against a plain copy of the same bytes
// and against encoding the picture itself.
#include <benchmark/benchmark.h>

#include <cstring>

#include "media/h264_encoder.h"
#include "media/pattern.h"
#include "platform/avfoundation/AVCaptureSamples.h"

namespace {

struct Picture {
  media::Frame frame;
  std::unique_ptr<media::H264Encoder> encoder;
  media::AccessUnit unit;
  avf::CFHolder format;
};

// One 1280x720 picture of the pattern, encoded (a key picture, the largest kind).
Picture& TestPicture() {
  static Picture* picture = [] {
    auto* p = new Picture;
    media::EncoderConfig config;
    config.width = 1280;
    config.height = 720;
    config.fps = 60;
    std::string error;
    p->encoder = media::H264Encoder::Create(config, &error);
    media::DrawTestPattern(0, 1280, 720, &p->frame);
    p->encoder->Encode(p->frame, &p->unit);
    p->format = avf::MakeH264Format(p->encoder->sps(), p->encoder->pps());
    return p;
  }();
  return *picture;
}

void BM_PlainCopy(benchmark::State& state) {
  const auto& data = TestPicture().unit.data;
  std::vector<uint8_t> copy(data.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), data.data(), data.size());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_PlainCopy);

void BM_ToLengthPrefixedSample(benchmark::State& state) {
  Picture& p = TestPicture();
  for (auto _ : state) {
    std::vector<uint8_t> prefixed =
        avf::AnnexBToLengthPrefixed(p.unit.data.data(), p.unit.data.size());
    avf::CFHolder sample = avf::MakeVideoSample(p.format.format(), prefixed, CMTimeMake(1, 60),
                                                CMTimeMake(1, 60), true);
    benchmark::DoNotOptimize(sample.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.unit.data.size()));
}
BENCHMARK(BM_ToLengthPrefixedSample);

void BM_DrawAndEncode(benchmark::State& state) {
  Picture& p = TestPicture();
  int64_t index = 1;
  for (auto _ : state) {
    media::DrawTestPattern(index, 1280, 720, &p.frame);
    p.frame.index = index++;
    p.encoder->Encode(p.frame, &p.unit);
    benchmark::DoNotOptimize(p.unit.data.data());
  }
}
BENCHMARK(BM_DrawAndEncode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
