#include "service/CommandLine.h"

#ifndef TARNWICK_SHORT_VERSION
#error "TARNWICK_SHORT_VERSION comes from the build"
#endif

namespace Tarnwick {

ServiceCommandLine parseServiceCommandLine(const std::vector<std::string>& arguments) {
  ServiceCommandLine line;
  auto refuse = [&line](const std::string& problem) {
    line.action = ServiceCommandLine::Action::Refused;
    line.problem = problem;
    return line;
  };
  if (arguments.empty()) return line;
  const std::string& first = arguments[0];
  if (first == "--help" || first == "-h") {
    line.action = ServiceCommandLine::Action::Help;
  } else if (first == "--version") {
    line.action = ServiceCommandLine::Action::Version;
  } else if (first == "--check") {
    line.action = ServiceCommandLine::Action::Check;
    if (arguments.size() > 1) {
      if (!arguments[1].empty() && arguments[1][0] == '-') return refuse("unknown option '" + arguments[1] + "'");
      line.checkURL = arguments[1];
    }
    if (arguments.size() > 2) return refuse("unexpected argument '" + arguments[2] + "'");
    return line;
  } else if (!first.empty() && first[0] == '-') {
    return refuse("unknown option '" + first + "'");
  } else {
    return refuse("unexpected argument '" + first + "'");
  }
  if (arguments.size() > 1) return refuse("unexpected argument '" + arguments[1] + "'");
  return line;
}

std::string serviceUsage() {
  return "Usage: TarnwickService [--check [URL] | --help | --version]\n"
         "\n"
         "Runs the Tarnwick proxy on 127.0.0.1 and ::1 (port 8079 unless the settings say\n"
         "another), forwarding through the parent proxy of the settings and answering its\n"
         "authentication with the credentials from the keyring or from systemd's\n"
         "credentials (parent-user, parent-password in $CREDENTIALS_DIRECTORY).\n"
         "\n"
         "  --check [URL]  send one request for URL (default: a host that cannot exist,\n"
         "                 as the start-up self-test does) through the route the settings\n"
         "                 choose, with the stored credentials, and print each step; the\n"
         "                 listener is not opened. Exit 0 when the target (or, for the\n"
         "                 default, the parent) answered.\n"
         "  --help, -h     print this text and exit\n"
         "  --version      print the version and exit\n"
         "\n"
         "Settings: ${XDG_DATA_HOME:-~/.local/share}/TARNWICK.org.tarnwick.Tarnwick/Library/\n"
         "Preferences/TARNWICK.org.tarnwick.Tarnwick.json. SIGHUP or the D-Bus command\n"
         "reload-settings re-reads them; SIGTERM and SIGINT stop the service.\n"
         "Log lines go to stderr and, with KeepErrorLog, to the error log.\n"
         "\n"
         "Exit status: 0 stopped as asked; 1 another service runs in this session, or the\n"
         "check failed; 64 the command line could not be read.\n";
}

std::string serviceVersionText() {
  return "TarnwickService " TARNWICK_SHORT_VERSION " (build " TARNWICK_BUILD_NUMBER ")\n";
}

}  // namespace Tarnwick
