/*
 * Points the standard error descriptor itself at an unlinked temporary file, so direct writes are
 * caught as well as stdio output, until the destructor restores the saved descriptor.
 */
#include "tests/framesink/stderr_capture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace scripted {

StderrCapture::StderrCapture() {
  std::fflush(stderr);
  char path[] = "/tmp/framesink-stderr-XXXXXX";
  file_fd_ = mkstemp(path);
  if (file_fd_ < 0) return;
  unlink(path);
  saved_fd_ = dup(STDERR_FILENO);
  dup2(file_fd_, STDERR_FILENO);
}

StderrCapture::~StderrCapture() {
  std::fflush(stderr);
  if (saved_fd_ >= 0) {
    dup2(saved_fd_, STDERR_FILENO);
    close(saved_fd_);
  }
  if (file_fd_ >= 0) close(file_fd_);
}

std::string StderrCapture::Text() const {
  std::fflush(stderr);
  std::string text;
  if (file_fd_ < 0) return text;
  char chunk[4096];
  off_t offset = 0;
  for (;;) {
    // Reads by explicit offset, because moving the file position shared with standard error would
    // misplace later writes.
    const ssize_t count = pread(file_fd_, chunk, sizeof(chunk), offset);
    if (count <= 0) break;
    text.append(chunk, static_cast<size_t>(count));
    offset += count;
  }
  return text;
}

}  // namespace scripted
