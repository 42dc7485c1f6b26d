// A named set of user defaults shared by the service and the settings
// application: one JSON object in a file (key -> number, boolean or string),
// plus values registered in memory that answer reads of absent keys.
//
// Nothing is cached: every read reads the file, so what another process has
// written is seen at once. Every write changes its keys under an advisory
// lock (re-read, change, write a temporary file, rename: LockedFileWrite), so
// two writers of different keys never lose each other's keys and a reader
// never sees a half-written file. Only a regular file of at most 1 MiB is
// read, and its open never blocks; a file that is not that, or not a JSON
// object, reads as empty and is reported once on stderr. All operations are safe from any
// thread; instances are cheap handles and may be copied.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/DefaultsValue.h"

namespace Tarnwick {

class DefaultsSuite {
 public:
  // The application-group suite:
  // <group container>/Library/Preferences/<application-group identifier>.json.
  // Without a group container the suite has no file: writes then live only in
  // this process's memory.
  static DefaultsSuite applicationGroupSuite();

  // A suite kept in `filePath` (tests, tools). An empty path means no file.
  explicit DefaultsSuite(std::string filePath);

  const std::string& filePath() const { return _filePath; }

  // Registers values that answer reads of absent keys for every instance of
  // this suite (same file) in this process, for the life of the process.
  // Nothing is stored. Later registrations of a key replace earlier ones.
  void registerDefaults(const DefaultsDictionary& values);

  // The written value, else the registered one, else nothing.
  std::optional<DefaultsValue> objectForKey(const std::string& key) const;
  // What makes the file unreadable (it then reads as empty): not valid JSON
  // (with the parser's line and column), not an object, not a regular file,
  // too large, or no access. The text names the file. Nothing for a file
  // that reads well or does not exist.
  std::optional<std::string> fileProblem() const;

  // The written value only; tells a written key from a registered default.
  std::optional<DefaultsValue> storedObjectForKey(const std::string& key) const;

  // Typed reads with the platform's conversions (DefaultsValue.h); absent
  // keys give false / 0; only string values give a string.
  bool boolForKey(const std::string& key) const;
  int64_t integerForKey(const std::string& key) const;
  std::optional<std::string> stringForKey(const std::string& key) const;

  // Writes one key; an empty value removes it. Creates the file's folder
  // (0700) and the file (0600) when needed. A file that is not a JSON object
  // is first moved aside to "<file>.corrupt". A failure is reported on stderr
  // and makes the next `synchronize` answer false.
  void setObject(const std::string& key, const std::optional<DefaultsValue>& value);
  // Writes all of `changes` in one replacement of the file, as one key is.
  void setObjects(const DefaultsChanges& changes);
  void removeObject(const std::string& key);
  void setBool(const std::string& key, bool value);
  void setInteger(const std::string& key, int64_t value);
  void setString(const std::string& key, const std::string& value);

  // Writes already reach the disk one by one; true when every write since the
  // last call succeeded.
  bool synchronize();

 private:
  DefaultsDictionary readStored(std::string* problem = nullptr) const;

  std::string _filePath;  // empty: no file
};

}  // namespace Tarnwick
