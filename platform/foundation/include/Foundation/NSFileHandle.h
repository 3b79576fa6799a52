// File handles and the file manager, as far as the tools need them: check for a file, create an
// empty one, open one for writing without truncating it, write, sync and close.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class NSFileManager {
 public:
  static NSFileManager* defaultManager();
  // True when something (file, directory, ...) exists at `path`.
  bool fileExistsAtPath(const std::string& path) const;
  // Creates the file (replacing what was there) holding `contents` (none: empty). No attributes
  // are supported; pass null. False when the file cannot be made.
  bool createFileAtPath(const std::string& path, const std::vector<uint8_t>* contents,
                        const void* attributes) const;

 private:
  NSFileManager() = default;
};

// Owns one open file descriptor; closes it when destroyed unless closed before.
class NSFileHandle {
 public:
  // Opens an existing file for writing, positioned at offset 0; the file is not truncated.
  // Null when it cannot be opened.
  static std::shared_ptr<NSFileHandle> fileHandleForWritingAtPath(const std::string& path);
  ~NSFileHandle();
  NSFileHandle(const NSFileHandle&) = delete;
  NSFileHandle& operator=(const NSFileHandle&) = delete;

  // -1 once closed.
  int fileDescriptor() const { return fd_; }
  // Writes every byte at the current position, resuming after short writes and signals.
  // False on an error (or when closed); some bytes may have been written then.
  bool writeData(const void* bytes, size_t size);
  bool writeData(const std::vector<uint8_t>& data) { return writeData(data.data(), data.size()); }
  // False with `error` filled (may be null) when close reports a failure or it was closed before.
  bool closeAndReturnError(std::string* error);

 private:
  explicit NSFileHandle(int fd) : fd_(fd) {}
  int fd_ = -1;
};
