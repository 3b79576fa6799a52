// Cost of the pieces a simulator runs per frame: drawing, encoding, reading the number back, and
// splitting access units, at 720p and 1080p.
#include <benchmark/benchmark.h>

#include "media/annexb.h"
#include "media/h264_encoder.h"
#include "media/pattern.h"

namespace {

// The one Frame is reused for the whole run while the index goes up by one per pass, so each
// iteration draws a different picture number into the same object.
void BM_DrawTestPattern(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  media::Frame f;
  int64_t i = 0;
  for (auto _ : state) media::DrawTestPattern(i++, w, h, &f);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DrawTestPattern)->Args({1280, 720})->Args({1920, 1080});

void BM_ReadFrameNumberFromLuma(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  media::Frame f;
  // The picture is drawn once, before the timed loop, so that just reading the number back is
  // measured.
  media::DrawTestPattern(777, w, h, &f);
  for (auto _ : state) {
    benchmark::DoNotOptimize(media::ReadFrameNumberFromLuma(f.y.data(), w, h, w));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadFrameNumberFromLuma)->Args({1280, 720})->Args({1920, 1080});

void BM_EncodeLowLatency(benchmark::State& state) {
  media::EncoderConfig config;
  config.width = static_cast<int>(state.range(0));
  config.height = static_cast<int>(state.range(1));
  std::string error;
  auto encoder = media::H264Encoder::Create(config, &error);
  if (!encoder) {
    state.SkipWithError(error.c_str());
    return;
  }
  // Frames drawn ahead, so only the encoder is measured.
  std::vector<media::Frame> frames(60);
  for (size_t i = 0; i < frames.size(); ++i) {
    media::DrawTestPattern(static_cast<int64_t>(i), config.width, config.height, &frames[i]);
  }
  media::AccessUnit au;
  int64_t i = 0, bytes = 0;
  for (auto _ : state) {
    // The 60 frames are reused in turn under a fresh index, so the encoder sees indexes that keep
    // rising: pass 60 takes frames[0] again but gives it index 60.
    media::Frame& f = frames[i % frames.size()];
    f.index = i++;
    if (!encoder->Encode(f, &au)) state.SkipWithError("encode failed");
    // Counts encoded output, so the reported byte rate is that of the stream and not of the raw
    // frames.
    bytes += static_cast<int64_t>(au.data.size());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(bytes);
}
// x264 works on its own threads: wall time is what a caller waits for.
BENCHMARK(BM_EncodeLowLatency)
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One access unit, encoded from picture 0 with the default config, is split over and over; the
// encoding stays outside the timed loop.
void BM_SplitAnnexB(benchmark::State& state) {
  media::EncoderConfig config;
  auto encoder = media::H264Encoder::Create(config, nullptr);
  media::Frame f;
  media::DrawTestPattern(0, config.width, config.height, &f);
  media::AccessUnit au;
  if (!encoder || !encoder->Encode(f, &au)) {
    state.SkipWithError("encode failed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(media::SplitAnnexB(au.data.data(), au.data.size()));
  // Every pass splits the same access unit, so the total is its size times the iterations.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(au.data.size()));
}
BENCHMARK(BM_SplitAnnexB);

}  // namespace

BENCHMARK_MAIN();
