/*
 * Reads a whole regular file into a string up to a byte limit, and puts a refusal into words for a
 * report. Type and size are first checked by path; the type is checked again on the open
 * descriptor and the size again while reading. The contents stay empty unless the result is Read.
 */
#include "platform/BoundedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/FileDescriptor.h"

namespace Tarnwick {

// A FIFO or a device at the path is refused before it is opened, and once
// more after (the path may have changed in between).
BoundedRead readBoundedFile(const std::string& path, size_t maxBytes, std::string& contents, int& error) {
  contents.clear();
  error = 0;
  // Must run straight after the failing call, because it reads errno. ENOENT becomes Missing
  // whatever result was passed in.
  auto failed = [&error](BoundedRead result) {
    error = errno;
    return errno == ENOENT ? BoundedRead::Missing : result;
  };
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return failed(BoundedRead::Failed);
  if (!S_ISREG(info.st_mode)) return BoundedRead::NotRegular;
  if (static_cast<unsigned long long>(info.st_size) > maxBytes) return BoundedRead::TooLarge;
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return failed(BoundedRead::Failed);
  if (::fstat(fd.get(), &info) != 0) return failed(BoundedRead::Failed);
  if (!S_ISREG(info.st_mode)) return BoundedRead::NotRegular;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      contents.clear();
      return BoundedRead::Failed;
    }
    if (n == 0) return BoundedRead::Read;
    contents.append(buffer, static_cast<size_t>(n));
    // The file may have grown since the stat, so the limit is checked after each chunk and the
    // string never exceeds it by more than one buffer.
    if (contents.size() > maxBytes) {
      contents.clear();
      return BoundedRead::TooLarge;
    }
  }
}

std::string boundedReadProblem(BoundedRead read, int error, size_t maxBytes) {
  switch (read) {
    case BoundedRead::Failed: return std::string("cannot be read (") + std::strerror(error) + ")";
    case BoundedRead::NotRegular: return "is not a regular file";
    // The shift turns bytes into whole MiB: 1048576 prints as 1.
    case BoundedRead::TooLarge: return "is larger than " + std::to_string(maxBytes >> 20) + " MiB";
    case BoundedRead::Read:
    case BoundedRead::Missing: break;
  }
  return {};
}

}  // namespace Tarnwick
