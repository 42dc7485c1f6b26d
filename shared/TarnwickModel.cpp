#include "shared/TarnwickModel.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/DefaultsSuite.h"
#include "platform/GroupContainer.h"
#include "shared/Constants.h"

namespace Tarnwick {

namespace {

#ifndef TARNWICK_BUILD_NUMBER
#error "TARNWICK_BUILD_NUMBER comes from the build"
#endif

// The record in the executable: STX, the prefix, the build number, ETX.
// This file is linked into both programs (they register the defaults).
[[gnu::used]] const char kBundleVersionRecord[] = "\x02Tarnwick-CFBundleVersion=" TARNWICK_BUILD_NUMBER "\x03";
constexpr char kRecordPrefix[] = "\x02Tarnwick-CFBundleVersion=";
constexpr size_t kMaxExecutableSize = 512u << 20;

}  // namespace

void TWTarnwickModel::registerAppGroupDefaults() {
  DefaultsSuite suite = DefaultsSuite::applicationGroupSuite();
  registerAppGroupDefaults(suite);
}

void TWTarnwickModel::registerAppGroupDefaults(DefaultsSuite& suite) {
  suite.registerDefaults({
      {kLocalPortKey, DefaultsValue(kRegisteredLocalPort)},
      {kRemotePortKey, DefaultsValue(kRegisteredRemotePort)},
      {kAllowBasicMethodKey, DefaultsValue(true)},
      {kKeepErrorLogKey, DefaultsValue(true)},
  });
}

std::optional<std::string> TWTarnwickModel::errorLogFilePath() {
  return GroupContainer::filePath("Library/Logs/Tarnwick/error.log");
}

std::string TWTarnwickModel::bundleVersion() { return TARNWICK_BUILD_NUMBER; }

std::optional<std::string> TWTarnwickModel::bundleVersionOfExecutable(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size <= 0 || static_cast<size_t>(size) > kMaxExecutableSize) return std::nullopt;
  in.seekg(0);
  std::vector<char> bytes(static_cast<size_t>(size));
  if (!in.read(bytes.data(), size)) return std::nullopt;
  const std::string prefix = kRecordPrefix;
  for (auto at = bytes.begin(); (at = std::search(at, bytes.end(), prefix.begin(), prefix.end())) != bytes.end();
       ++at) {
    // The prefix alone (this reader's own text) ends in NUL, the record in ETX.
    auto value = at + prefix.size();
    auto end = std::find_if(value, bytes.end(), [](char c) { return c == '\x03' || c == '\0'; });
    if (end != bytes.end() && *end == '\x03' && end != value) return std::string(value, end);
  }
  return std::nullopt;
}

}  // namespace Tarnwick
