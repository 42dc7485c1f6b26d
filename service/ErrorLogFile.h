// The error log's file: a Poco channel that appends one line per message,
// starts a new file each day (the old one keeps its name followed by a time
// stamp) and keeps the seven newest of those. It opens only a regular file
// that belongs to the user, never through a symbolic link: the log carries
// request dumps, and a link planted at its path must not make the service
// append them to a file of someone else's choosing.
#pragma once

#include <ctime>
#include <string>

#include <Poco/Channel.h>

#include "platform/posix/FileDescriptor.h"
#include "platform/sync/Mutex.h"

namespace Tarnwick {

inline constexpr size_t kKeptErrorLogArchives = 7;

class ErrorLogFile final : public Poco::Channel {
 public:
  explicit ErrorLogFile(std::string path);

  // Throws Poco::FileException naming the path and why (a symbolic link, not
  // a regular file, another owner, or the system's reason).
  void open() override EXCLUDES(_mutex);
  void close() override EXCLUDES(_mutex);
  // Opens the file first when it is not open; throws when that fails or the
  // write does.
  void log(const Poco::Message& message) override EXCLUDES(_mutex);

  const std::string& path() const { return _path; }

 protected:
  ~ErrorLogFile() override = default;

 private:
  void openLocked() REQUIRES(_mutex);
  void rotateLocked(std::time_t now) REQUIRES(_mutex);
  void purgeArchives() const;

  const std::string _path;
  Mutex _mutex;
  FileDescriptor _fd GUARDED_BY(_mutex);
  // The local day (year * 1000 + day of the year) the open file belongs to.
  int _day GUARDED_BY(_mutex) = -1;
};

}  // namespace Tarnwick
