// The camera path against FFmpeg alone, in one run: for 1280x720 and 1920x1080, the frame rate of
// decoding the stream with FFmpeg's H.264 decoder (the reference) and of the whole path (phonesim
// camera -> socket -> plug-in reader -> decompression session -> sample buffer -> client dequeue),
// their ratio, drops, and the latency from packet to enqueue at 60 pictures per second. Rates are
// given per second of elapsed time and per second of CPU time (the decoding thread for the
// reference; the whole client process, plug-in included, for the path): on a loaded machine the
// elapsed-time rates mostly measure the scheduler, the CPU-time rates what the work costs.
//
// usage: bench_dalcam [--phonesim PATH] [--plugin PATH] [--frames N]; the camera server and the
// plug-in default to those of the build the benchmark belongs to.
extern "C" {
#include <libavcodec/avcodec.h>
}

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "hosts/dal_client/plugin_host.h"
#include "hosts/dal_client/receiver.h"
#include "media/annexb.h"

using namespace dal_client;

namespace {

double CpuSeconds(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Rate {
  double wall = 0;  // pictures per second of elapsed time
  double cpu = 0;   // pictures per second of CPU time spent (robust on a loaded machine)
};

// Decodes the start-code stream with FFmpeg the way the decompression session does (one thread,
// low delay).
Rate DecodeOnly(const std::string& path, int* pictures) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  std::vector<media::NalUnit> nals = media::SplitAnnexB(bytes.data(), bytes.size());
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* context = avcodec_alloc_context3(codec);
  context->flags |= AV_CODEC_FLAG_LOW_DELAY;
  context->thread_count = 1;
  avcodec_open2(context, codec, nullptr);
  // One packet per picture: the parameter sets go with the first slice.
  std::vector<std::vector<uint8_t>> packets;
  std::vector<uint8_t> pending;
  for (const media::NalUnit& nal : nals) {
    static const uint8_t kStart[4] = {0, 0, 0, 1};
    pending.insert(pending.end(), kStart, kStart + 4);
    pending.insert(pending.end(), nal.data, nal.data + nal.size);
    if (nal.type() == 1 || nal.type() == 5) {
      pending.resize(pending.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
      packets.push_back(std::move(pending));
      pending.clear();
    }
  }
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  int decoded = 0;
  double start = Now();
  double cpuStart = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  for (auto& p : packets) {
    packet->data = p.data();
    packet->size = static_cast<int>(p.size() - AV_INPUT_BUFFER_PADDING_SIZE);
    if (avcodec_send_packet(context, packet) < 0) continue;
    while (avcodec_receive_frame(context, frame) >= 0) ++decoded;
  }
  Rate rate;
  rate.wall = decoded / (Now() - start);
  rate.cpu = decoded / (CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpuStart);
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
  *pictures = decoded;
  return rate;
}

struct Server {
  pid_t pid = -1;
  ~Server() { Stop(); }
  bool Start(const std::string& phonesim, const std::string& home,
             const std::vector<std::string>& options) {
    int out[2];
    if (pipe(out) != 0) return false;
    pid = fork();
    if (pid == 0) {
      setenv("HOME", home.c_str(), 1);
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(phonesim.c_str()));
      for (const std::string& o : options) argv.push_back(const_cast<char*>(o.c_str()));
      argv.push_back(nullptr);
      execv(phonesim.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    // Pre-encoding happens before listening: wait for the listening line.
    std::string text;
    char c;
    while (read(out[0], &c, 1) == 1) {
      text += c;
      if (text.find("listening on") != std::string::npos && c == '\n') break;
    }
    close(out[0]);
    return text.find("listening on") != std::string::npos;
  }
  void Stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
};

struct Run {
  int64_t received = 0;
  double fps = 0;
  double cpuFps = 0;  // pictures per second of this process's CPU time (reader, decoder, client)
  CycleStats stats;
};

// Starts the stream, dequeues until `expected` pictures came or none came for 3 s, stops.
Run Receive(PlugInHost* host, Receiver* receiver, int64_t expected) {
  Run run;
  receiver->BeginCycle();
  double cpuStart = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  host->Start();
  double lastProgress = Now();
  double first = 0, last = 0, lastCpu = 0;
  int64_t count = 0;
  while (count < expected && Now() - lastProgress < 3.0) {
    receiver->Drain(10, [&](CMSampleBufferRef, bool fromStream) {
      if (!fromStream) return;
      double t = Now();
      if (count == 0) first = t;
      last = t;
      lastCpu = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
      ++count;
      lastProgress = t;
    });
  }
  host->Stop();
  receiver->Drain(0, nullptr);
  run.stats = receiver->EndCycle();
  run.received = count;
  run.fps = count > 1 ? (count - 1) / (last - first) : 0;
  run.cpuFps = count > 0 ? count / (lastCpu - cpuStart) : 0;
  // Let the reader finish its pause before the next start.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  std::string phonesim = PHONESIM_CAMERA_BIN, plugin = DALCAM_PLUGIN;
  int64_t frames = 600;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--phonesim") == 0) phonesim = argv[i + 1];
    if (std::strcmp(argv[i], "--plugin") == 0) plugin = argv[i + 1];
    if (std::strcmp(argv[i], "--frames") == 0) frames = std::atoll(argv[i + 1]);
  }
  if (phonesim.empty() || plugin.empty() || frames < 10) {
    std::fprintf(stderr, "usage: bench_dalcam [--phonesim PATH] [--plugin PATH] [--frames N]\n");
    return 2;
  }
  std::atomic<int> queueFull{0};
  TLSystemLogSetEcho(false);
  TLSystemLogSetHook([&](const std::string& line) {
    if (line == "PINH: Queue is full, bailing out") queueFull.fetch_add(1);
  });

  char home[] = "/tmp/bench-dalcam-XXXXXX";
  if (mkdtemp(home) == nullptr) return 1;
  setenv("HOME", home, 1);
  PlugInHost host;
  std::string error;
  if (!host.Load(plugin, &error)) {
    std::fprintf(stderr, "bench_dalcam: %s\n", error.c_str());
    return 1;
  }
  Receiver receiver(nullptr);
  CMSimpleQueueRef queue = nullptr;
  host.CopyBufferQueue(&Receiver::QueueAltered, &receiver, &queue);
  receiver.setQueue(queue);

  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) > 0) std::printf("load average at start: %.2f\n", load[0]);
  std::printf("%-10s %8s | %11s %11s %6s | %11s %11s %6s | %6s %8s %8s\n", "size", "pictures",
              "decode/s", "path/s", "ratio", "decode/cpu", "path/cpu", "ratio", "drops", "p50 ms",
              "p99 ms");
  const std::pair<int, int> sizes[] = {{1280, 720}, {1920, 1080}};
  for (auto [w, h] : sizes) {
    std::string size = std::to_string(w) + "x" + std::to_string(h);
    std::string dump = std::string(home) + "/stream-" + size + ".h264";
    std::string count = std::to_string(frames);
    // Throughput: pre-encoded pictures sent as fast as the socket takes them.
    Server blast;
    if (!blast.Start(phonesim, home,
                     {"--listen", "unix", "--size", size, "--preencode", count, "--dump", dump,
                      "--fps", "0", "--frames", count, "--hold", "--quiet"})) {
      std::fprintf(stderr, "bench_dalcam: phonesim did not start\n");
      return 1;
    }
    // The machine is shared: alternate the two measurements and keep the best of each.
    int decodedPictures = 0;
    Rate reference;
    Run throughput;
    double pipelineCpuFps = 0;
    queueFull = 0;
    receiver.setMeasureLatency(false);
    for (int repeat = 0; repeat < 3; ++repeat) {
      Rate r = DecodeOnly(dump, &decodedPictures);
      reference.wall = std::max(reference.wall, r.wall);
      reference.cpu = std::max(reference.cpu, r.cpu);
      Run run = Receive(&host, &receiver, frames);
      if (repeat == 0 || run.fps > throughput.fps) throughput = run;
      pipelineCpuFps = std::max(pipelineCpuFps, run.cpuFps);
    }
    blast.Stop();
    int fullDrops = queueFull.load();
    // Latency: the same pictures at 60 per second, stamped with the host clock when sent.
    Server paced;
    paced.Start(phonesim, home,
                {"--listen", "unix", "--size", size, "--preencode", "300", "--fps", "60",
                 "--frames", "300", "--hold", "--stamp", "host", "--quiet"});
    receiver.setMeasureLatency(true);
    Run latency = Receive(&host, &receiver, 300);
    paced.Stop();
    std::printf("%-10s %8lld | %11.1f %11.1f %6.2f | %11.1f %11.1f %6.2f | %6lld %8.2f %8.2f\n",
                size.c_str(), static_cast<long long>(frames), reference.wall, throughput.fps,
                reference.wall > 0 ? throughput.fps / reference.wall : 0, reference.cpu,
                pipelineCpuFps, reference.cpu > 0 ? pipelineCpuFps / reference.cpu : 0,
                static_cast<long long>(frames - throughput.received), latency.stats.Percentile(50),
                latency.stats.Percentile(99));
    std::printf(
        "           best of 3 each; decode-only decoded %d; queue-full drops %d in 3 runs; "
        "paced run received %lld of 300 (%zu latency samples)\n",
        decodedPictures, fullDrops, static_cast<long long>(latency.received),
        latency.stats.latenciesMs.size());
    std::fflush(stdout);
  }
  CFRelease(queue);
  return 0;
}
