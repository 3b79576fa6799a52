// Whole-file reading, installed data, and whole-line standard input and output.
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <Foundation/Foundation.h>

std::optional<std::vector<uint8_t>> NSData::dataWithContentsOfFile(const std::string& path,
                                                                   std::string* error) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) {
    if (error) *error = std::strerror(errno);
    return std::nullopt;
  }
  std::vector<uint8_t> data;
  uint8_t chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof(chunk), file)) > 0) {
    data.insert(data.end(), chunk, chunk + n);
  }
  bool failed = std::ferror(file) != 0;
  // Saved before fclose, which may overwrite errno with a result of its own.
  int saved = errno;
  std::fclose(file);
  if (failed) {
    if (error) *error = std::strerror(saved);
    return std::nullopt;
  }
  return data;
}

bool NSFileIsAbsent(const std::string& path) {
  struct stat st;
  // Only ENOENT counts as absent; a path that stat cannot reach for another reason, such as a
  // denied folder, gives false.
  return stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

std::string NSInstalledDataPath(const std::string& name) {
  // The name must be a single path component, so that "a/b" or ".." cannot lead out of the data
  // folder.
  if (name.empty() || name.find('/') != std::string::npos || name == "..") return std::string();
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return std::string();
  // readlink adds no terminating NUL, so the string is built from the returned length.
  std::string program(self, static_cast<size_t>(n));
  size_t slash = program.rfind('/');
  if (slash == std::string::npos) return std::string();
  // For a program at /opt/t/bin/x and the name "a.json" this gives
  // /opt/t/bin/../share/tolmer/a.json; the ".." is left for the system to resolve.
  std::string path = program.substr(0, slash) + "/../share/tolmer/" + name;
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::string();
  return path;
}

namespace {
std::mutex& OutputMutex() {
  // Allocated and never freed, so the mutex still exists for a thread that writes a line while
  // static objects are being destroyed.
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}
}  // namespace

void NSWriteLine(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  std::lock_guard<std::mutex> lock(OutputMutex());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

NSReadLineResult NSReadStandardInputLine(std::string* line, size_t maxBytes) {
  line->clear();
  bool too_long = false;
  bool any = false;
  for (;;) {
    // Reads without locking the stream, which requires that one thread at a time reads standard
    // input.
    int c = getc_unlocked(stdin);
    if (c == EOF) {
      if (!any) return NSReadLineResult::End;
      break;  // a last line without "\n" still counts
    }
    any = true;
    if (c == '\n') break;
    // Past the limit, bytes are read but not stored, so the next call starts on a fresh line. With
    // maxBytes 4, "abcd" is returned as a Line, while "abcde" is consumed up to its "\n" and
    // reported as TooLong.
    if (line->size() < maxBytes) {
      line->push_back(static_cast<char>(c));
    } else {
      too_long = true;
    }
  }
  if (too_long) {
    line->clear();
    return NSReadLineResult::TooLong;
  }
  return NSReadLineResult::Line;
}
