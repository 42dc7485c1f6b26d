#include "service/RequestLoggerPoco.h"

#include <cstdio>

#include <Poco/Exception.h>

namespace Tarnwick {

namespace {
const std::string kSeparator(65, '-');
}

RequestLoggerPoco::RequestLoggerPoco(int minResultType, Poco::Logger* logger)
    : _minResultType(minResultType), _logger(logger) {}

void RequestLoggerPoco::write(const std::string& text) {
  // A log file that cannot be written (full disk, removed folder) must not
  // end the service or the request whose line this is.
  try {
    _logger->critical(text);
    _writeFailing = false;
  } catch (const std::exception& e) {
    if (!_writeFailing) {
      const Poco::Exception* poco = dynamic_cast<const Poco::Exception*>(&e);
      std::fprintf(stderr, "Tarnwick: cannot write the error log: %s\n", poco ? poco->displayText().c_str() : e.what());
    }
    _writeFailing = true;
  }
}

void RequestLoggerPoco::log(const std::string& line) {
  MutexLock lock(_logMutex);
  // stderr too: the journal keeps it under systemd, a terminal shows it, and
  // it still says what happens while the error log is off or cannot be written.
  std::fprintf(stderr, "%s\n", line.c_str());
  write(kSeparator);
  write(line);
}

void RequestLoggerPoco::requestFinished(const FinishedRequestInfo& info) {
  if (info.result_type() < _minResultType) return;
  try {
    MutexLock lock(_logMutex);
    write(kSeparator);
    const std::string& dump = info.communication_dump();
    size_t start = 0;
    while (start < dump.size()) {
      size_t end = dump.find('\n', start);
      if (end == std::string::npos) end = dump.size();
      write(dump.substr(start, end - start));
      start = end + 1;
    }
  } catch (...) {
    // Only allocation can fail here; the request itself is done.
  }
}

bool RequestLoggerPoco::wantsDump(const FinishedRequestInfo& info) { return info.result_type() >= _minResultType; }

void RequestLoggerPoco::statusChanged(uint32_t) {}

void RequestLoggerPoco::setChannel(Poco::AutoPtr<Poco::Channel> channel) {
  MutexLock lock(_logMutex);
  _logger->setChannel(channel);
}

}  // namespace Tarnwick
