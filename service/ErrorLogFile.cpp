#include "service/ErrorLogFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include <Poco/Exception.h>
#include <Poco/Message.h>

namespace Tarnwick {

namespace {

int localDay(std::time_t when) {
  std::tm parts{};
  localtime_r(&when, &parts);
  return (parts.tm_year + 1900) * 1000 + parts.tm_yday;
}

// "20261231235959123": sorts as the files were rotated.
std::string archiveStamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const long milliseconds = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm parts{};
  localtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &parts);
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "%s%03ld", text, milliseconds);
  return stamp;
}

}  // namespace

ErrorLogFile::ErrorLogFile(std::string path) : _path(std::move(path)) {}

void ErrorLogFile::open() {
  MutexLock lock(_mutex);
  if (!_fd.valid()) openLocked();
}

void ErrorLogFile::openLocked() {
  // O_NONBLOCK: a FIFO at the path must not hang the open; it is refused below.
  FileDescriptor fd(::open(_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (!fd.valid()) {
    if (errno == ELOOP) throw Poco::FileException(_path, "is a symbolic link");
    // What a FIFO without a reader (or a device without its driver) answers.
    if (errno == ENXIO) throw Poco::FileException(_path, "is not a regular file");
    throw Poco::FileException(_path, std::strerror(errno));
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) throw Poco::FileException(_path, std::strerror(errno));
  if (!S_ISREG(status.st_mode)) throw Poco::FileException(_path, "is not a regular file");
  if (status.st_uid != ::geteuid()) throw Poco::FileException(_path, "belongs to another user");
  ::fcntl(fd.get(), F_SETFL, O_APPEND);
  _day = localDay(status.st_size > 0 ? status.st_mtime : std::time(nullptr));
  _fd.swap(fd);
}

void ErrorLogFile::close() {
  MutexLock lock(_mutex);
  _fd.reset();
}

void ErrorLogFile::log(const Poco::Message& message) {
  MutexLock lock(_mutex);
  if (!_fd.valid()) openLocked();
  const std::time_t now = std::time(nullptr);
  if (localDay(now) != _day) rotateLocked(now);
  std::string line = message.getText();
  line += '\n';
  size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(_fd.get(), line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw Poco::WriteFileException(_path, std::strerror(errno));
    written += static_cast<size_t>(n);
  }
}

void ErrorLogFile::rotateLocked(std::time_t now) {
  struct stat status {};
  if (::fstat(_fd.get(), &status) == 0 && status.st_size == 0) {
    _day = localDay(now);
    return;
  }
  _fd.reset();
  std::error_code error;
  std::filesystem::rename(_path, _path + "." + archiveStamp(), error);
  purgeArchives();
  openLocked();
}

void ErrorLogFile::purgeArchives() const {
  namespace fs = std::filesystem;
  const fs::path file(_path);
  const std::string prefix = file.filename().string() + ".";
  std::vector<fs::path> archives;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(file.parent_path(), error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0 && entry.is_regular_file(error)) archives.push_back(entry.path());
  }
  if (archives.size() <= kKeptErrorLogArchives) return;
  std::sort(archives.begin(), archives.end());
  for (size_t i = 0; i + kKeptErrorLogArchives < archives.size(); ++i) fs::remove(archives[i], error);
}

}  // namespace Tarnwick
