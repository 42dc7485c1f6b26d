// Raises the soft limit on open files as far as the system allows and
// derives from it how many connections the engine may serve at once.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace Tarnwick {

// The system calls used, replaceable for tests.
struct FileLimitCalls {
  std::function<bool(rlimit&)> getLimit;                    // getrlimit(RLIMIT_NOFILE)
  std::function<bool(const rlimit&, int& error)> setLimit;  // setrlimit(RLIMIT_NOFILE)
  // The system's per-process file maximum ("kern.maxfilesperproc"); Linux
  // has no such value, so the real calls give nothing.
  std::function<std::optional<int32_t>()> maxFilesPerProcess;

  static FileLimitCalls system();
};

struct ConnectionEstimate {
  int64_t maxConnections = 0;  // 0: no estimate could be made
  std::string line;            // the log line; empty when the limits were unreadable
};

// The file maximum taken when the system gives none, and the cap of the
// second attempt (OPEN_MAX).
inline constexpr int32_t kDefaultMaxFiles = 10240;

ConnectionEstimate raiseOpenFileLimit(const FileLimitCalls& calls = FileLimitCalls::system());

}  // namespace Tarnwick
