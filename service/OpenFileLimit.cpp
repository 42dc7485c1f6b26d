#include "service/OpenFileLimit.h"

#include <algorithm>
#include <cerrno>

#include <Poco/Format.h>

namespace Tarnwick {

FileLimitCalls FileLimitCalls::system() {
  return {
      [](rlimit& limit) { return getrlimit(RLIMIT_NOFILE, &limit) == 0; },
      [](const rlimit& limit, int& error) {
        if (setrlimit(RLIMIT_NOFILE, &limit) == 0) return true;
        error = errno;
        return false;
      },
      []() -> std::optional<int32_t> { return std::nullopt; },
  };
}

namespace {

// Two descriptors per connection (client and parent) after a reserve of 100;
// never fewer than 100 connections. Signed, so small limits stay small.
int64_t estimateFor(rlim_t softLimit) { return std::max<int64_t>((static_cast<int64_t>(softLimit) - 100) / 2, 100); }

// Named as Linux names it: the soft limit on open files that was set.
std::string estimateLine(int64_t estimate, rlim_t softLimit) {
  return Poco::format(
      "Estimated max simultaneous connections: %?d (according to the open-file limit RLIMIT_NOFILE=%?d)", estimate,
      static_cast<int64_t>(softLimit));
}

}  // namespace

ConnectionEstimate raiseOpenFileLimit(const FileLimitCalls& calls) {
  ConnectionEstimate result;
  rlimit limit{};
  if (!calls.getLimit(limit)) return result;
  const int32_t maxFiles = calls.maxFilesPerProcess().value_or(kDefaultMaxFiles);
  const rlim_t wanted = maxFiles > 0 ? static_cast<rlim_t>(maxFiles) : 0;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(limit.rlim_max, wanted);
  int error = 0;
  if (calls.setLimit(limit, error)) {
    result.maxConnections = estimateFor(limit.rlim_cur);
    result.line = estimateLine(result.maxConnections, limit.rlim_cur);
    return result;
  }
  if (limit.rlim_cur > static_cast<rlim_t>(kDefaultMaxFiles)) limit.rlim_cur = kDefaultMaxFiles;
  if (calls.setLimit(limit, error)) {
    result.maxConnections = estimateFor(limit.rlim_cur);
    result.line = estimateLine(result.maxConnections, limit.rlim_cur);
    return result;
  }
  result.line = Poco::format("setrlimit failed, arg=%?d errno=%d", static_cast<int64_t>(limit.rlim_cur), error);
  return result;
}

}  // namespace Tarnwick
