// phonesim: the phone and the desktop application's servers, for tests and the demo.
// `phonesim <sub> args...` runs the program phonesim-<sub> that sits beside this one.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Asks the kernel for the executable's path, since argv[0] may be a bare name found through PATH.
// Falls back to the current directory when the link cannot be read.
std::string OwnDirectory() {
  char path[PATH_MAX];
  // readlink does not terminate its result, so one byte is kept back for the NUL.
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return ".";
  path[n] = '\0';
  std::string s(path);
  size_t slash = s.rfind('/');
  return slash == std::string::npos ? "." : s.substr(0, slash);
}

int Usage() {
  std::fprintf(stderr,
               "usage: phonesim <bluetooth|stream|adbd|camera> [options]\n"
               "       phonesim <sub> --help   for the options of one subcommand\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0) return Usage();
  std::string sub = argv[1];
  // Keeps the name inside this program's own directory.
  if (sub.empty() || sub.find('/') != std::string::npos || sub.find("..") != std::string::npos) {
    return Usage();
  }
  std::string program = OwnDirectory() + "/phonesim-" + sub;
  std::vector<char*> args;
  args.push_back(program.data());
  // The subcommand's name is dropped: "phonesim camera --fps 30" runs phonesim-camera with just
  // "--fps 30".
  for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  // Replaces this process and returns only on failure.
  execv(program.c_str(), args.data());
  std::fprintf(stderr, "phonesim: unknown subcommand \"%s\" (%s: %s)\n", sub.c_str(),
               program.c_str(), std::strerror(errno));
  return 2;
}
