#include "app/TWLoginItem.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/GroupContainer.h"
#include "platform/Identity.h"

namespace Tarnwick {

namespace {

std::string trimmed(const std::string& text) {
  // The carriage return is included so that files with CRLF line ends parse alike. Text of blanks
  // alone returns early, since substr would throw for a start of npos.
  const size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(" \t\r") - begin + 1);
}

}  // namespace

std::optional<std::string> TWLoginItem::entryPath() {
  std::string config;
  // A variable that is set but empty counts as unset.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg)
    config = xdg;
  else if (const char* home = std::getenv("HOME"); home && *home)
    config = std::string(home) + "/.config";
  else
    return std::nullopt;
  return config + "/autostart/" + kServiceBundleIdentifier + ".desktop";
}

bool TWLoginItem::isEnabled() {
  auto path = entryPath();
  if (!path) return false;
  std::ifstream in(*path);
  if (!in) return false;
  bool inEntry = false;
  for (std::string line; std::getline(in, line);) {
    line = trimmed(line);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // Each group header switches this on or off, so a Hidden key in another group, such as a
      // desktop action, has no effect.
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    if (!inEntry) continue;
    // Splits at the first equals sign, so a value may contain more of them.
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = trimmed(line.substr(0, equals)), value = trimmed(line.substr(equals + 1));
    if (key == "Hidden" && value == "true") return false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
  }
  // A readable file with no disabling key counts as enabled, even an empty one.
  return true;
}

std::string TWLoginItem::execArgument(const std::string& path) {
  const std::string reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string argument;
  if (path.find_first_of(reserved) == std::string::npos) {
    argument = path;
  } else {
    argument = "\"";
    for (char c : path) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') argument += '\\';
      argument += c;
    }
    argument += "\"";
  }
  // Then the rules of every value: a literal % is %%, a backslash \\.
  std::string value;
  // Has to run after the quoting, because it also doubles the backslashes added there: a$b is
  // first quoted as "a\$b" and then becomes "a\\$b", while 50% becomes 50%%.
  for (char c : argument) {
    if (c == '%') value += '%';
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

std::string TWLoginItem::setEnabled(bool enabled, const std::string& executable) {
  auto path = entryPath();
  if (!path) return "no folder for the autostart entry (neither XDG_CONFIG_HOME nor HOME is set)";
  if (!enabled) {
    std::error_code error;
    std::filesystem::remove(*path, error);
    return error ? "cannot remove " + *path + ": " + error.message() : "";
  }
  const std::string folder = std::filesystem::path(*path).parent_path();
  if (!GroupContainer::makeDirectories(folder, 0700)) return "cannot create " + folder;
  const std::string temporary = *path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Tarnwick\n"
           "Comment=Local proxy that signs in to the parent proxy\n"
           "Exec="
        << execArgument(executable)
        << "\n"
           "Icon=org.tarnwick.Tarnwick\n"
           "X-GNOME-Autostart-enabled=true\n";
    out.flush();
    if (!out) {
      std::filesystem::remove(temporary);
      return "cannot write " + temporary;
    }
  }
  if (std::rename(temporary.c_str(), path->c_str()) != 0) {
    const std::string reason = std::strerror(errno);
    std::filesystem::remove(temporary);
    return "cannot write " + *path + ": " + reason;
  }
  return "";
}

}  // namespace Tarnwick
