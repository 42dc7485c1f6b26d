// The service's command line: what a user types in a terminal or a unit
// file. Nothing else is read from it; the settings live in the settings
// file and the keyring.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace Tarnwick {

// sysexits.h's EX_USAGE: the status of a command line the service cannot read.
inline constexpr int kUsageExitStatus = 64;

struct ServiceCommandLine {
  enum class Action {
    Serve,    // no option: run the proxy
    Help,     // --help, -h
    Version,  // --version
    Check,    // --check [URL]
    Refused,  // an option the service does not know; `problem` says which
  };
  Action action = Action::Serve;
  std::optional<std::string> checkURL;
  std::string problem;
};

// `arguments` without the program name.
ServiceCommandLine parseServiceCommandLine(const std::vector<std::string>& arguments);

// The usage text, ending in a line feed.
std::string serviceUsage();

// "TarnwickService 1.0.0 (build 1)" and a line feed.
std::string serviceVersionText();

}  // namespace Tarnwick
