// Throughput of the packet reader: stream bytes from socket completions to frame dictionaries
// handed to the decoder, through the plug-in and a scripted host. The reference is memcpy of the
// same bytes, measured in the same run; the program ends by printing reader/memcpy ratios.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "testing/pepper/scripted_host.h"

namespace {

constexpr int kPacketsPerRound = 64;
constexpr size_t kSocketChunk = 64 * 1024;  // what one socket read typically hands over

std::string Stream(size_t payload_size) {
  std::string stream;
  const uint32_t length = static_cast<uint32_t>(payload_size + 8);
  for (int i = 0; i < kPacketsPerRound; ++i) {
    for (int shift = 0; shift < 32; shift += 8)
      stream.push_back(static_cast<char>(length >> shift));
    stream += "HDR12345";
    stream += std::string(payload_size, static_cast<char>('a' + i % 26));
  }
  return stream;
}

void BM_PacketReader(benchmark::State& state) {
  const std::string stream = Stream(static_cast<size_t>(state.range(0)));
  std::vector<std::string> chunks;
  for (size_t at = 0; at < stream.size(); at += kSocketChunk) {
    chunks.push_back(stream.substr(at, kSocketChunk));
  }
  scripted::Host host;
  if (host.Load() != PP_OK) {
    state.SkipWithError("plug-in did not load");
    return;
  }
  const PP_Instance instance = host.CreateInstance();
  host.ChangeView(instance, 64, 64);
  host.SendMessage(instance, host.String("software"));
  host.SendMessage(instance, host.Dictionary({{"type", host.String("connectH264")}}));
  host.RunUntilIdle();
  scripted::Socket* socket = host.last_socket();
  host.decoder()->record_decodes = false;
  host.QueueSocketBytes(socket, "OKAY");
  host.QueueSocketBytes(socket, "OKAY");
  host.RunUntilIdle();
  for (auto _ : state) {
    for (const std::string& chunk : chunks) host.QueueSocketBytes(socket, chunk);
    host.RunUntilIdle();
  }
  if (host.decoder()->decode_count !=
      static_cast<uint64_t>(state.iterations()) * kPacketsPerRound) {
    state.SkipWithError("packets went missing");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
  host.DestroyInstance(instance);
}

void BM_Memcpy(benchmark::State& state) {
  const std::string stream = Stream(static_cast<size_t>(state.range(0)));
  std::vector<char> destination(stream.size());
  for (auto _ : state) {
    std::memcpy(destination.data(), stream.data(), stream.size());
    benchmark::DoNotOptimize(destination.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}

BENCHMARK(BM_PacketReader)->Arg(1024)->Arg(16 * 1024)->Arg(256 * 1024);
BENCHMARK(BM_Memcpy)->Arg(1024)->Arg(16 * 1024)->Arg(256 * 1024);

// Keeps each run's rate so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
    }
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The plug-in's log lines would only measure the terminal.
  std::FILE* quiet = std::freopen("/dev/null", "w", stderr);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  (void)quiet;
  for (const char* size : {"1024", "16384", "262144"}) {
    const auto reader = reporter.rates.find(std::string("BM_PacketReader/") + size);
    const auto copy = reporter.rates.find(std::string("BM_Memcpy/") + size);
    if (reader == reporter.rates.end() || copy == reporter.rates.end() || copy->second <= 0) {
      continue;
    }
    std::printf("payload %7s bytes: packet reader %8.1f MB/s, memcpy %8.1f MB/s, ratio %.4f\n",
                size, reader->second / 1e6, copy->second / 1e6, reader->second / copy->second);
  }
  benchmark::Shutdown();
  return 0;
}
