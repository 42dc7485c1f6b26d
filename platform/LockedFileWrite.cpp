/*
 * Runs a lock, read, change and replace cycle that stops at the first step to fail and answers its
 * text. The caller's change fills a string before a temporary file exists, so a problem it reports
 * leaves nothing to clean up. The lock and the descriptor belong to stack objects, which release
 * them on every return.
 */
#include "platform/LockedFileWrite.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/GroupContainer.h"
#include "platform/posix/FileDescriptor.h"

namespace Tarnwick {

namespace {

bool writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string parentFolder(const std::string& path) {
  std::string::size_type slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string errnoText() { return std::strerror(errno); }

// Holds an exclusive advisory lock on `<path>.lock` while it lives.
class WriteLock {
 public:
  explicit WriteLock(const std::string& path)
      : _fd(::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (_fd.get() < 0) return;
    while (::flock(_fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return;
    }
    _locked = true;
  }
  ~WriteLock() {
    // The lock file stays on disk: were it removed, a waiting writer could lock the old inode
    // while a newcomer locks a new one.
    if (_locked) ::flock(_fd.get(), LOCK_UN);
  }
  bool locked() const { return _locked; }

 private:
  FileDescriptor _fd;
  bool _locked = false;
};

}  // namespace

std::string rewriteLockedFile(const std::string& path, size_t maxBytes, const BoundedFileChange& change) {
  if (!GroupContainer::makeDirectories(parentFolder(path), 0700)) return "cannot create the folder of " + path;
  WriteLock lock(path);
  if (!lock.locked()) return "cannot lock " + path + ".lock: " + errnoText();

  std::string contents;
  if (std::string problem = change(readBoundedFile(path, maxBytes), contents); !problem.empty()) return problem;

  std::string temporary = path + ".XXXXXX";
  // mkstemp fills in the XXXXXX in place, so `temporary` then holds the real name for the rename
  // and the unlink.
  int rawFd = ::mkstemp(temporary.data());
  if (rawFd < 0) return "cannot create a temporary file beside " + path + ": " + errnoText();
  FileDescriptor fd(rawFd);
  // Synced before the rename, so that the final name does not come to stand for data still
  // unwritten.
  bool ok = ::fchmod(fd.get(), 0600) == 0 && writeAll(fd.get(), contents) && ::fsync(fd.get()) == 0;
  if (ok) ok = ::rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) {
    // The text is taken before the unlink, which may overwrite errno.
    std::string error = "cannot write " + path + ": " + errnoText();
    ::unlink(temporary.c_str());
    return error;
  }
  return {};
}

}  // namespace Tarnwick
