#include "platform/BoundedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/FileDescriptor.h"

namespace Tarnwick {

namespace {

// The limit in the largest unit that states it exactly.
std::string sizeText(size_t bytes) {
  if (bytes != 0 && bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes != 0 && bytes % (1 << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

BoundedRead readInto(BoundedFile& file, const std::string& path) {
  auto failed = [&file] {
    file.error = errno;
    return errno == ENOENT ? BoundedRead::Missing : BoundedRead::Failed;
  };
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return failed();
  if (!S_ISREG(info.st_mode)) return BoundedRead::NotRegular;
  if (static_cast<unsigned long long>(info.st_size) > file.maxBytes) return BoundedRead::TooLarge;
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return failed();
  if (::fstat(fd.get(), &info) != 0) return failed();
  if (!S_ISREG(info.st_mode)) return BoundedRead::NotRegular;
  file.contents.reserve(static_cast<size_t>(info.st_size));
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed();
    if (n == 0) return BoundedRead::Read;
    file.contents.append(buffer, static_cast<size_t>(n));
    if (file.contents.size() > file.maxBytes) return BoundedRead::TooLarge;
  }
}

}  // namespace

// A FIFO or a device at the path is refused before it is opened, and once
// more after (the path may have changed in between).
BoundedFile readBoundedFile(const std::string& path, size_t maxBytes) {
  BoundedFile file;
  file.maxBytes = maxBytes;
  file.status = readInto(file, path);
  if (file.status != BoundedRead::Read) file.contents.clear();
  return file;
}

std::string BoundedFile::problem() const {
  switch (status) {
    case BoundedRead::Failed: return std::string("cannot be read (") + std::strerror(error) + ")";
    case BoundedRead::NotRegular: return "is not a regular file";
    case BoundedRead::TooLarge: return "is larger than " + sizeText(maxBytes);
    case BoundedRead::Read:
    case BoundedRead::Missing: break;
  }
  return {};
}

}  // namespace Tarnwick
