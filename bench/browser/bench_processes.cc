/*
 * Runs child programs with redirected output and measures their CPU time, both for finished
 * children and for ones still running. Spawn returns a pid that Wait must later reap. Xvfb builds
 * on both: it tries display numbers until a server accepts a connection, and mirrors the server's
 * pid in a file-level variable so that the signal handler can reach it.
 */
#include "bench/browser/bench_processes.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

extern char** environ;

namespace bench {
namespace {

// The X server to stop should the benchmark be interrupted (SIGINT, SIGTERM).
volatile sig_atomic_t x_server_pid = -1;

// Runs as a signal handler, so it keeps to kill and _exit, which are async-signal-safe. The exit
// status follows the shell convention: SIGINT (2) gives 130.
void StopXServerAndExit(int signal_number) {
  if (x_server_pid > 0) kill(x_server_pid, SIGTERM);
  _exit(128 + signal_number);
}

}  // namespace

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

pid_t Spawn(const std::vector<std::string>& args, const std::string& out_path,
            const std::vector<std::string>& env) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!out_path.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // Duplicating descriptor 1 after it is opened makes both streams share one file offset, so
    // neither overwrites the other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    bool replaced = false;
    for (const std::string& mine : env) {
      // The '=' takes part in the comparison: "DISPLAY=:1" replaces "DISPLAY=:0" but leaves
      // "DISPLAY_X=1" alone.
      replaced = replaced || entry.compare(0, mine.find('=') + 1, mine, 0, mine.find('=') + 1) == 0;
    }
    if (!replaced) env_strings.push_back(std::move(entry));
  }
  for (const std::string& e : env) env_strings.push_back(e);
  // Pointers are taken only once env_strings is complete, because a later push_back could move the
  // strings.
  std::vector<char*> envp;
  for (std::string& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int Wait(pid_t pid, int64_t* cpu_us) {
  int status = 0;
  rusage usage{};
  // A failed Spawn's -1 must not reach wait4, where it would mean any child.
  if (pid <= 0 || wait4(pid, &status, 0, &usage) < 0) return -1;
  if (cpu_us) {
    *cpu_us = (int64_t{usage.ru_utime.tv_sec} + usage.ru_stime.tv_sec) * 1000000 +
              usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int64_t ProcessCpuUs(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The program name in parentheses may itself hold spaces or ')', so fields are counted from the
  // last ')'. What follows starts at field 3.
  size_t end = stat.rfind(')');
  if (end == std::string::npos) return 0;
  std::istringstream fields(stat.substr(end + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) stime = std::atoll(field.c_str());
  }
  // Clock ticks to microseconds: 250 ticks at 100 per second give 2500000.
  return (utime + stime) * 1000000 / sysconf(_SC_CLK_TCK);
}

double LoadAverage() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : -1;
}

bool Xvfb::Start(const std::string& screen) {
  signal(SIGINT, StopXServerAndExit);
  signal(SIGTERM, StopXServerAndExit);
  screen_ = screen;
  // mpv counts displays from :10 up as remote and then draws without MIT-SHM, which would make
  // the peer pay for pixels travelling through the X connection; a free number below 10 first.
  std::vector<int> numbers;
  for (int n = 1; n < 10; ++n) numbers.push_back(n);
  for (int attempt = 0; attempt < 20; ++attempt) {
    // Stays within 200 to 899 and varies by process: pid 1234 tries 734, then 741.
    numbers.push_back(200 + static_cast<int>((getpid() + attempt * 7) % 700));
  }
  for (int number : numbers) {
    if (access(("/tmp/.X" + std::to_string(number) + "-lock").c_str(), F_OK) == 0) continue;
    std::string display = ":" + std::to_string(number);
    pid_ = Spawn({"Xvfb", display, "-screen", "0", screen_, "-nolisten", "tcp", "-noreset"},
                 "/dev/null");
    if (pid_ <= 0) return false;
    display_ = display;
    x_server_pid = pid_;
    // Up to 100 tries 50 ms apart, about five seconds per number.
    for (int i = 0; i < 100; ++i) {
      if (Reachable()) return true;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {  // it gave up on this number
        pid_ = -1;
        x_server_pid = -1;
        break;
      }
      usleep(50000);
    }
    // Ends a server that never answered; after the break above pid_ is -1 and this does nothing.
    Stop();
  }
  return false;
}

bool Xvfb::Reachable() const {
  Display* d = XOpenDisplay(display_.c_str());
  if (!d) return false;
  XCloseDisplay(d);
  return true;
}

void Xvfb::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  Wait(pid_);
  pid_ = -1;
  x_server_pid = -1;
}

}  // namespace bench
