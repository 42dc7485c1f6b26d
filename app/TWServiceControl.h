// The service as the settings application sees it: whether it runs (the
// owner of its bus name), its build, starting the embedded copy (the
// TarnwickService beside this program) and the status reports it sends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <Poco/JSON/Object.h>

#include "app/TWStatusImage.h"

namespace Tarnwick {

struct TWRunningService {
  bool busAvailable = false;     // without a bus nothing can be found or stopped
  std::optional<uint32_t> pid;   // of the running service
};

// The status report's keys; "ServerStatus" read as an integer without
// wrapping (nothing for a huge, fractional or non-numeric value).
struct TWStatusReport {
  std::optional<int64_t> serverStatus;
  Poco::JSON::Object::Ptr object;
  // The key's value as text; the empty text when it is missing.
  std::string text(const char* key) const;
};

class TWServiceControl {
 public:
  static TWRunningService runningService();
  static std::string embeddedServicePath();
  static std::optional<std::string> runningServiceVersion(uint32_t pid);
  static std::optional<std::string> embeddedServiceVersion();

  // Starts the embedded service (or `program`) detached: own session, no
  // arguments, stdio on /dev/null. Returns the problem, empty on success.
  static std::string launchService(const std::string& program = embeddedServicePath());

  // The report in a "status-report" object; nothing unless a JSON object.
  static std::optional<TWStatusReport> parseStatusReport(const std::string& text);

  // The image and text key of a status code; any other value (nothing
  // included) is yellow with no text.
  struct Display {
    TWStatusImage image;
    const char* textKey;  // nullptr: the empty text
  };
  static Display displayFor(std::optional<int64_t> code);
};

}  // namespace Tarnwick
