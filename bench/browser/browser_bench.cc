// The viewer's whole road against FFmpeg alone, in one run. For each size it streams the same
// pre-encoded pictures from `phonesim stream` through the framesink plug-in and the off-screen
// host (as fast as they go, then paced at 60 fps for latency), and decodes the very stream that
// was sent with FFmpeg alone (decode-only, the reference).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "hosts/browser/h264_decoder.h"
#include "hosts/browser/page_script.h"

extern char** environ;

namespace {

struct Size {
  int width, height, frames;
};

// How the server sends: as fast as the client reads (fps 0), or paced.
struct Run {
  int fps;
  int frames;
};

int64_t NowUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

pid_t Spawn(const std::vector<std::string>& args, const std::string& out_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits for the child; `cpu_us` (if given) receives the CPU time it used, all threads.
int Wait(pid_t pid, int64_t* cpu_us = nullptr) {
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) < 0) return -1;
  if (cpu_us) {
    *cpu_us = (int64_t{usage.ru_utime.tv_sec} + usage.ru_stime.tv_sec) * 1000000 +
              usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool WaitForLine(const std::string& path, const std::string& needle, int timeout_ms) {
  int64_t end = NowUs() + int64_t{timeout_ms} * 1000;
  while (NowUs() < end) {
    if (ReadFile(path).find(needle) != std::string::npos) return true;
    usleep(20000);
  }
  return false;
}

std::string Framed(const std::string& text) {
  char prefix[8];
  std::snprintf(prefix, sizeof(prefix), "%04x", static_cast<unsigned>(text.size()));
  return prefix + text;
}

// Streams `frames` pictures through server, plug-in and host; returns the host's summary.
bool FullPath(const Size& size, const Run& run, const std::string& dump, const std::string& dir,
              nlohmann::json* summary, int64_t* host_cpu_us) {
  std::string geometry = std::to_string(size.width) + "x" + std::to_string(size.height);
  std::string server_log = dir + "/server.log", host_log = dir + "/host.log";
  std::vector<std::string> server = {PHONESIM_BIN,
                                     "stream",
                                     "--size",
                                     geometry,
                                     "--frames",
                                     std::to_string(run.frames),
                                     "--keyint",
                                     "60",
                                     "--preencode",
                                     "--fps",
                                     std::to_string(run.fps > 0 ? run.fps : 60),
                                     "--bitrate",
                                     size.width > 1280 ? "8000" : "4000"};
  if (run.fps == 0) server.push_back("--unpaced");
  if (!dump.empty()) {
    server.push_back("--dump");
    server.push_back(dump);
  }
  pid_t server_pid = Spawn(server, server_log);
  if (server_pid < 0 || !WaitForLine(server_log, "listening on", 120000)) {
    std::fprintf(stderr, "bench: the stream server did not start:\n%s\n",
                 ReadFile(server_log).c_str());
    if (server_pid > 0) {
      kill(server_pid, SIGTERM);
      Wait(server_pid);
    }
    return false;
  }
  std::vector<std::string> host = {
      BROWSER_BIN,          "--size",   geometry,         "--quiet",
      "--decoder",          "software", "--connect",      Framed("host:transport-any"),
      Framed("video:h264"), Framed(""), "--idle-exit-ms", "1500",
      "--timeout-ms",       "300000"};
  int host_status = Wait(Spawn(host, host_log), host_cpu_us);
  Wait(server_pid);
  std::string log = ReadFile(host_log);
  size_t at = log.find("summary-json: ");
  if (host_status != 0 || at == std::string::npos) {
    std::fprintf(stderr, "bench: the host failed (%d):\n%s\n", host_status, log.c_str());
    return false;
  }
  std::string line = log.substr(at + 14, log.find('\n', at) - at - 14);
  *summary = nlohmann::json::parse(line, nullptr, false);
  return !summary->is_discarded();
}

// FFmpeg alone over the same access units, in memory: the rate a viewer cannot beat.
double DecodeOnly(const std::string& path, int* pictures, int64_t* cpu_us) {
  std::vector<browser::AccessUnitRecord> units;
  std::string error;
  if (!browser::ReadH264File(path, &units, &error)) {
    std::fprintf(stderr, "bench: %s\n", error.c_str());
    return 0;
  }
  auto decoder = browser::H264Decoder::Create(1, &error);
  if (!decoder) return 0;
  int count = 0;
  auto on_frame = [&](const AVFrame&) { ++count; };
  timespec cpu0, cpu1;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
  int64_t start = NowUs();
  for (const auto& u : units) decoder->Decode(u.data.data(), u.data.size(), on_frame);
  decoder->Flush(on_frame);
  int64_t elapsed = NowUs() - start;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
  *cpu_us = (int64_t{cpu1.tv_sec} - cpu0.tv_sec) * 1000000 + (cpu1.tv_nsec - cpu0.tv_nsec) / 1000;
  *pictures = count;
  return elapsed > 0 ? count * 1e6 / static_cast<double>(elapsed) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : "/tmp/browser-bench";
  if (system(("mkdir -p '" + dir + "'").c_str()) != 0) return 1;
  const Size sizes[] = {{1280, 720, 300}, {1920, 1080, 150}};
  std::printf("%-10s %6s %11s %10s %6s %8s %8s %8s %8s %8s %8s\n", "size", "frames", "decode-only",
              "full-path", "ratio", "painted", "p50 ms", "p99 ms", "dropped", "cpu-ref",
              "cpu-full");
  bool ok = true;
  for (const Size& size : sizes) {
    std::string geometry = std::to_string(size.width) + "x" + std::to_string(size.height);
    std::string dump = dir + "/stream-" + geometry + ".h264";
    nlohmann::json fast, paced, slow;
    int64_t fast_cpu = 0, paced_cpu = 0, slow_cpu = 0;
    if (!FullPath(size, Run{0, size.frames}, dump, dir, &fast, &fast_cpu) ||
        !FullPath(size, Run{60, size.frames}, "", dir, &paced, &paced_cpu) ||
        !FullPath(size, Run{30, size.frames / 2}, "", dir, &slow, &slow_cpu)) {
      ok = false;
      continue;
    }
    int pictures = 0;
    int64_t ref_cpu = 0;
    double reference = DecodeOnly(dump, &pictures, &ref_cpu);
    double full = fast["decoded_fps"].get<double>();
    int64_t decoded = fast["decoded"].get<int64_t>();
    std::printf("%-10s %6d %11.1f %10.1f %6.2f %8.1f %8.2f %8.2f %8lld %8.2f %8.2f\n",
                geometry.c_str(), pictures, reference, full, reference > 0 ? full / reference : 0,
                fast["fps"].get<double>(), paced["latency_p50_ms"].get<double>(),
                paced["latency_p99_ms"].get<double>(),
                static_cast<long long>(paced["dropped"].get<int64_t>()),
                pictures ? ref_cpu / 1000.0 / pictures : 0,
                decoded ? fast_cpu / 1000.0 / static_cast<double>(decoded) : 0);
    std::printf(
        "  unpaced run: %lld decoded, %lld painted, %lld dropped by newest-wins; paced run at "
        "60 fps: %lld decoded, %lld painted, %.1f fps painted, latency mean %.2f ms; paced at "
        "30 fps: latency p50 %.2f ms, p99 %.2f ms, %lld dropped\n",
        static_cast<long long>(decoded), static_cast<long long>(fast["painted"].get<int64_t>()),
        static_cast<long long>(fast["dropped"].get<int64_t>()),
        static_cast<long long>(paced["decoded"].get<int64_t>()),
        static_cast<long long>(paced["painted"].get<int64_t>()), paced["fps"].get<double>(),
        paced["latency_mean_ms"].get<double>(), slow["latency_p50_ms"].get<double>(),
        slow["latency_p99_ms"].get<double>(),
        static_cast<long long>(slow["dropped"].get<int64_t>()));
    std::fflush(stdout);
  }
  std::printf(
      "decode-only: FFmpeg H.264 decode of the sent stream from memory, no conversion.\n"
      "full-path: pictures per second through phonesim, the plug-in and the off-screen host "
      "(decode, RGBA conversion, upload, draw, swap), unpaced; painted: swaps per second.\n"
      "latency: packet arrival in the host to the swap that showed it, stream paced at 60 fps.\n"
      "cpu-ref, cpu-full: CPU milliseconds per picture (all threads) of FFmpeg alone and of the\n"
      "host process on the unpaced run; they do not depend on how busy the machine is.\n");
  return ok ? 0 : 1;
}
