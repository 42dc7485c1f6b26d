#include "platform/DefaultsSuite.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "platform/BoundedFile.h"
#include "platform/DefaultsJson.h"
#include "platform/GroupContainer.h"
#include "platform/Identity.h"
#include "platform/LockedFileWrite.h"
#include "platform/sync/Mutex.h"

namespace Tarnwick {

namespace {

// What this process keeps per suite file ("" is the suite without a file).
struct SuiteState {
  DefaultsDictionary registered;
  DefaultsDictionary memory;  // writes of the suite without a file
  bool writeFailed = false;
  std::string reportedProblem;  // until the file reads well again
};

Mutex stateMutex;
std::map<std::string, SuiteState>& states() REQUIRES(stateMutex) {
  static auto* all = new std::map<std::string, SuiteState>;  // outlives static destructors
  return *all;
}

// Ten thousand times what the settings take; nothing larger is read at all,
// so a link to a device or a huge file never fills the memory.
constexpr size_t kMaxFileBytes = 1 << 20;

// One line per trouble with a file, not one per read.
void reportUnreadable(const std::string& path, const std::string& why) {
  MutexLock lock(stateMutex);
  SuiteState& state = states()[path];
  if (state.reportedProblem == why) return;
  state.reportedProblem = why;
  std::fprintf(stderr, "Tarnwick: the defaults file %s %s; reading it as empty\n", path.c_str(), why.c_str());
}

void noteReadWell(const std::string& path) {
  MutexLock lock(stateMutex);
  auto it = states().find(path);
  if (it != states().end()) it->second.reportedProblem.clear();
}

// Changes keys of the file; an empty error text is success.
std::string changeFile(const std::string& path, const DefaultsChanges& changes) {
  std::string error = rewriteLockedFile(path, kMaxFileBytes, [&](const BoundedFile& current, std::string& contents) {
    if (!current.readable()) return "the file " + path + " " + current.problem();
    std::string problem;
    Poco::JSON::Object::Ptr object = current.status == BoundedRead::Read
                                         ? parseDefaultsObject(current.contents, &problem)
                                         : Poco::JSON::Object::Ptr(new Poco::JSON::Object);
    if (!object) {
      // Never drop what a person may still want back: keep the bad file aside.
      reportUnreadable(path, problem);
      const std::string kept = path + ".corrupt";
      if (::rename(path.c_str(), kept.c_str()) != 0)
        return "cannot keep the unreadable " + path + " as " + kept + ": " + std::strerror(errno);
      std::fprintf(stderr, "Tarnwick: kept the unreadable defaults file as %s\n", kept.c_str());
      object = new Poco::JSON::Object;
    }
    applyDefaultsChanges(*object, changes);
    contents = encodeDefaultsObject(*object);
    return std::string();
  });
  if (error.empty()) noteReadWell(path);
  return error;
}

}  // namespace

DefaultsSuite DefaultsSuite::applicationGroupSuite() {
  std::optional<std::string> file = GroupContainer::filePath(std::string("Library/Preferences/") +
                                                             kApplicationGroupIdentifier + ".json");
  return DefaultsSuite(file.value_or(std::string()));
}

DefaultsSuite::DefaultsSuite(std::string filePath) : _filePath(std::move(filePath)) {}

void DefaultsSuite::registerDefaults(const DefaultsDictionary& values) {
  MutexLock lock(stateMutex);
  DefaultsDictionary& registered = states()[_filePath].registered;
  for (const auto& [key, value] : values) registered.insert_or_assign(key, value);
}

DefaultsDictionary DefaultsSuite::readStored(std::string* problem) const {
  if (_filePath.empty()) {
    MutexLock lock(stateMutex);
    return states()[_filePath].memory;
  }
  const BoundedFile file = readBoundedFile(_filePath, kMaxFileBytes);
  if (file.status == BoundedRead::Missing) return {};
  std::string why = file.problem();
  Poco::JSON::Object::Ptr object;
  if (file.status == BoundedRead::Read) object = parseDefaultsObject(file.contents, &why);
  if (!object) {
    reportUnreadable(_filePath, why);
    if (problem) *problem = "the settings file " + _filePath + " " + why;
    return {};
  }
  noteReadWell(_filePath);
  return defaultsOfObject(*object);
}

std::optional<std::string> DefaultsSuite::fileProblem() const {
  std::string problem;
  readStored(&problem);
  if (problem.empty()) return std::nullopt;
  return problem;
}

std::optional<DefaultsValue> DefaultsSuite::storedObjectForKey(const std::string& key) const {
  DefaultsDictionary stored = readStored();
  auto it = stored.find(key);
  if (it == stored.end()) return std::nullopt;
  return it->second;
}

std::optional<DefaultsValue> DefaultsSuite::objectForKey(const std::string& key) const {
  if (std::optional<DefaultsValue> stored = storedObjectForKey(key)) return stored;
  MutexLock lock(stateMutex);
  const DefaultsDictionary& registered = states()[_filePath].registered;
  auto it = registered.find(key);
  if (it == registered.end()) return std::nullopt;
  return it->second;
}

bool DefaultsSuite::boolForKey(const std::string& key) const {
  std::optional<DefaultsValue> value = objectForKey(key);
  return value && defaultsBoolValue(*value);
}

int64_t DefaultsSuite::integerForKey(const std::string& key) const {
  std::optional<DefaultsValue> value = objectForKey(key);
  return value ? defaultsIntegerValue(*value) : 0;
}

std::optional<std::string> DefaultsSuite::stringForKey(const std::string& key) const {
  std::optional<DefaultsValue> value = objectForKey(key);
  if (!value) return std::nullopt;
  if (const std::string* text = std::get_if<std::string>(&*value)) return *text;
  return std::nullopt;
}

void DefaultsSuite::setObject(const std::string& key, const std::optional<DefaultsValue>& value) {
  DefaultsChanges changes;
  changes.emplace(key, value);
  setObjects(changes);
}

void DefaultsSuite::setObjects(const DefaultsChanges& changes) {
  if (changes.empty()) return;
  if (_filePath.empty()) {
    MutexLock lock(stateMutex);
    DefaultsDictionary& memory = states()[_filePath].memory;
    for (const auto& [key, value] : changes) {
      if (value)
        memory.insert_or_assign(key, *value);
      else
        memory.erase(key);
    }
    return;
  }
  std::string error = changeFile(_filePath, changes);
  if (error.empty()) return;
  const std::string keys = changes.size() == 1 ? "key " + changes.begin()->first
                                               : std::to_string(changes.size()) + " keys";
  std::fprintf(stderr, "Tarnwick: defaults %s not saved: %s\n", keys.c_str(), error.c_str());
  MutexLock lock(stateMutex);
  states()[_filePath].writeFailed = true;
}

void DefaultsSuite::removeObject(const std::string& key) { setObject(key, std::nullopt); }
void DefaultsSuite::setBool(const std::string& key, bool value) {
  setObject(key, std::optional<DefaultsValue>(std::in_place, std::in_place_type<bool>, value));
}
void DefaultsSuite::setInteger(const std::string& key, int64_t value) {
  setObject(key, std::optional<DefaultsValue>(std::in_place, std::in_place_type<int64_t>, value));
}
void DefaultsSuite::setString(const std::string& key, const std::string& value) {
  setObject(key, std::optional<DefaultsValue>(std::in_place, std::in_place_type<std::string>, value));
}

bool DefaultsSuite::synchronize() {
  MutexLock lock(stateMutex);
  SuiteState& state = states()[_filePath];
  bool ok = !state.writeFailed;
  state.writeFailed = false;
  return ok;
}

}  // namespace Tarnwick
