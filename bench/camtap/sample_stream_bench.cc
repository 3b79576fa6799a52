// How fast camtap writes the sample stream for a 1280x720, 60 fps H.264 screen:
// - CaptureOutput: the whole per-sample path (copy, header fields, payload, fsync), in records/s;
// - RecordWrites: the same record gathered and written without the sync;
// - PlainWrite: one write() of the same record bytes, the reference.
// The clip is encoded once with x264; the output file is rewound after each pass over the clip so
// it stays the clip's size. Set CAMTAP_BENCH_DIR to put the file on the disk to measure (default:
// the working directory; a tmpfs makes fsync free).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "camtap/capture.h"
#include "camtap/capture_setup.h"
#include "camtap/sample_stream.h"
#include "media/frame_source.h"
#include "media/h264_encoder.h"
#include "platform/avfoundation/AVCaptureSamples.h"

namespace {

constexpr int kFrames = 120;  // two seconds at 60 fps

struct Clip {
  avf::CFHolder format;
  std::vector<avf::CFHolder> samples;
  std::vector<std::vector<uint8_t>> data;     // length-prefixed, as the samples hold it
  std::vector<std::vector<uint8_t>> records;  // each sample's record as camtap writes it
  std::vector<bool> sync;
  size_t bytes = 0;
};

void put32(std::vector<uint8_t>* b, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b->push_back(static_cast<uint8_t>(v >> shift));
}

const Clip& clip() {
  static const Clip* made = [] {
    auto* c = new Clip;
    media::EncoderConfig config;  // 1280x720, 60 fps, key frame every 60
    std::string error;
    auto encoder = media::H264Encoder::Create(config, &error);
    auto source = media::MakePatternSource(config.width, config.height);
    if (!encoder || !source) std::abort();
    c->format = avf::MakeH264Format(encoder->sps(), encoder->pps());
    media::Frame frame;
    media::AccessUnit unit;
    for (int i = 0; i < kFrames; ++i) {
      if (!source->Next(&frame) || !encoder->Encode(frame, &unit)) std::abort();
      std::vector<uint8_t> data = avf::AnnexBToLengthPrefixed(unit.data.data(), unit.data.size());
      CMTime pts = CMTimeMake(i, 60);
      c->samples.push_back(
          avf::MakeVideoSample(c->format.format(), data, pts, CMTimeMake(1, 60), !unit.key));
      std::vector<uint8_t> record;
      for (uint32_t field : {static_cast<uint32_t>(20 + data.size()), 1280u, 720u,
                             static_cast<uint32_t>(i * 1000 / 60), unit.key ? 1u : 0u, 0u}) {
        put32(&record, field);
      }
      record.insert(record.end(), data.begin(), data.end());
      c->bytes += record.size();
      c->records.push_back(std::move(record));
      c->data.push_back(std::move(data));
      c->sync.push_back(unit.key);
    }
    return c;
  }();
  return *made;
}

std::string outputPath() {
  const char* dir = std::getenv("CAMTAP_BENCH_DIR");
  return std::string(dir && *dir ? dir : ".") + "/camtap-bench-" + std::to_string(getpid()) +
         ".bin";
}

void BM_CaptureOutput(benchmark::State& state) {
  const Clip& c = clip();
  const std::string path = outputPath();
  Capture capture;
  capture.fileHandle = openOutputFile(path);
  const int fd = capture.fileHandle->fileDescriptor();
  size_t i = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    if (i == c.samples.size()) {
      i = 0;
      lseek(fd, 0, SEEK_SET);
    }
    capture.captureOutputDidOutputSampleBuffer(nullptr, c.samples[i].sample(), nullptr);
    bytes += static_cast<int64_t>(c.records[i].size());
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(bytes);
  unlink(path.c_str());
}
BENCHMARK(BM_CaptureOutput)->Unit(benchmark::kMicrosecond)->MinTime(3.0)->UseRealTime();

// The header fields and the payload gathered and written in one call: what captureOutput does,
// minus copy and sync.
void BM_RecordWrites(benchmark::State& state) {
  const Clip& c = clip();
  const std::string path = outputPath();
  std::shared_ptr<NSFileHandle> file = openOutputFile(path);
  const int fd = file->fileDescriptor();
  camtap::SampleRecords records;
  std::string error;
  size_t i = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    if (i == c.data.size()) {
      i = 0;
      lseek(fd, 0, SEEK_SET);
    }
    const std::vector<uint8_t>& data = c.data[i];
    records.putUInt32BE(20 + static_cast<int64_t>(data.size()));
    records.putUInt32BE(1280);
    records.putUInt32BE(720);
    records.putUInt32BE(static_cast<int64_t>(i) * 1000 / 60);
    records.putUInt32BE(c.sync[i] ? 1 : 0);
    records.putUInt32BE(0);
    records.putPayload(data.data(), data.size());
    if (!records.write(fd, &error)) state.SkipWithError(error.c_str());
    bytes += static_cast<int64_t>(c.records[i].size());
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(bytes);
  unlink(path.c_str());
}
BENCHMARK(BM_RecordWrites)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The reference: the same bytes in one write per record, with or without the sync camtap does
// after every sample.
void BM_PlainWrite(benchmark::State& state, bool sync) {
  const Clip& c = clip();
  const std::string path = outputPath();
  std::shared_ptr<NSFileHandle> file = openOutputFile(path);
  const int fd = file->fileDescriptor();
  size_t i = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    if (i == c.records.size()) {
      i = 0;
      lseek(fd, 0, SEEK_SET);
    }
    ssize_t n = write(fd, c.records[i].data(), c.records[i].size());
    benchmark::DoNotOptimize(n);
    if (sync) fsync(fd);
    bytes += static_cast<int64_t>(c.records[i].size());
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(bytes);
  unlink(path.c_str());
}
BENCHMARK_CAPTURE(BM_PlainWrite, no_sync, false)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PlainWrite, with_sync, true)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(3.0)
    ->UseRealTime();

// Prints the usual table, then each measurement against its reference from the same run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        seconds_[run.run_name.function_name] = run.real_accumulated_time / run.iterations;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto ratio = [&](const char* what, const char* reference) {
      if (!seconds_.count(what) || !seconds_.count(reference)) return;
      std::printf("%-24s / %-24s = %8.2f\n", what, reference, seconds_[what] / seconds_[reference]);
    };
    if (seconds_.count("BM_CaptureOutput")) {
      std::printf("\nsample records per second (1280x720, 60 fps input, synced): %.0f\n",
                  1.0 / seconds_["BM_CaptureOutput"]);
    }
    ratio("BM_RecordWrites", "BM_PlainWrite/no_sync");
    ratio("BM_CaptureOutput", "BM_PlainWrite/with_sync");
    ratio("BM_CaptureOutput", "BM_RecordWrites");
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
