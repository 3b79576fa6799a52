// What a person sees of the viewer, against the peers that set the bar, in one run. For 1280x720
// and 1920x1080 it encodes one stream (FFmpeg's testsrc2, 600 frames at 60 fps, baseline, no
// B-frames) and plays that same file four ways:
//   window      the browser host in an X11 window on its own Xvfb, frames posted by the page at
//               60 fps through the framesink plug-in;
//   off-screen  the same without a window;
//   decode-only FFmpeg's decoder alone over the file in memory (the floor of any viewer);
//   mpv         mpv --vo=x11 --hwdec=no in a window on the same Xvfb (a player's cost for the same
//               pictures on the same screen).
// For each it prints the frames shown, the drops, our latency (packet to the swap that showed
// it), and the CPU per input frame, of the program alone and with the X server's share; then the
// ratios ours/mpv and off-screen/decode-only. CPU times do not depend on how busy the machine is;
// frames shown and latency do, so the load average is printed with the table.
//
// usage: browser-bench [--frames N] [--keep DIR] [--browser PATH]
// (--browser plays another build's host, for a before-and-after comparison in one run.)
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/browser/bench_processes.h"
#include "hosts/browser/h264_decoder.h"
#include "hosts/browser/page_script.h"

namespace {

using bench::LoadAverage;
using bench::ReadFile;
using bench::Spawn;
using bench::Wait;
using bench::Xvfb;

struct Row {
  std::string path;
  bool ran = false;
  int64_t shown = -1, drops = -1;
  double p50_ms = -1, p99_ms = -1;
  double cpu_ms = 0;          // the program alone, per input frame
  double cpu_x_ms = -1;       // with the X server's share
  double cpu_picture_ms = 0;  // per decoded picture (off-screen and decode-only)
  std::string note;
};

std::optional<nlohmann::json> SummaryOf(const std::string& log) {
  size_t at = log.find("summary-json: ");
  if (at == std::string::npos) return std::nullopt;
  auto json =
      nlohmann::json::parse(log.substr(at + 14, log.find('\n', at) - at - 14), nullptr, false);
  if (json.is_discarded()) return std::nullopt;
  return json;
}

std::string browser_path = BROWSER_BIN;

Row Ours(const std::string& stream, const std::string& geometry, int frames, const Xvfb* x,
         const std::string& dir) {
  Row row;
  row.path = x ? "window" : "off-screen";
  std::vector<std::string> args = {browser_path,   "--size",   geometry,         "--quiet",
                                   "--decoder",    "software", "--frames-file",  stream,
                                   "--frames-fps", "60",       "--idle-exit-ms", "1500",
                                   "--timeout-ms", "300000"};
  std::vector<std::string> env;
  if (x) {
    args.push_back("--window");
    env.push_back("DISPLAY=" + x->display());
  }
  std::string log_path = dir + "/" + row.path + "-" + geometry + ".log";
  int64_t x0 = x ? x->cpu_us() : 0, cpu = 0;
  int status = Wait(Spawn(args, log_path, env), &cpu);
  int64_t x_cpu = x ? x->cpu_us() - x0 : 0;
  std::string log = ReadFile(log_path);
  auto summary = SummaryOf(log);
  if (status != 0 || !summary) {
    std::fprintf(stderr, "bench: %s run failed (%d):\n%s\n", row.path.c_str(), status, log.c_str());
    return row;
  }
  row.ran = true;
  int64_t decoded = (*summary)["decoded"].get<int64_t>();
  row.shown = (*summary)["painted"].get<int64_t>();
  row.drops = frames - row.shown;
  row.p50_ms = (*summary)["latency_p50_ms"].get<double>();
  row.p99_ms = (*summary)["latency_p99_ms"].get<double>();
  row.cpu_ms = cpu / 1000.0 / frames;
  if (x) row.cpu_x_ms = (cpu + x_cpu) / 1000.0 / frames;
  row.cpu_picture_ms = decoded > 0 ? cpu / 1000.0 / static_cast<double>(decoded) : 0;
  row.note = std::to_string(decoded) + " decoded, " +
             std::to_string((*summary)["dropped"].get<int64_t>()) + " dropped by newest-wins";
  return row;
}

Row Mpv(const std::string& stream, const std::string& geometry, int frames, const Xvfb& x,
        const std::string& dir) {
  Row row;
  row.path = "mpv";
  // Counts what mpv dropped; printed when it ends.
  std::string script = dir + "/drops.lua";
  std::ofstream(script) << "local vo, dec = 0, 0\n"
                           "mp.observe_property('frame-drop-count', 'number',\n"
                           "  function(_, v) if v then vo = v end end)\n"
                           "mp.observe_property('decoder-frame-drop-count', 'number',\n"
                           "  function(_, v) if v then dec = v end end)\n"
                           "mp.register_event('shutdown', function()\n"
                           "  io.stdout:write(string.format('mpv-drops: %d %d\\n', vo, dec))\n"
                           "  io.stdout:flush()\n"
                           "end)\n";
  std::string log_path = dir + "/mpv-" + geometry + ".log";
  std::vector<std::string> args = {"mpv",
                                   "--no-config",
                                   "--vo=x11",
                                   "--hwdec=no",
                                   "--no-audio",
                                   "--fps=60",
                                   "--geometry=" + geometry + "+0+0",
                                   "--script=" + script,
                                   stream};
  int64_t x0 = x.cpu_us(), cpu = 0;
  int status = Wait(Spawn(args, log_path, {"DISPLAY=" + x.display()}), &cpu);
  int64_t x_cpu = x.cpu_us() - x0;
  std::string log = ReadFile(log_path);
  size_t at = log.find("mpv-drops: ");
  if (status != 0 || at == std::string::npos) {
    std::fprintf(stderr, "bench: mpv failed (%d):\n%s\n", status, log.c_str());
    return row;
  }
  long long vo = 0, dec = 0;
  std::sscanf(log.c_str() + at, "mpv-drops: %lld %lld", &vo, &dec);
  row.ran = true;
  row.drops = vo + dec;
  row.shown = frames - row.drops;
  row.cpu_ms = cpu / 1000.0 / frames;
  row.cpu_x_ms = (cpu + x_cpu) / 1000.0 / frames;
  row.note = "no latency figure: mpv does not report one";
  return row;
}

Row DecodeOnly(const std::string& stream) {
  Row row;
  row.path = "decode-only";
  std::vector<browser::AccessUnitRecord> units;
  std::string error;
  auto decoder = browser::H264Decoder::Create(1, &error);
  if (!browser::ReadH264File(stream, &units, &error) || !decoder) {
    std::fprintf(stderr, "bench: %s\n", error.c_str());
    return row;
  }
  int count = 0;
  auto on_frame = [&](const AVFrame&) { ++count; };
  timespec cpu0, cpu1;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
  for (const auto& u : units) decoder->Decode(u.data.data(), u.data.size(), on_frame);
  decoder->Flush(on_frame);
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
  int64_t cpu =
      (int64_t{cpu1.tv_sec} - cpu0.tv_sec) * 1000000 + (cpu1.tv_nsec - cpu0.tv_nsec) / 1000;
  row.ran = count > 0;
  row.shown = count;
  row.cpu_ms = count > 0 ? cpu / 1000.0 / count : 0;
  row.cpu_picture_ms = row.cpu_ms;
  row.note = "FFmpeg's H.264 decoder, one thread, from memory, no conversion";
  return row;
}

bool Encode(const std::string& geometry, int frames, const std::string& out) {
  std::vector<std::string> args = {"ffmpeg",     "-loglevel",
                                   "error",      "-y",
                                   "-f",         "lavfi",
                                   "-i",         "testsrc2=size=" + geometry + ":rate=60",
                                   "-frames:v",  std::to_string(frames),
                                   "-c:v",       "libx264",
                                   "-profile:v", "baseline",
                                   "-preset",    "veryfast",
                                   "-g",         "60",
                                   "-bf",        "0",
                                   "-pix_fmt",   "yuv420p",
                                   out};
  return Wait(Spawn(args, "")) == 0;
}

std::string Cell(double v, const char* format = "%.2f") {
  if (v < 0) return "-";
  char text[32];
  std::snprintf(text, sizeof(text), format, v);
  return text;
}

void PrintRow(const std::string& geometry, const Row& r, int frames) {
  if (!r.ran) {
    std::printf("%-10s %-12s  did not run\n", geometry.c_str(), r.path.c_str());
    return;
  }
  std::string shown = std::to_string(r.shown) + "/" + std::to_string(frames);
  std::printf("%-10s %-12s %9s %6s %7s %7s %9s %9s  %s\n", geometry.c_str(), r.path.c_str(),
              shown.c_str(), r.drops < 0 ? "-" : std::to_string(r.drops).c_str(),
              Cell(r.p50_ms, "%.1f").c_str(), Cell(r.p99_ms, "%.1f").c_str(),
              Cell(r.cpu_ms).c_str(), Cell(r.cpu_x_ms).c_str(), r.note.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that goes away (`| head`) must not end the run before its X server is stopped.
  signal(SIGPIPE, SIG_IGN);
  int frames = 600;
  std::string keep;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--frames") == 0) frames = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--keep") == 0) keep = argv[i + 1];
    if (std::strcmp(argv[i], "--browser") == 0) browser_path = argv[i + 1];
  }
  if (frames < 60) {
    std::fprintf(stderr,
                 "usage: browser-bench [--frames N (at least 60)] [--keep DIR] [--browser PATH]\n");
    return 2;
  }
  char temp[] = "/tmp/browser-bench-XXXXXX";
  std::string dir = keep;
  if (dir.empty()) {
    if (!mkdtemp(temp)) return 1;
    dir = temp;
  } else {
    mkdir(dir.c_str(), 0755);
  }
  Xvfb x;
  if (!x.Start()) {
    std::fprintf(stderr, "bench: cannot start Xvfb (is it installed?)\n");
    return 1;
  }
  bool have_mpv = Wait(Spawn({"mpv", "--version"}, dir + "/mpv-version.log")) == 0;
  std::printf("X server: Xvfb %s (1920x1080x24, ours, stopped at the end)\n", x.display().c_str());
  double load_start = LoadAverage();
  std::printf("load average (1 min) at the start: %.2f\n", load_start);
  std::printf("%-10s %-12s %9s %6s %7s %7s %9s %9s\n", "size", "path", "shown", "drops", "p50 ms",
              "p99 ms", "cpu ms/f", "+X ms/f");
  bool ok = true;
  std::vector<std::string> ratios;
  for (const char* geometry : {"1280x720", "1920x1080"}) {
    std::string stream = dir + "/testsrc2-" + geometry + ".h264";
    if (!Encode(geometry, frames, stream)) {
      std::fprintf(stderr, "bench: cannot encode the %s stream with ffmpeg\n", geometry);
      ok = false;
      continue;
    }
    // Something else on a shared machine may take the server down; start it again then.
    auto ensure_x = [&x] {
      if (x.Reachable()) return;
      std::printf("(the X server stopped answering; starting it again)\n");
      x.Stop();
      if (!x.Start()) std::fprintf(stderr, "bench: cannot start Xvfb again\n");
    };
    ensure_x();
    Row window = Ours(stream, geometry, frames, &x, dir);
    Row offscreen = Ours(stream, geometry, frames, nullptr, dir);
    Row decode = DecodeOnly(stream);
    Row mpv;
    mpv.path = "mpv";
    if (have_mpv) {
      ensure_x();
      mpv = Mpv(stream, geometry, frames, x, dir);
    }
    for (const Row* r : {&window, &mpv, &offscreen, &decode}) {
      if (r == &mpv && !have_mpv) {
        std::printf("%-10s %-12s  mpv is not installed: bash scripts/install-deps.sh --bench\n",
                    geometry, "mpv");
        continue;
      }
      PrintRow(geometry, *r, frames);
      ok = ok && r->ran;
    }
    char line[256];
    if (window.ran && mpv.ran) {
      std::snprintf(line, sizeof(line),
                    "%s: window/mpv CPU per frame %.2f (with the X server %.2f); frames shown "
                    "%.3f",
                    geometry, window.cpu_ms / mpv.cpu_ms, window.cpu_x_ms / mpv.cpu_x_ms,
                    static_cast<double>(window.shown) / static_cast<double>(mpv.shown));
      ratios.push_back(line);
    }
    if (offscreen.ran && decode.ran) {
      std::snprintf(line, sizeof(line), "%s: off-screen/decode-only CPU per picture %.2f", geometry,
                    offscreen.cpu_picture_ms / decode.cpu_picture_ms);
      ratios.push_back(line);
    }
    std::fflush(stdout);
  }
  for (const std::string& r : ratios) std::printf("%s\n", r.c_str());
  std::printf("load average (1 min) at the end: %.2f\n", LoadAverage());
  std::printf(
      "shown: frames painted (ours: swaps that showed a new picture; mpv: frames less its "
      "drops).\nlatency: from the frame's bytes reaching the host to the swap that showed it "
      "(the X server\nhas the picture). cpu ms/f: CPU per input frame of the program, all "
      "threads; +X: with the\nX server's CPU in the same run. Off-screen/decode-only compares CPU "
      "per decoded picture.\n");
  x.Stop();
  if (keep.empty()) {
    std::string rm = "rm -rf '" + dir + "'";
    if (system(rm.c_str()) != 0) std::fprintf(stderr, "bench: cannot remove %s\n", dir.c_str());
  }
  return ok ? 0 : 1;
}
