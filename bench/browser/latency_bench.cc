// Phone to pixel: how long a picture takes from the phone's server writing it to the viewer's
// window showing it, and which pictures are never shown, in one run against a player.
//
// Each phone is `phonesim stream` serving the numbered test pattern (encoded beforehand, sent at
// 60 fps, each write's time logged) and a viewer on one private X server:
//   ours  the browser host in a window, the framesink plug-in connected to 127.0.0.1:5037 with
//         the page's handshake, reading the packets;
//   mpv   mpv with its lowest-latency settings reading the same access units as a raw H.264
//         stream from a TCP socket (phonesim --raw).
// Every phone and its viewer run in a network namespace of their own, so each has its own
// 127.0.0.1:5037 (the plug-in's fixed address) and no other program on the machine can take it.
// The watcher is this program: it asks the X server for damage reports of the screen and, when a
// viewer's window is drawn, reads the four rows of the frame-number band it needs with MIT-SHM and
// decodes the number with the pattern's own reader. Latency is the time from the write of a
// picture to the first read that shows its number, on CLOCK_MONOTONIC, the clock phonesim logs.
//
// Part one: one phone at 1280x720 and 1920x1080, ours then mpv. Part two: 1, 2, 3 and 4 phones
// at once at 1280x720 (ours), windows side by side on one 2560x1440 screen; per phone the pictures
// shown, the drops, latency, CPU per frame and resident memory, and the machine's idle share.
//
// usage: browser-latency-bench [--frames N] [--sizes LIST] [--phones LIST] [--no-peer]
//                              [--keep DIR] [--perf PREFIX] [--decode-threads N] [--browser PATH]
//                              [--other-browser PATH]
// --perf records each viewer with `perf record -g` from the end of the warm-up to the end of its
// stream; --decode-threads and --browser change our viewer (--browser: another build's host);
// --other-browser runs another build's host as "other" right after ours, for a before and
// after in one run.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "bench/browser/bench_processes.h"
#include "media/pattern.h"
#include "media/pattern_layout.h"

namespace {

using bench::ReadFile;
using bench::Spawn;
using bench::Wait;

// Pictures before this one are left out of the figures: the window is found and placed, the
// decoder and the GL start, while they are on their way.
constexpr int64_t kWarmupFrames = 30;
constexpr int kScreenWidth = 2560, kScreenHeight = 1440;

int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// Moves this thread into a network namespace of its own with its loopback up; what it starts from
// now on lives there. False (errno kept) when the kernel refuses.
bool EnterPrivateLoopback() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
  up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  close(fd);
  return up;
}

struct Phone {
  std::string kind;  // "ours" or "mpv"
  int width = 0, height = 0;
  int slot_x = 0, slot_y = 0;
  std::string label;
  pid_t server = -1, viewer = -1, perf = -1;
  std::string server_log, viewer_log, write_log;
  Window window = 0;
  bool viewer_done = false, server_done = false;
  int viewer_status = -1;
  int64_t viewer_cpu_us = 0, server_cpu_us = 0;
  // The watcher's view.
  std::vector<uint8_t> band;  // width x 12 BGRX: rows 0..3 hold the middle row of each band row
  XImage* strip = nullptr;
  XShmSegmentInfo shm{};
  int64_t last_number = -1;
  std::map<int64_t, int64_t> first_seen_ns;
  int64_t reads = 0;
  // Memory.
  int64_t rss_early_kb = -1, rss_late_kb = -1, pss_late_kb = -1;
  std::string rss_top;
};

struct Result {
  int64_t written = 0, counted = 0, shown = 0;
  double min = -1, p50 = -1, p95 = -1, p99 = -1, max = -1;
  double cpu_ms = -1;
};

// The screen and its damage reports; reads the frame number of each phone's window.
class Watcher {
 public:
  ~Watcher() {
    if (display_) XCloseDisplay(display_);
  }
  bool Open(const std::string& name, std::string* error) {
    display_ = XOpenDisplay(name.c_str());
    if (!display_) {
      *error = "cannot open the display " + name;
      return false;
    }
    root_ = DefaultRootWindow(display_);
    int damage_error = 0;
    if (!XDamageQueryExtension(display_, &damage_event_, &damage_error) ||
        !XShmQueryExtension(display_)) {
      *error = "the X server lacks DAMAGE or MIT-SHM";
      return false;
    }
    // Every drawing anywhere on the screen, rectangle by rectangle.
    damage_ = XDamageCreate(display_, root_, XDamageReportRawRectangles);
    pid_atom_ = XInternAtom(display_, "_NET_WM_PID", False);
    return true;
  }

  bool Attach(Phone* p) {
    Visual* visual = DefaultVisual(display_, DefaultScreen(display_));
    p->strip = XShmCreateImage(display_, visual, 24, ZPixmap, nullptr, &p->shm,
                               static_cast<unsigned>(p->width), 1);
    if (!p->strip) return false;
    p->shm.shmid =
        shmget(IPC_PRIVATE, static_cast<size_t>(p->strip->bytes_per_line), IPC_CREAT | 0600);
    if (p->shm.shmid < 0) return false;
    p->shm.shmaddr = p->strip->data = static_cast<char*>(shmat(p->shm.shmid, nullptr, 0));
    shmctl(p->shm.shmid, IPC_RMID, nullptr);  // gone once both sides detach
    p->shm.readOnly = False;
    if (!XShmAttach(display_, &p->shm)) return false;
    p->band.assign(static_cast<size_t>(p->width) * 4 * media::pattern::kRowDivisions, 0);
    return true;
  }

  void Detach(Phone* p) {
    if (!p->strip) return;
    XShmDetach(display_, &p->shm);
    XSync(display_, False);
    shmdt(p->shm.shmaddr);
    p->strip->data = nullptr;
    XDestroyImage(p->strip);
    p->strip = nullptr;
  }

  // Finds the top-level window of each phone's viewer by its process and moves it to its place
  // (there is no window manager to do it).
  void FindWindows(std::vector<Phone>& phones) {
    Window root_return, parent;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, root_, &root_return, &parent, &children, &count)) return;
    for (unsigned i = 0; i < count; ++i) {
      unsigned long pid = 0;
      if (!PidOf(children[i], &pid)) continue;
      for (Phone& p : phones) {
        if (p.window || static_cast<pid_t>(pid) != p.viewer) continue;
        p.window = children[i];
        XMoveWindow(display_, p.window, p.slot_x, p.slot_y);
        XRaiseWindow(display_, p.window);
      }
    }
    if (children) XFree(children);
    XFlush(display_);
  }

  // Waits up to `timeout_ms` for drawing, then reads the phones whose band was drawn on.
  void Step(std::vector<Phone>& phones, int timeout_ms) {
    pollfd fd{ConnectionNumber(display_), POLLIN, 0};
    if (XPending(display_) == 0) poll(&fd, 1, timeout_ms);
    std::vector<bool> dirty(phones.size(), false);
    bool any = false;
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type != damage_event_ + XDamageNotify) continue;
      const auto& area = reinterpret_cast<XDamageNotifyEvent*>(&event)->area;
      any = true;
      for (size_t i = 0; i < phones.size(); ++i) {
        const Phone& p = phones[i];
        const int band_bottom = p.slot_y + media::pattern::RowEdge(media::pattern::kRows, p.height);
        if (area.x < p.slot_x + p.width && area.x + area.width > p.slot_x && area.y < band_bottom &&
            area.y + area.height > p.slot_y) {
          dirty[i] = true;
        }
      }
    }
    if (!any) return;
    // Keeps the damage region small; drawing after this reports again.
    XDamageSubtract(display_, damage_, None, None);
    for (size_t i = 0; i < phones.size(); ++i) {
      if (dirty[i] && phones[i].window && phones[i].strip) Read(&phones[i]);
    }
  }

 private:
  bool PidOf(Window w, unsigned long* pid) {
    Atom type;
    int format;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, w, pid_atom_, 0, 1, False, AnyPropertyType, &type, &format,
                           &items, &after, &data) != Success) {
      return false;
    }
    bool ok = data && items == 1 && format == 32;
    if (ok) *pid = *reinterpret_cast<unsigned long*>(data);
    if (data) XFree(data);
    return ok;
  }

  // The middle row of each of the band's four rows is enough for the reader, which samples the
  // middle of every cell: rows 0..3 of a picture twelve rows high are exactly those rows.
  void Read(Phone* p) {
    const size_t row_bytes = static_cast<size_t>(p->width) * 4;
    for (int r = 0; r < media::pattern::kRows; ++r) {
      const int y0 = media::pattern::RowEdge(r, p->height);
      const int y1 = media::pattern::RowEdge(r + 1, p->height);
      if (!XShmGetImage(display_, root_, p->strip, p->slot_x, p->slot_y + (y0 + y1) / 2,
                        AllPlanes)) {
        return;
      }
      std::memcpy(p->band.data() + r * row_bytes, p->strip->data, row_bytes);
    }
    // The moment the number is known to be on the screen: never earlier than it was.
    const int64_t now = NowNs();
    ++p->reads;
    const int64_t number = media::ReadFrameNumberFromRGBA(
        p->band.data(), p->width, media::pattern::kRowDivisions, static_cast<int>(row_bytes));
    if (number < 0 || number == p->last_number) return;
    p->last_number = number;
    p->first_seen_ns.emplace(number, now);
  }

  Display* display_ = nullptr;
  Window root_ = 0;
  int damage_event_ = 0;
  Damage damage_ = 0;
  Atom pid_atom_ = 0;
};

// Resident memory of a process in kB ("Rss:"), or its proportional share, shared pages divided
// among the processes mapping them ("Pss:").
int64_t MemoryKb(pid_t pid, const char* key) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + std::strlen(key));
  }
  return -1;
}

std::string RssBreakdown(pid_t pid) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/smaps"));
  std::map<std::string, int64_t> by_name;
  std::string line, name;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 17 &&
        line.find(':') > 17) {
      // "start-end perms offset dev inode   name"
      std::istringstream fields(line);
      std::string range, perms, offset, dev, inode;
      fields >> range >> perms >> offset >> dev >> inode;
      std::getline(fields, name);
      name.erase(0, name.find_first_not_of(' '));
      if (name.empty()) name = "[anonymous]";
      if (name.rfind("/SYSV", 0) == 0) name = "[MIT-SHM image]";
      size_t slash = name.rfind('/');
      if (name[0] == '/' && slash != std::string::npos) name = name.substr(slash + 1);
    } else if (line.rfind("Rss:", 0) == 0) {
      by_name[name] += std::atoll(line.c_str() + 4);
    }
  }
  std::vector<std::pair<int64_t, std::string>> sorted;
  for (const auto& [n, kb] : by_name) sorted.emplace_back(kb, n);
  std::sort(sorted.rbegin(), sorted.rend());
  std::string out;
  for (size_t i = 0; i < sorted.size() && i < 5; ++i) {
    out +=
        (i ? ", " : "") + sorted[i].second + " " + std::to_string(sorted[i].first / 1024) + " MB";
  }
  return out;
}

// Busy and idle jiffies of the whole machine.
void MachineTimes(int64_t* busy, int64_t* idle) {
  std::istringstream in(ReadFile("/proc/stat"));
  std::string cpu;
  in >> cpu;
  int64_t v[8] = {};
  for (int64_t& x : v) in >> x;
  *idle = v[3] + v[4];
  *busy = v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
}

std::map<int64_t, int64_t> ReadWriteLog(const std::string& path) {
  std::map<int64_t, int64_t> out;
  std::istringstream in(ReadFile(path));
  long long frame = 0, ns = 0;
  while (in >> frame >> ns) out.emplace(frame, ns);
  return out;
}

double Percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return -1;
  size_t rank = static_cast<size_t>(p * static_cast<double>(sorted.size()) + 0.999999);
  return sorted[std::min(sorted.size(), std::max<size_t>(rank, 1)) - 1];
}

// What the watcher saw, beside the server's write log: "<frame> <ns first seen>".
void WriteSeenLog(const Phone& p, const std::string& dir) {
  FILE* f = std::fopen((dir + "/" + p.label + "-seen.txt").c_str(), "w");
  if (!f) return;
  for (const auto& [frame, ns] : p.first_seen_ns) {
    std::fprintf(f, "%lld %lld\n", static_cast<long long>(frame), static_cast<long long>(ns));
  }
  std::fclose(f);
}

Result Summarise(const Phone& p) {
  Result r;
  auto written = ReadWriteLog(p.write_log);
  r.written = static_cast<int64_t>(written.size());
  std::vector<double> latency;
  for (const auto& [frame, write_ns] : written) {
    if (frame < kWarmupFrames) continue;
    ++r.counted;
    auto seen = p.first_seen_ns.find(frame);
    if (seen == p.first_seen_ns.end()) continue;
    ++r.shown;
    latency.push_back(static_cast<double>(seen->second - write_ns) / 1e6);
  }
  std::sort(latency.begin(), latency.end());
  r.p50 = Percentile(latency, 0.50);
  r.p95 = Percentile(latency, 0.95);
  r.p99 = Percentile(latency, 0.99);
  r.min = latency.empty() ? -1 : latency.front();
  r.max = latency.empty() ? -1 : latency.back();
  if (r.written > 0) r.cpu_ms = static_cast<double>(p.viewer_cpu_us) / 1000.0 / r.written;
  return r;
}

struct Config {
  std::string dir;
  std::string display;
  int frames = 600;
  std::string perf;           // perf record of each viewer into <perf>-<label>.data
  int decode_threads = 0;     // 0: the host's default
  std::string other_browser;  // a second build's host, run as "other" beside ours
};

std::string phonesim_path = PHONESIM_STREAM_BIN;
std::string browser_path = BROWSER_BIN;

// Starts the phone's server and its viewer in a namespace of their own. False when either could
// not be started.
bool StartServer(const Config& c, Phone* p, int home_ns) {
  if (!EnterPrivateLoopback()) {
    std::perror("bench: cannot make a private network namespace (needs CAP_SYS_ADMIN)");
    return false;
  }
  std::string size = std::to_string(p->width) + "x" + std::to_string(p->height);
  p->write_log = c.dir + "/" + p->label + "-writes.txt";
  p->server_log = c.dir + "/" + p->label + "-phonesim.log";
  std::vector<std::string> args = {phonesim_path,
                                   "--size",
                                   size,
                                   "--fps",
                                   "60",
                                   "--frames",
                                   std::to_string(c.frames),
                                   "--preencode",
                                   "--write-log",
                                   p->write_log,
                                   "--accept-timeout-ms",
                                   "120000"};
  if (p->kind == "mpv") args.push_back("--raw");
  p->server = Spawn(args, p->server_log);
  // The viewer joins the same namespace: it is started from here after the server listens.
  return p->server > 0 && setns(home_ns, CLONE_NEWNET) == 0;
}

bool StartViewer(const Config& c, Phone* p, int home_ns) {
  char ns_path[64];
  std::snprintf(ns_path, sizeof(ns_path), "/proc/%d/ns/net", p->server);
  int ns = open(ns_path, O_RDONLY | O_CLOEXEC);
  if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
    if (ns >= 0) close(ns);
    return false;
  }
  close(ns);
  std::string size = std::to_string(p->width) + "x" + std::to_string(p->height);
  p->viewer_log = c.dir + "/" + p->label + "-viewer.log";
  std::vector<std::string> args;
  if (p->kind != "mpv") {
    args = {p->kind == "other" ? c.other_browser : browser_path,
            "--window",
            "--size",
            size,
            "--quiet",
            "--decoder",
            "software",
            "--connect",
            "0012host:transport-any",
            "000avideo:h264",
            "0000",
            "--idle-exit-ms",
            "1500",
            "--timeout-ms",
            "300000"};
  } else {
    args = {
        "mpv",
        "--no-config",
        "--profile=low-latency",
        "--untimed",
        "--vo=x11",
        "--hwdec=no",
        "--no-audio",
        "--no-osc",
        "--osd-level=0",
        "--demuxer-lavf-format=h264",
        "--geometry=" + size + "+" + std::to_string(p->slot_x) + "+" + std::to_string(p->slot_y),
        "tcp://127.0.0.1:5037"};
  }
  p->viewer = Spawn(args, p->viewer_log, {"DISPLAY=" + c.display});
  bool ok = p->viewer > 0;
  return setns(home_ns, CLONE_NEWNET) == 0 && ok;
}

bool WaitListening(const Phone& p, int timeout_ms) {
  for (int waited = 0; waited < timeout_ms; waited += 20) {
    if (ReadFile(p.server_log).find("listening on") != std::string::npos) return true;
    int status = 0;
    if (waitpid(p.server, &status, WNOHANG) == p.server) return false;
    usleep(20000);
  }
  return false;
}

struct Session {
  std::vector<Phone> phones;
  double idle_share = -1;
  int64_t x_cpu_us = 0;
  bool ok = false;
};

// Runs the phones at once and watches them until every viewer and server has ended.
Session Run(const Config& c, std::vector<Phone> phones, const bench::Xvfb& x) {
  Session s;
  s.phones = std::move(phones);
  int home_ns = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  Watcher watcher;
  std::string error;
  if (home_ns < 0 || !watcher.Open(c.display, &error)) {
    std::fprintf(stderr, "bench: %s\n", error.empty() ? "no network namespace" : error.c_str());
    if (home_ns >= 0) close(home_ns);
    return s;
  }
  bool started = true;
  for (Phone& p : s.phones) started = started && StartServer(c, &p, home_ns);
  for (Phone& p : s.phones) started = started && p.server > 0 && WaitListening(p, 180000);
  for (Phone& p : s.phones) started = started && watcher.Attach(&p);
  const int64_t x0 = x.cpu_us();
  if (started) {
    for (Phone& p : s.phones) started = started && StartViewer(c, &p, home_ns);
  }
  close(home_ns);
  const int64_t start_ns = NowNs();
  const int64_t limit_ns = start_ns + (int64_t{c.frames} / 60 + 120) * 1000000000;
  int64_t busy0 = 0, idle0 = 0, busy1 = 0, idle1 = 0;
  bool machine_started = false, machine_ended = false, memory_late = false;
  int64_t next_housekeeping = 0;
  while (started) {
    watcher.Step(s.phones, 2);
    const int64_t now = NowNs();
    if (now < next_housekeeping) continue;
    next_housekeeping = now + 20000000;
    bool all_found = true, all_done = true;
    for (Phone& p : s.phones) all_found = all_found && (p.window || p.viewer_done);
    if (!all_found) watcher.FindWindows(s.phones);
    // The machine's share of idle time while every stream runs: from the first picture past the
    // warm-up on every window to the end of the first stream.
    bool all_warm = true;
    for (const Phone& p : s.phones) all_warm = all_warm && p.last_number >= kWarmupFrames;
    if (all_warm && !machine_started) {
      MachineTimes(&busy0, &idle0);
      machine_started = true;
      for (Phone& p : s.phones) {
        if (p.kind != "mpv") p.rss_early_kb = MemoryKb(p.viewer, "Rss:");
        if (!c.perf.empty()) {
          p.perf = Spawn({"perf", "record", "-q", "-g", "-o", c.perf + "-" + p.label + ".data",
                          "-p", std::to_string(p.viewer)},
                         c.dir + "/" + p.label + "-perf.log");
        }
      }
    }
    bool all_late = true;
    for (const Phone& p : s.phones) all_late = all_late && p.last_number >= c.frames - 60;
    if (all_late && !memory_late) {
      memory_late = true;
      for (Phone& p : s.phones) {
        if (p.kind != "ours") continue;
        p.rss_late_kb = MemoryKb(p.viewer, "Rss:");
        p.pss_late_kb = MemoryKb(p.viewer, "Pss:");
        p.rss_top = RssBreakdown(p.viewer);
      }
    }
    for (Phone& p : s.phones) {
      int status = 0;
      rusage usage{};
      if (!p.server_done && wait4(p.server, &status, WNOHANG, &usage) == p.server) {
        p.server_done = true;
        p.server_cpu_us = (int64_t{usage.ru_utime.tv_sec} + usage.ru_stime.tv_sec) * 1000000 +
                          usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
        if (machine_started && !machine_ended) {
          MachineTimes(&busy1, &idle1);
          machine_ended = true;
        }
        if (p.perf > 0) {
          kill(p.perf, SIGINT);
          Wait(p.perf);
          p.perf = -1;
        }
      }
      if (!p.viewer_done && wait4(p.viewer, &status, WNOHANG, &usage) == p.viewer) {
        p.viewer_done = true;
        p.viewer_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        p.viewer_cpu_us = (int64_t{usage.ru_utime.tv_sec} + usage.ru_stime.tv_sec) * 1000000 +
                          usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
      }
      all_done = all_done && p.server_done && p.viewer_done;
    }
    if (all_done) break;
    if (now > limit_ns) {
      std::fprintf(stderr, "bench: the run took too long; stopping it\n");
      started = false;
    }
  }
  // Whatever is left (a failed start, a run that hung) is stopped by its PID.
  for (Phone& p : s.phones) {
    for (pid_t* pid : {&p.perf, &p.server, &p.viewer}) {
      bool done = (pid == &p.server && p.server_done) || (pid == &p.viewer && p.viewer_done);
      if (*pid > 0 && !done) {
        kill(*pid, pid == &p.perf ? SIGINT : SIGTERM);
        Wait(*pid);
      }
    }
    watcher.Detach(&p);
    WriteSeenLog(p, c.dir);
  }
  s.x_cpu_us = x.cpu_us() - x0;
  if (machine_ended && busy1 + idle1 > busy0 + idle0) {
    s.idle_share =
        static_cast<double>(idle1 - idle0) / static_cast<double>((busy1 + idle1) - (busy0 + idle0));
  }
  s.ok = started;
  return s;
}

std::string Ms(double v) {
  if (v < 0) return "-";
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f", v);
  return text;
}

void PrintHeader() {
  std::printf("%-9s %-6s %-5s %9s %6s %7s %7s %7s %7s %7s %9s %s\n", "size", "viewer", "phone",
              "shown", "never", "min ms", "p50 ms", "p95 ms", "p99 ms", "max ms", "cpu ms/f",
              "notes");
}

Result PrintPhone(const Phone& p, const std::string& size, const std::string& phone) {
  Result r = Summarise(p);
  std::string shown = std::to_string(r.shown) + "/" + std::to_string(r.counted);
  std::string notes;
  if (p.viewer_status != 0) notes += "viewer ended with " + std::to_string(p.viewer_status) + "; ";
  if (p.kind != "mpv") {
    const std::string log = ReadFile(p.viewer_log);
    size_t at = log.find("summary-json: ");
    if (at != std::string::npos) {
      auto json =
          nlohmann::json::parse(log.substr(at + 14, log.find('\n', at) - at - 14), nullptr, false);
      if (!json.is_discarded()) {
        notes += "painted " + std::to_string(json.value("painted", int64_t{-1})) +
                 ", newest-wins drops " + std::to_string(json.value("dropped", int64_t{-1}));
      }
    }
  }
  std::printf("%-9s %-6s %-5s %9s %6lld %7s %7s %7s %7s %7s %9s %s\n", size.c_str(), p.kind.c_str(),
              phone.c_str(), shown.c_str(), static_cast<long long>(r.counted - r.shown),
              Ms(r.min).c_str(), Ms(r.p50).c_str(), Ms(r.p95).c_str(), Ms(r.p99).c_str(),
              Ms(r.max).c_str(),
              r.cpu_ms < 0 ? "-" : (std::to_string(r.cpu_ms).substr(0, 5)).c_str(), notes.c_str());
  return r;
}

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Config c;
  std::string sizes = "1280x720,1920x1080", phone_counts = "1,2,3,4", keep;
  bool peer = true, usage = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--no-peer") {
      peer = false;
    } else if (value && a == "--frames") {
      c.frames = std::atoi(value), ++i;
    } else if (value && a == "--sizes") {
      sizes = value, ++i;
    } else if (value && a == "--phones") {
      phone_counts = value, ++i;
    } else if (value && a == "--keep") {
      keep = value, ++i;
    } else if (value && a == "--perf") {
      c.perf = value, ++i;
    } else if (value && a == "--decode-threads") {
      c.decode_threads = std::atoi(value), ++i;
      usage = usage || c.decode_threads < 1 || c.decode_threads > 16;
    } else if (value && a == "--browser") {
      browser_path = value, ++i;
    } else if (value && a == "--other-browser") {
      c.other_browser = value, ++i;
    } else {
      usage = true;
    }
  }
  std::vector<std::pair<int, int>> geometries;
  for (const std::string& s : Split(sizes)) {
    int w = 0, h = 0;
    if (std::sscanf(s.c_str(), "%dx%d", &w, &h) != 2 || w < 64 || h < 64 || w > kScreenWidth ||
        h > kScreenHeight || w % 2 || h % 2) {
      usage = true;
    }
    geometries.emplace_back(w, h);
  }
  std::vector<int> counts;
  for (const std::string& s : Split(phone_counts)) {
    counts.push_back(std::atoi(s.c_str()));
    if (counts.back() < 0 || counts.back() > 4) usage = true;
  }
  if (usage || c.frames < kWarmupFrames + 60) {
    std::fprintf(stderr,
                 "usage: browser-latency-bench [--frames N (at least %lld)] [--sizes WxH,...]\n"
                 "         [--phones 1,2,3,4 (0 for none)] [--no-peer] [--keep DIR] "
                 "[--perf PREFIX]\n"
                 "         [--decode-threads N] [--browser PATH] [--other-browser PATH]\n",
                 static_cast<long long>(kWarmupFrames + 60));
    return 2;
  }
  char temp[] = "/tmp/browser-latency-bench-XXXXXX";
  c.dir = keep;
  if (c.dir.empty()) {
    if (!mkdtemp(temp)) return 1;
    c.dir = temp;
  } else {
    mkdir(c.dir.c_str(), 0755);
  }
  bench::Xvfb x;
  if (!x.Start(std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24")) {
    std::fprintf(stderr, "bench: cannot start Xvfb (is it installed?)\n");
    return 1;
  }
  c.display = x.display();
  std::printf(
      "X server: Xvfb %s (%dx%dx24, ours, stopped at the end); %d frames per stream at 60 "
      "fps, the first %lld left out\n",
      c.display.c_str(), kScreenWidth, kScreenHeight, c.frames,
      static_cast<long long>(kWarmupFrames));
  std::printf("load average (1 min) at the start: %.2f\n", bench::LoadAverage());
  bool ok = true;
  std::vector<std::string> ratios;
  PrintHeader();
  for (const auto& [w, h] : geometries) {
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    std::vector<std::string> kinds = {"ours"};
    if (!c.other_browser.empty()) kinds.push_back("other");
    if (peer) kinds.push_back("mpv");
    std::map<std::string, Result> results;
    for (const std::string& kind : kinds) {
      Phone p;
      p.kind = kind;
      p.width = w;
      p.height = h;
      p.label = p.kind + "-" + size;
      Session s = Run(c, {p}, x);
      if (!s.ok) {
        std::printf("%-9s %-6s did not run (see %s)\n", size.c_str(), p.kind.c_str(),
                    c.dir.c_str());
        ok = false;
        continue;
      }
      results[kind] = PrintPhone(s.phones[0], size, "1/1");
      std::fflush(stdout);
    }
    for (const char* other : {"mpv", "other"}) {
      if (!results.count("ours") || !results.count(other)) continue;
      const Result& a = results[std::string(other) == "mpv" ? "ours" : "other"];
      const Result& b = results[std::string(other) == "mpv" ? "mpv" : "ours"];
      char line[256];
      std::snprintf(line, sizeof(line),
                    "%s: %s latency p50 %.2f, p95 %.2f, p99 %.2f; shown %lld vs %lld; CPU "
                    "per frame %.2f",
                    size.c_str(), std::string(other) == "mpv" ? "ours/mpv" : "other/ours",
                    a.p50 / b.p50, a.p95 / b.p95, a.p99 / b.p99, static_cast<long long>(a.shown),
                    static_cast<long long>(b.shown), a.cpu_ms / b.cpu_ms);
      ratios.push_back(line);
    }
  }
  for (const std::string& r : ratios) std::printf("%s\n", r.c_str());
  for (int n : counts) {
    if (n == 0) continue;
    std::vector<Phone> phones(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      Phone& p = phones[static_cast<size_t>(i)];
      p.kind = "ours";
      p.width = 1280;
      p.height = 720;
      p.slot_x = (i % 2) * 1280;
      p.slot_y = (i / 2) * 720;
      p.label = "phones" + std::to_string(n) + "-" + std::to_string(i + 1);
    }
    Session s = Run(c, std::move(phones), x);
    if (!s.ok) {
      std::printf("%d phones: did not run (see %s)\n", n, c.dir.c_str());
      ok = false;
      continue;
    }
    std::printf(
        "%d phone%s at once, load average (1 min) %.2f, machine idle %.0f %% while all "
        "streamed, X server %.3f ms CPU per picture written\n",
        n, n > 1 ? "s" : "", bench::LoadAverage(), s.idle_share * 100,
        static_cast<double>(s.x_cpu_us) / 1000.0 / (static_cast<double>(n) * c.frames));
    for (int i = 0; i < n; ++i) {
      const Phone& p = s.phones[static_cast<size_t>(i)];
      PrintPhone(p, "1280x720", std::to_string(i + 1) + "/" + std::to_string(n));
      std::printf(
          "%-9s %-6s %-5s RSS %lld MB after the warm-up, %lld MB near the end (PSS %lld MB); "
          "largest: %s\n",
          "", "", "", static_cast<long long>(p.rss_early_kb / 1024),
          static_cast<long long>(p.rss_late_kb / 1024),
          static_cast<long long>(p.pss_late_kb / 1024), p.rss_top.c_str());
    }
    std::fflush(stdout);
  }
  std::printf("load average (1 min) at the end: %.2f\n", bench::LoadAverage());
  std::printf(
      "shown: pictures past the warm-up whose number the watcher read in the window; never: the "
      "rest.\nlatency: from phonesim starting the write of a picture to the watcher reading its "
      "number\non the screen (DAMAGE report, then MIT-SHM read of the band), CLOCK_MONOTONIC. cpu "
      "ms/f:\nthe viewer's CPU, all threads, per picture written.\n");
  x.Stop();
  if (keep.empty()) {
    std::string rm = "rm -rf '" + c.dir + "'";
    if (system(rm.c_str()) != 0) std::fprintf(stderr, "bench: cannot remove %s\n", c.dir.c_str());
  }
  return ok ? 0 : 1;
}
