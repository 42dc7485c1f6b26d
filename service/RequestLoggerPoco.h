// The engine's listener that writes: log lines and the dumps of failed
// requests go to the logger "full_requests" at priority critical, each entry
// after a separator line of 65 "-"; log lines (not the dumps) also go to
// stderr. The logger's channel (the error-log file)
// is replaced or removed only under the same mutex as the writes, so no write
// ever uses a channel that is being swapped out.
#pragma once

#include <string>

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>

#include "Core/Server.h"
#include "platform/sync/Mutex.h"

namespace Tarnwick {

class RequestLoggerPoco : public EventListener {
 public:
  // REQUIRES: logger outlives this object (the logger registry keeps it).
  RequestLoggerPoco(int minResultType, Poco::Logger* logger);

  void log(const std::string& line) override;
  // Dumps requests whose result_type is at least the minimum. Never throws.
  void requestFinished(const FinishedRequestInfo& info) override;
  // The dumps of those requests only.
  bool wantsDump(const FinishedRequestInfo& info) override;
  void statusChanged(uint32_t serverStatus) override;

  // Makes `channel` the logger's channel (nullptr: write nothing).
  void setChannel(Poco::AutoPtr<Poco::Channel> channel);

 protected:
  ~RequestLoggerPoco() = default;

 private:
  void write(const std::string& text) REQUIRES(_logMutex);

  const int _minResultType;
  Poco::Logger* const _logger;
  Mutex _logMutex;
  bool _writeFailing GUARDED_BY(_logMutex) = false;
};

}  // namespace Tarnwick
