// A file descriptor that closes itself.
#pragma once

#include <unistd.h>

#include <utility>

namespace Tarnwick {

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : _fd(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return _fd; }
  bool valid() const { return _fd >= 0; }
  // Closes the descriptor held, if any, and holds `fd` instead.
  void reset(int fd = -1) {
    if (_fd >= 0) ::close(_fd);
    _fd = fd;
  }
  void swap(FileDescriptor& other) noexcept { std::swap(_fd, other._fd); }

 private:
  int _fd = -1;
};

}  // namespace Tarnwick
