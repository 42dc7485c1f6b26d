// A named set of user defaults shared by the service and the settings
// application: one JSON object in a file (key -> number, boolean or string),
// plus values registered in memory that answer reads of absent keys.
//
// Nothing is cached: every read reads the file, so what another process has
// written is seen at once. Every write changes one key under an advisory
// lock (re-read, change, write a temporary file, rename), so two writers of
// different keys never lose each other's keys and a reader never sees a
// half-written file. The lock is taken on "<file>.lock", since the file
// itself is replaced at every write. Only a regular file of at most 1 MiB is
// read, and its open never blocks; a file that is not that, or not a JSON
// object, reads as empty and is reported once on stderr. All operations are safe from any
// thread; instances are cheap handles and may be copied.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

namespace Tarnwick {

// A stored or registered value: a JSON boolean, integer, other number or string.
using DefaultsValue = std::variant<bool, int64_t, double, std::string>;
using DefaultsDictionary = std::map<std::string, DefaultsValue>;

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

  // Typed reads with the platform's conversions; absent keys give false / 0.
  //   bool: true for a non-zero number, or a string whose first non-blank
  //         character (after a sign and leading zeros) is Y, y, T, t or 1-9.
  //   integer: numbers truncate, true is 1, a string gives its leading decimal
  //         integer ("9000" -> 9000, "abc" -> 0).
  //   string: only string values give a string.
  bool boolForKey(const std::string& key) const;
  int64_t integerForKey(const std::string& key) const;
  std::optional<std::string> stringForKey(const std::string& key) const;

  // Writes one key; an empty value removes it. Creates the file's folder
  // (0700) and the file (0600) when needed. A file that is not a JSON object
  // is first moved aside to "<file>.corrupt". A failure is reported on stderr
  // and makes the next `synchronize` answer false.
  void setObject(const std::string& key, const std::optional<DefaultsValue>& value);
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

// The conversions of the typed reads, for values that come from elsewhere.
bool defaultsBoolValue(const DefaultsValue& value);
int64_t defaultsIntegerValue(const DefaultsValue& value);

}  // namespace Tarnwick
