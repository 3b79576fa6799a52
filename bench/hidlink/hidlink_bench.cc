// hidlink-bench: keystrokes per second from "keycode" lines on hidlink's standard input to both
// frames printed by phonesim bluetooth, and the latency of one keystroke (p50, p99). For
// scale, the same runs go through `cat` (a pipe there and back) in the same session.
//
// usage: hidlink-bench [--count N] [--samples M] [--bin DIR]
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// Upper bound on each wait for child output, so a lost frame or a silent child ends the run
// through Die.
constexpr auto kWait = std::chrono::seconds(60);
const char* const kPhone = "00-be-0c-40-00-01";
// Spawn adds each pid here so that Die can kill the children from any point; the normal end of
// main closes their inputs and waits for them instead.
std::vector<pid_t> children;

// Leaves with _Exit, which runs no destructors: a LineCounter destructor would join a reader
// thread that may still be blocked in read.
[[noreturn]] void Die(const char* why) {
  std::fprintf(stderr, "hidlink-bench: %s\n", why);
  for (pid_t pid : children) kill(pid, SIGKILL);
  std::_Exit(1);
}

struct Child {
  pid_t pid = -1;
  int in = -1;   // its standard input
  int out = -1;  // its standard output
};

// The program in argv[0] must be a path, because execv does not search PATH. An empty cwd keeps
// the parent's directory, and env entries have the form NAME=value. The caller owns both returned
// descriptors.
Child Spawn(const std::vector<std::string>& argv, const std::string& cwd,
            const std::vector<std::string>& env) {
  int to[2], from[2];
  if (pipe(to) != 0 || pipe(from) != 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(to[0], 0);
    dup2(from[1], 1);
    // The child must drop its own copy of to[1]; while it held a write end of its own input pipe,
    // it could never read end of file there.
    close(to[0]), close(to[1]), close(from[0]), close(from[1]);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    // putenv keeps the pointer instead of copying, which holds here because the strings stay alive
    // until execv replaces the process.
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  // With the parent's copy of from[1] gone, the child's exit closes the last write end and the
  // reader of from[0] gets end of file.
  close(to[0]);
  close(from[1]);
  children.push_back(pid);
  return {pid, to[1], from[0]};
}

// Continues after short writes and interrupted calls. Returns false on any other error, including
// EPIPE from an exited child, since main ignores SIGPIPE.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads a child's output lines on a thread; counts the lines that start with `prefix`.
class LineCounter {
 public:
  // Matching lines are only counted; the others are stored and passed to onLine. That callback
  // runs on the reader thread with mutex_ held, so it must not call back into this object.
  LineCounter(int fd, std::string prefix, std::function<void(const std::string&)> onLine = {})
      : fd_(fd), prefix_(std::move(prefix)), onLine_(std::move(onLine)) {
    thread_ = std::thread([this] { run(); });
  }
  // The join returns only once read reports end of file or an error, so the child's output has to
  // be closed before this object goes out of scope.
  ~LineCounter() { thread_.join(); }
  uint64_t count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  // n is a total since construction, so callers add the count they read beforehand. An ended
  // stream wakes the wait early, and the result is then true only if n had been reached.
  bool waitFor(uint64_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kWait, [&] { return count_ >= n || ended_; }) && count_ >= n;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Searches all the stored lines, so a line that arrived before the call is found too. Lines with
  // the counted prefix are not stored and cannot match.
  bool waitForLine(const std::string& text) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kWait, [&] {
      return ended_ || std::find_if(seen_.begin(), seen_.end(), [&](const std::string& l) {
                         return l.find(text) != std::string::npos;
                       }) != seen_.end();
    }) && !ended_;
  }

 private:
  void run() {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      ssize_t n = read(fd_, chunk, sizeof(chunk));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buffer.append(chunk, static_cast<size_t>(n));
      size_t start = 0, nl;
      uint64_t matched = 0;
      std::vector<std::string> kept;
      // Only complete lines are taken. After a read of "frame a\nfra" one line is counted and
      // "fra" stays in the buffer for the next read to complete.
      while ((nl = buffer.find('\n', start)) != std::string::npos) {
        std::string_view line(buffer.data() + start, nl - start);
        if (line.rfind(prefix_, 0) == 0) {
          ++matched;
        } else {
          kept.emplace_back(line);
        }
        start = nl + 1;
      }
      buffer.erase(0, start);
      // Lines are split without the lock, which is then taken once per read instead of once per
      // line, keeping the counter's own cost in the measurement low.
      std::lock_guard lock(mutex_);
      count_ += matched;
      for (auto& l : kept) {
        if (onLine_) onLine_(l);
        // Caps the memory used for stored lines. Lines past the cap still reach onLine, but
        // waitForLine cannot see them.
        if (seen_.size() < 10000) seen_.push_back(std::move(l));
      }
      cv_.notify_all();
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    cv_.notify_all();
  }

  int fd_;
  std::string prefix_;
  std::function<void(const std::string&)> onLine_;
  std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t count_ = 0;
  bool ended_ = false;
  std::vector<std::string> seen_;
  std::thread thread_;
};

struct Result {
  double perSecond = 0;
  double p50us = 0, p99us = 0;
};

// Sends `count` lines in one burst and `samples` lines one at a time; `perLine` output lines
// with `counter`'s prefix answer one input line.
Result Measure(int in, LineCounter& counter, const std::string& line, int count, int samples,
               int perLine) {
  Result r;
  std::string burst;
  for (int i = 0; i < count; ++i) burst += line;
  // Read before the writer starts, so answers to this burst cannot slip into the base.
  uint64_t base = counter.count();
  auto t0 = Clock::now();
  std::thread writer([&] { WriteAll(in, burst); });
  // With count 20000 and perLine 2 this waits for 40000 lines beyond base.
  bool ok = counter.waitFor(base + static_cast<uint64_t>(count) * perLine);
  auto t1 = Clock::now();
  writer.join();
  if (!ok) {
    Die("not every line of the burst came back");
  }
  // Counts input lines, not answers: 20000 keystrokes answered in 0.5 s give 40000 per second,
  // although 40000 frames came back.
  r.perSecond = count / std::chrono::duration<double>(t1 - t0).count();

  std::vector<double> us;
  for (int i = 0; i < samples; ++i) {
    // The next line is sent only after the previous one is fully answered, so a sample includes no
    // queueing behind earlier keystrokes.
    uint64_t before = counter.count();
    auto s0 = Clock::now();
    WriteAll(in, line);
    if (!counter.waitFor(before + perLine)) {
      Die("a latency sample was lost");
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s0).count());
  }
  std::sort(us.begin(), us.end());
  // For 2000 sorted samples these are elements 1000 and 1980; a single sample serves as both. The
  // vector must not be empty, which the minimum of 1 for --samples ensures.
  r.p50us = us[us.size() / 2];
  r.p99us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  return r;
}

std::string OwnDirectory() {
  return std::filesystem::canonical("/proc/self/exe").parent_path().string();
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  int count = 20000, samples = 2000;
  std::string bin = OwnDirectory();
  // Options are read in pairs, so a last option without a value is ignored. Text that atoi cannot
  // parse gives 0, which is raised to 1.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--count") count = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--samples") samples = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--bin") bin = argv[i + 1];
  }
  char dirTemplate[] = "/tmp/hidlink-bench-XXXXXX";
  std::string dir = mkdtemp(dirTemplate);
  std::filesystem::copy_file(bin + "/hidlink.plist", dir + "/hidlink.plist");
  std::string sock = dir + "/radio.sock";

  Child phone = Spawn({bin + "/phonesim-bluetooth", "--socket", sock}, "", {});
  LineCounter frames(phone.out, "frame ");
  if (!frames.waitForLine("listening ")) Die("phonesim did not start");
  WriteAll(phone.in, std::string("device ") + kPhone + " Bench Phone\n");

  // Declared before events, whose reader thread updates it: destruction runs in reverse, so that
  // thread is joined first.
  std::atomic<int> failures{0};
  Child hid = Spawn({bin + "/hidlink"}, dir, {"TOLMER_BLUETOOTH_SIM=" + sock});
  // The JSON events do not begin with byte 1, so none is merely counted and waitForLine can search
  // them.
  LineCounter events(hid.out, "\x01", [&](const std::string& l) {
    if (l.find("sendFail") != std::string::npos || l.find("writeFail") != std::string::npos) {
      ++failures;
    }
  });
  if (!events.waitForLine("\"ready\"")) Die("hidlink did not start");
  // The devices reply shows that the worker has handled "accept" before the phone connects.
  WriteAll(hid.in, "{\"type\":\"accept\"}\n{\"type\":\"devices\"}\n");
  if (!events.waitForLine("\"devices\"")) Die("no devices reply");
  WriteAll(phone.in, std::string("connect ") + kPhone + "\nopen " + kPhone + " control\n");
  // The Mac opens its interrupt channel in accept mode.
  if (!events.waitForLine("\"channelType\":\"interrupt\"")) {
    for (const auto& l : events.lines()) std::fprintf(stderr, "%s\n", l.c_str());
    Die("no interrupt channel");
  }
  WriteAll(phone.in, std::string("open ") + kPhone + " interrupt\n");

  std::string keycode = std::string("{\"type\":\"keycode\",\"keycode\":4,\"control\":false,") +
                        "\"alt\":false,\"meta\":false,\"shift\":true,\"id\":\"" + kPhone + "\"}\n";
  // Warm up, then measure.
  Measure(hid.in, frames, keycode, 1000, 100, 2);
  Result h = Measure(hid.in, frames, keycode, count, samples, 2);

  Child cat = Spawn({"/bin/cat"}, "", {});
  // cat returns each line unchanged, so the opening brace marks an answer and perLine is 1 instead
  // of 2.
  LineCounter echoed(cat.out, "{");
  Result c = Measure(cat.in, echoed, keycode, count, samples, 1);

  std::printf("hidlink keystrokes (keycode line in -> press and release frames at phonesim)\n");
  std::printf("  throughput: %.0f keystrokes/s over %d keystrokes (goal >= 20000: %s)\n",
              h.perSecond, count, h.perSecond >= 20000 ? "met" : "NOT met");
  std::printf(
      "  latency:    p50 %.0f us, p99 %.0f us over %d keystrokes (goal p99 < 2000 us: %s)\n",
      h.p50us, h.p99us, samples, h.p99us < 2000 ? "met" : "NOT met");
  std::printf("reference: the same lines through cat (one pipe there and back)\n");
  std::printf("  throughput: %.0f lines/s; latency p50 %.0f us, p99 %.0f us\n", c.perSecond,
              c.p50us, c.p99us);
  // A throughput ratio below 1 or a latency ratio above 1 means hidlink is slower than the plain
  // pipe.
  std::printf("ratios hidlink/cat: throughput %.3f, p50 latency %.2f, p99 latency %.2f\n",
              h.perSecond / c.perSecond, h.p50us / c.p50us, h.p99us / c.p99us);
  std::printf("send or write failures reported by hidlink: %d\n", failures.load());

  // Children spawned later inherited the input pipes of earlier ones. All inputs are closed before
  // the first wait: cat exits and drops its copies, then hidlink can see end of file, then
  // phonesim.
  close(cat.in);
  close(hid.in);
  close(phone.in);
  waitpid(cat.pid, nullptr, 0);
  waitpid(hid.pid, nullptr, 0);
  waitpid(phone.pid, nullptr, 0);
  std::filesystem::remove_all(dir);
  // The exit status reflects only reported failures; a missed goal is printed but still returns 0.
  return failures.load() == 0 ? 0 : 1;
}
