// camera_client: a camera client's media layer in one program. Loads the camera plug-in, prints
// its device and stream, starts the stream, dequeues every sample buffer, writes the pictures and
// reports what arrived; start and stop can repeat.
#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "hosts/camera_client/picture_writer.h"
#include "hosts/dal_client/command_line.h"
#include "hosts/dal_client/plugin_host.h"
#include "hosts/dal_client/receiver.h"

using namespace camera_client;
using namespace dal_client;

namespace {

// Set by SIGUSR1: the next picture is written as a PNG snapshot.
std::atomic<bool> gSnapshotRequested{false};
// A signal handler may do little more than store to an atomic flag. The PNG itself is written
// later, by the frame handler in main.
void RequestSnapshot(int) { gSnapshotRequested = true; }

struct Options {
  std::string plugin;
  // This limit holds even when a minimum frame count is given, so a cycle ends when too few
  // pictures arrive.
  double seconds = 3;
  int64_t minStreamFrames = 0;    // end a cycle early once this many decoded pictures arrived
  int64_t minInactiveFrames = 0;  // ... and this many inactive ones (both when both are given)
  int cycles = 1;
  int pauseMs = 0;
  std::string y4m;
  std::string pngDir;
  // Zero means off. The option accepts only 1 and up, and main tests for zero before it uses this
  // as a divisor.
  int64_t pngEvery = 0;
  bool pngFirst = false;
  bool latency = false;
  bool checkPattern = false;
  int dequeueDelayMs = 0;
  bool resources = false;
};

const char* kUsage =
    "usage: camera_client [options]\n"
    "  --plugin PATH           the plug-in (default: ../lib/tolmer/libdalcam.so beside this\n"
    "                          program, else ../lib/libdalcam.so)\n"
    "  --seconds S             length of each start..stop cycle (default 3)\n"
    "  --min-stream-frames N   end a cycle as soon as N decoded pictures arrived\n"
    "  --min-inactive-frames N end a cycle as soon as N inactive pictures arrived\n"
    "  --cycles N              start/stop cycles (default 1)\n"
    "  --pause-ms N            pause between cycles\n"
    "  --y4m FILE              write every picture to a Y4M file\n"
    "  --png-dir DIR           folder for PNG snapshots (default: the current folder)\n"
    "  --png-every N           snapshot every N-th picture\n"
    "  --png-first             snapshot the first inactive and first decoded picture of a cycle\n"
    "                          (SIGUSR1 asks for a snapshot of the next picture at any time)\n"
    "  --latency               packets carry host-clock timestamps: report latency\n"
    "  --check-pattern         read the test pattern's frame number from each decoded picture\n"
    "  --dequeue-delay-ms N    sleep after each dequeue pass (a slow client)\n"
    "  --resources             after each stop, print this process's resident memory, open\n"
    "                          descriptors and threads (for soak tests)\n";

// The chain stops at the first call that takes the option. A known name with a bad value, such as
// --cycles 0, is refused by its own call, matches no other, and so ends up in Unmatched. --help
// also gets there, and its empty error makes ReportUsage print the usage with status 0.
// Whole-number options drop a fraction: --cycles 2.7 gives 2.
bool ParseOptions(int argc, char** argv, Options* o, std::string* error) {
  OptionCursor args(argc, argv);
  while (args.Next()) {
    bool taken =
        args.Text("--plugin", &o->plugin) || args.Number("--seconds", 0, 3600, &o->seconds) ||
        args.Number("--min-stream-frames", 0, 1e9, &o->minStreamFrames) ||
        args.Number("--min-inactive-frames", 0, 1e9, &o->minInactiveFrames) ||
        args.Number("--cycles", 1, 100000, &o->cycles) ||
        args.Number("--pause-ms", 0, 600000, &o->pauseMs) || args.Text("--y4m", &o->y4m) ||
        args.Text("--png-dir", &o->pngDir) || args.Number("--png-every", 1, 1e9, &o->pngEvery) ||
        args.Flag("--png-first", &o->pngFirst) || args.Flag("--latency", &o->latency) ||
        args.Flag("--check-pattern", &o->checkPattern) ||
        args.Number("--dequeue-delay-ms", 0, 10000, &o->dequeueDelayMs) ||
        args.Flag("--resources", &o->resources);
    if (!taken) {
      *error = args.Unmatched();
      return false;
    }
  }
  return true;
}

// The line and its newline go out in one call, so lines from different threads do not mix, and the
// flush lets a reader on a pipe see each at once.
void PrintLine(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

nlohmann::json StatsJson(const CycleStats& s) {
  return {{"frames", s.frames},
          {"stream_frames", s.streamFrames},
          {"inactive_frames", s.inactiveFrames},
          {"sequence_gaps", s.sequenceGaps},
          {"callbacks", s.callbacks},
          {"fps", std::round(s.fps * 100) / 100},
          {"latency_samples", s.latenciesMs.size()},
          {"latency_p50_ms", std::round(s.Percentile(50) * 100) / 100},
          {"latency_p99_ms", std::round(s.Percentile(99) * 100) / 100},
          {"pattern_read", s.patternRead},
          {"pattern_unreadable", s.patternUnreadable},
          {"pattern_first", s.patternFirst},
          {"pattern_last", s.patternLast}};
}

// This process's resident memory (KiB), open descriptors and threads, from /proc.
nlohmann::json ProcessFigures() {
  // A figure that cannot be read stays at -1.
  nlohmann::json figures = {{"rss_kb", -1}, {"fds", -1}, {"threads", -1}};
  if (FILE* status = std::fopen("/proc/self/status", "r")) {
    char line[256];
    long value = 0;
    while (std::fgets(line, sizeof(line), status) != nullptr) {
      // The space in the format matches the tab and padding after the colon. Lines with another
      // label return 0 and leave the figures alone.
      if (std::sscanf(line, "VmRSS: %ld", &value) == 1) figures["rss_kb"] = value;
      if (std::sscanf(line, "Threads: %ld", &value) == 1) figures["threads"] = value;
    }
    std::fclose(status);
  }
  if (DIR* fds = opendir("/proc/self/fd")) {
    int count = 0;
    while (dirent* entry = readdir(fds)) {
      // Descriptor entries are plain numbers, so this skips just "." and "..".
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(fds);
    figures["fds"] = count - 1;  // not the one listing them
  }
  return figures;
}

}  // namespace

// Loads the plug-in, registers the receiver for its buffer queue, runs the start and stop cycles,
// then prints the totals and unregisters. Usage errors return the status of ReportUsage; a failure
// to load, to get the queue or to create the video file returns 1.
int main(int argc, char** argv) {
  Options options;
  std::string error;
  if (!ParseOptions(argc, argv, &options, &error)) {
    return dal_client::ReportUsage(error, kUsage);
  }
  if (options.plugin.empty()) options.plugin = dal_client::DefaultPlugInPath(argv[0]);
  if (options.pngDir.empty()) options.pngDir = ".";
  // Failure is not checked, since the folder usually exists already. Only the last part of the
  // path is created; if a parent is missing, the snapshots report their own failure.
  mkdir(options.pngDir.c_str(), 0755);
  std::signal(SIGUSR1, RequestSnapshot);

  std::mutex eventsMutex;
  // Registered before the plug-in is loaded, so that changes announced during loading can be
  // printed too.
  int listener = TLCMIOAddListener([&](const TLCMIOEvent& event) {
    if (event.kind != TLCMIOEvent::kPropertiesChanged) return;
    std::lock_guard<std::mutex> lock(eventsMutex);
    for (const CMIOObjectPropertyAddress& a : event.addresses) {
      PrintLine("property changed: object " + std::to_string(event.objectID) + " '" +
                FourCCText(a.mSelector) + "'");
    }
  });

  PlugInHost host;
  if (!host.Load(options.plugin, &error)) {
    std::fprintf(stderr, "camera_client: %s\n", error.c_str());
    return 1;
  }
  PrintLine("device " + std::to_string(host.deviceId()) + ": name \"" +
            host.StringProperty(host.deviceId(), kCMIOObjectPropertyName) + "\" unique id \"" +
            host.StringProperty(host.deviceId(), kCMIODevicePropertyDeviceUID) + "\"");
  // The description comes with a reference of our own, given back once it has been printed.
  CMFormatDescriptionRef format = host.CopyFormatDescription();
  char rate[32];
  std::snprintf(rate, sizeof(rate), "%.2f", host.FrameRate());
  PrintLine("stream " + std::to_string(host.streamId()) + ": name \"" +
            host.StringProperty(host.streamId(), kCMIOObjectPropertyName) + "\" format " +
            DescribeFormat(format) + " frame rate " + rate);
  CFRelease(format);

  CMSimpleQueueRef queue = nullptr;
  // The receiver starts without a queue because its address has to be passed to the very call that
  // returns the queue; setQueue completes it.
  Receiver receiver(nullptr);
  OSStatus status = host.CopyBufferQueue(&Receiver::QueueAltered, &receiver, &queue);
  if (status != kCMIOHardwareNoError || queue == nullptr) {
    std::fprintf(stderr, "camera_client: no buffer queue (%d)\n", static_cast<int>(status));
    return 1;
  }
  receiver.setQueue(queue);
  receiver.setMeasureLatency(options.latency);
  receiver.setCheckPattern(options.checkPattern);

  Y4MWriter y4m;
  if (!options.y4m.empty() && !y4m.Open(options.y4m, &error)) {
    std::fprintf(stderr, "camera_client: %s\n", error.c_str());
    return 1;
  }

  CycleStats total;
  // Runs on across cycles. With --png-every 10 and 25 pictures in the first cycle, snapshots fall
  // on pictures 10 and 20, then on the fifth picture of the second cycle.
  int64_t pictureIndex = 0;
  for (int cycle = 1; cycle <= options.cycles; ++cycle) {
    // Both calls come before Start, since callbacks may arrive as soon as the stream runs.
    receiver.BeginCycle();
    receiver.setStopped(false);
    // The status is printed but not tested, so a failed start still goes through the loop and Stop
    // below.
    status = host.Start();
    PrintLine("cycle " + std::to_string(cycle) + ": started (" + std::to_string(status) + ")");
    // Declared inside the loop, so --png-first applies afresh to each cycle.
    bool firstInactive = true, firstStream = true;
    // Handles one dequeued picture. A failed video write is reported on standard error and the run
    // goes on.
    auto handler = [&](CMSampleBufferRef sample, bool fromStream) {
      CVImageBufferRef image = CMSampleBufferGetImageBuffer(sample);
      ++pictureIndex;
      if (!options.y4m.empty() && !y4m.Write(image)) {
        std::fprintf(stderr, "camera_client: writing %s failed\n", options.y4m.c_str());
      }
      bool first = fromStream ? firstStream : firstInactive;
      // Reads and clears the flag in one step, ahead of the condition, so a request is used up
      // even if this picture would be saved anyway. Several signals before one picture give one
      // snapshot.
      bool requested = gSnapshotRequested.exchange(false);
      if (requested || (options.pngFirst && first) ||
          (options.pngEvery > 0 && pictureIndex % options.pngEvery == 0)) {
        // An inactive picture with sequence number 57 in cycle 2 becomes cycle2-inactive-57.png.
        std::string path = options.pngDir + "/cycle" + std::to_string(cycle) + "-" +
                           (fromStream ? "stream" : "inactive") + "-" +
                           std::to_string(CMIOSampleBufferGetSequenceNumber(sample)) + ".png";
        PrintLine(std::string(WritePNG(image, path) ? "snapshot " : "snapshot failed ") + path);
      }
      (fromStream ? firstStream : firstInactive) = false;
    };
    // Counted from after Start returns, so a slow start does not shorten the cycle. 2.5 seconds
    // becomes 2500000 microseconds.
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::microseconds(static_cast<int64_t>(options.seconds * 1e6));
    for (;;) {
      receiver.Drain(20, handler);
      if (options.dequeueDelayMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(options.dequeueDelayMs));
      }
      // Called after each pass to read the figures so far, so EndCycle runs many times for one
      // BeginCycle.
      CycleStats now = receiver.EndCycle();
      // A minimum that was not given is 0 and therefore already met; with neither given, the
      // deadline alone ends the cycle. The test follows a whole drain pass, so a cycle can end
      // with more pictures than asked for, and even --seconds 0 makes one pass.
      bool enough = (options.minStreamFrames > 0 || options.minInactiveFrames > 0) &&
                    now.streamFrames >= options.minStreamFrames &&
                    now.inactiveFrames >= options.minInactiveFrames;
      if (enough || std::chrono::steady_clock::now() >= deadline) break;
    }
    auto stopStart = std::chrono::steady_clock::now();
    status = host.Stop();
    // Set only once Stop has returned, so callbacks that arrive while it is still running do not
    // count as coming after the stop.
    receiver.setStopped(true);
    double stopMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stopStart)
            .count();
    // Picks up what was still queued at the stop, so it counts towards this cycle and not the
    // next.
    receiver.Drain(0, handler);
    CycleStats stats = receiver.EndCycle();
    nlohmann::json line = StatsJson(stats);
    line["cycle"] = cycle;
    line["stop_ms"] = std::round(stopMs * 100) / 100;
    PrintLine("cycle " + std::to_string(cycle) + ": stopped (" + std::to_string(status) + ") " +
              line.dump());
    // Measured after the stop and the last drain, so that the figures of successive cycles can be
    // compared.
    if (options.resources) {
      nlohmann::json figures = ProcessFigures();
      figures["cycle"] = cycle;
      PrintLine("resources " + figures.dump());
    }
    total.frames += stats.frames;
    total.streamFrames += stats.streamFrames;
    total.inactiveFrames += stats.inactiveFrames;
    total.sequenceGaps += stats.sequenceGaps;
    total.callbacks += stats.callbacks;
    total.patternRead += stats.patternRead;
    total.patternUnreadable += stats.patternUnreadable;
    // The samples themselves are kept, because the percentiles of the whole run cannot be worked
    // out from those of the cycles.
    total.latenciesMs.insert(total.latenciesMs.end(), stats.latenciesMs.begin(),
                             stats.latenciesMs.end());
    // Pauses only between cycles: three cycles have two pauses.
    if (cycle < options.cycles && options.pauseMs > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(options.pauseMs));
    }
  }
  // Read again because the stream's format may have changed since it was printed at the start.
  format = host.CopyFormatDescription();
  PrintLine("stream " + std::to_string(host.streamId()) + ": format " + DescribeFormat(format));
  CFRelease(format);
  nlohmann::json summary = StatsJson(total);
  // The loop adds up no frame rate, so the total has none to show.
  summary.erase("fps");
  summary["cycles"] = options.cycles;
  summary["y4m_frames"] = y4m.frames();
  summary["late_callbacks"] = receiver.lateCallbacks();
  PrintLine("total " + summary.dump());
  // The listener refers to eventsMutex on this stack frame, so it has to go before main returns.
  TLCMIORemoveListener(listener);
  // The stream is stopped; the plug-in must not be left pointing at the receiver, which goes away
  // with main.
  CMSimpleQueueRef unregistered = nullptr;
  // Null arguments replace the registered callback. The call hands out a queue reference of its
  // own, released apart from the one held since the start.
  if (host.CopyBufferQueue(nullptr, nullptr, &unregistered) == kCMIOHardwareNoError) {
    CFRelease(unregistered);
  }
  CFRelease(queue);
  return 0;
}
