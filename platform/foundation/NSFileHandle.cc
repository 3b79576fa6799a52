/*
 * Checks for, creates and writes files directly through POSIX descriptors, with failures returned
 * as false or null rather than thrown. The file manager closes a file again once it has made it,
 * while opening a handle needs the file to exist already, so creation comes first. A handle then
 * owns its descriptor until it is closed or destroyed, and an fd_ of -1 marks it closed.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <Foundation/NSFileHandle.h>

NSFileManager* NSFileManager::defaultManager() {
  static NSFileManager* manager = new NSFileManager;
  return manager;
}

bool NSFileManager::fileExistsAtPath(const std::string& path) const {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool NSFileManager::createFileAtPath(const std::string& path, const std::vector<uint8_t>* contents,
                                     const void*) const {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = true;
  if (contents) {
    size_t done = 0;
    while (done < contents->size()) {
      // A write may take only part of the data: if 4 of 10 bytes are accepted, `done` becomes 4
      // and the next call offers the other 6.
      ssize_t n = write(fd, contents->data() + done, contents->size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      done += static_cast<size_t>(n);
    }
  }
  return close(fd) == 0 && ok;
}

std::shared_ptr<NSFileHandle> NSFileHandle::fileHandleForWritingAtPath(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::shared_ptr<NSFileHandle>(new NSFileHandle(fd));
}

NSFileHandle::~NSFileHandle() {
  if (fd_ >= 0) close(fd_);
}

bool NSFileHandle::writeData(const void* bytes, size_t size) {
  if (fd_ < 0) return false;
  const auto* p = static_cast<const uint8_t*>(bytes);
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd_, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool NSFileHandle::closeAndReturnError(std::string* error) {
  if (fd_ < 0) {
    if (error) *error = "file handle already closed";
    return false;
  }
  int fd = fd_;
  // Cleared before close, so that even after a failed close the destructor does not close the same
  // number again, which may by then belong to another file.
  fd_ = -1;
  if (close(fd) != 0) {
    if (error) *error = std::strerror(errno);
    return false;
  }
  return true;
}
