// Sends standard error to a temporary file while it lives, so a test can read what was written.
#pragma once

#include <string>

namespace scripted {

class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything written to standard error so far.
  std::string Text() const;

 private:
  int saved_fd_ = -1;
  int file_fd_ = -1;
};

}  // namespace scripted
