#include "platform/GroupContainer.h"

#include <cerrno>
#include <cstdlib>

#include <sys/stat.h>

#include "platform/Identity.h"

namespace Tarnwick {

namespace {

const char* nonEmptyVariable(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

bool isDirectory(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

bool GroupContainer::makeDirectories(const std::string& directory, mode_t mode) {
  if (directory.empty()) return false;
  if (isDirectory(directory)) return true;
  std::string::size_type slash = directory.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !makeDirectories(directory.substr(0, slash), mode)) return false;
  if (::mkdir(directory.c_str(), mode) == 0) return true;
  return errno == EEXIST && isDirectory(directory);
}

std::optional<std::string> GroupContainer::path() {
  std::string base;
  if (const char* dataHome = nonEmptyVariable("XDG_DATA_HOME")) {
    base = dataHome;
  } else if (const char* home = nonEmptyVariable("HOME")) {
    base = std::string(home) + "/.local/share";
  } else {
    return std::nullopt;
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string container = base + "/" + kApplicationGroupIdentifier;
  if (!makeDirectories(container, 0700)) return std::nullopt;
  return container;
}

std::optional<std::string> GroupContainer::filePath(std::string_view relative) {
  std::optional<std::string> container = path();
  if (!container) return std::nullopt;
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  return *container + "/" + std::string(relative);
}

}  // namespace Tarnwick
