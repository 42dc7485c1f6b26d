/*
 * Serves reads and writes of one defaults suite, kept as a JSON file or, when the path is empty,
 * in process memory. A typed read goes through objectForKey to readStored, which parses the file
 * afresh, and falls back to registered values. A write goes through setObject to changeFile, which
 * re-reads the file under a lock, changes one key and replaces the file by rename. Registered
 * values, the write-failure flag and the last reported problem are shared per path in one map
 * guarded by stateMutex. The reading and reporting helpers take that mutex themselves, so callers
 * must not hold it.
 */
#include "platform/DefaultsSuite.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <limits>
#include <sstream>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "platform/BoundedFile.h"
#include "platform/GroupContainer.h"
#include "platform/Identity.h"
#include "platform/posix/FileDescriptor.h"
#include "platform/sync/Mutex.h"

namespace Tarnwick {

namespace {

// What this process keeps per suite file ("" is the suite without a file).
struct SuiteState {
  DefaultsDictionary registered;
  DefaultsDictionary memory;     // writes of the suite without a file
  // Set by a failed file write and cleared by synchronize. It belongs to the path, so the first
  // instance to call synchronize collects a failure made through another.
  bool writeFailed = false;
  std::string reportedProblem;  // until the file reads well again
};

Mutex stateMutex;
// Looking up a path with [] creates its entry. Entries are never erased, and references into a
// std::map stay valid as others are added, but they may be used only while the mutex is held.
std::map<std::string, SuiteState>& states() REQUIRES(stateMutex) {
  static auto* all = new std::map<std::string, SuiteState>;  // outlives static destructors
  return *all;
}

// Ten thousand times what the settings take; nothing larger is read at all,
// so a link to a device or a huge file never fills the memory.
constexpr size_t kMaxFileBytes = 1 << 20;

// write may take only part of the data, so the loop continues from what is done. An interrupted
// call is repeated; a result of zero counts as failure, which keeps the loop from spinning.
bool writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Line and column (from 1) of the byte at `offset`.
std::string positionText(const std::string& text, size_t offset) {
  offset = std::min(offset, text.size());
  size_t line = 1, lineStart = 0;
  for (size_t i = 0; i < offset; ++i)
    if (text[i] == '\n') ++line, lineStart = i + 1;
  return "line " + std::to_string(line) + ", column " + std::to_string(offset - lineStart + 1);
}

// The file's object, or null when the text is not a JSON object; then
// `problem` says why, with the parser's position. An empty file holds
// nothing and is no fault.
Poco::JSON::Object::Ptr parseObject(const std::string& text, std::string* problem = nullptr) {
  bool blank = true;
  // The unsigned type matters: isspace is undefined for negative values, which a plain char may
  // hold for non-ASCII bytes.
  for (unsigned char c : text) blank = blank && std::isspace(c);
  if (blank) return new Poco::JSON::Object;
  std::string why;
  // The parser reads the stream byte by byte, so where it stopped is where
  // the text went wrong.
  std::istringstream in(text);
  try {
    Poco::JSON::Parser parser;
    Poco::Dynamic::Var parsed = parser.parse(in);
    if (parsed.type() == typeid(Poco::JSON::Object::Ptr))
      return parsed.extract<Poco::JSON::Object::Ptr>();
    why = "is not a JSON object";
  } catch (const std::exception& e) {
    const Poco::Exception* poco = dynamic_cast<const Poco::Exception*>(&e);
    // tellg answers -1 while the stream is in a failed state, so the state is cleared before
    // asking. The position is one past the last byte read, hence the minus one; when nothing was
    // read, the first byte is named.
    in.clear();
    const std::streamoff consumed = in.tellg();
    const size_t at = consumed > 0 ? static_cast<size_t>(consumed) - 1 : 0;
    why = "is not valid JSON (" + (poco ? poco->message() : std::string(e.what())) + " at " +
          positionText(text, at) + ")";
  }
  if (problem) *problem = why;
  return nullptr;
}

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
  // Uses find rather than [] so that a good read of a path with no state does not create an entry.
  auto it = states().find(path);
  if (it != states().end()) it->second.reportedProblem.clear();
}

// Numbers, booleans and strings; other JSON values are no defaults values.
std::optional<DefaultsValue> fromJson(const Poco::Dynamic::Var& value) {
  try {
    // Booleans come first because Poco counts bool as an integer type; an integer test placed
    // before this would turn true into 1.
    if (value.isBoolean()) return DefaultsValue(value.extract<bool>());
    if (value.isString()) return DefaultsValue(value.extract<std::string>());
    if (value.isInteger()) {
      if (value.isSigned()) return DefaultsValue(value.convert<int64_t>());
      uint64_t unsignedValue = value.convert<uint64_t>();
      // Unsigned values up to 9223372036854775807 keep their exact integer form; larger ones lose
      // precision as doubles but keep their size and sign.
      if (unsignedValue <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return DefaultsValue(static_cast<int64_t>(unsignedValue));
      return DefaultsValue(static_cast<double>(unsignedValue));
    }
    if (value.isNumeric()) return DefaultsValue(value.convert<double>());
  } catch (const Poco::Exception&) {
  }
  return std::nullopt;
}

Poco::Dynamic::Var toJson(const DefaultsValue& value) {
  return std::visit([](const auto& v) { return Poco::Dynamic::Var(v); }, value);
}

// "/x/a.json" gives "/x", "/a.json" gives "/", and "a.json" gives the current folder.
std::string parentFolder(const std::string& path) {
  std::string::size_type slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Holds an exclusive advisory lock on `<suite>.lock` while it lives. The lock
// sits beside the suite because the suite file itself is replaced by rename.
class WriteLock {
 public:
  // Waits until the present holder lets go. flock belongs to the open file description, and each
  // WriteLock opens its own, so two threads of one process exclude each other as two processes do.
  // The lock file is left in place: if it were deleted, one writer could hold the old file's lock
  // while another locked a new one.
  explicit WriteLock(const std::string& suitePath)
      : _fd(::open((suitePath + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (_fd.get() < 0) return;
    // A signal only interrupts the wait, so it is retried; after any other error locked() stays
    // false and the caller must not write.
    while (::flock(_fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return;
    }
    _locked = true;
  }
  // The body runs before _fd is destroyed, so the descriptor is still there to unlock.
  ~WriteLock() {
    if (_locked) ::flock(_fd.get(), LOCK_UN);
  }
  bool locked() const { return _locked; }

 private:
  FileDescriptor _fd;
  bool _locked = false;
};

std::string errnoText() { return std::strerror(errno); }

// Changes one key of the file under its lock; an empty error text is success.
std::string changeFile(const std::string& path, const std::string& key,
                       const std::optional<DefaultsValue>& value) {
  // The folder must exist before the lock file can be created in it.
  if (!GroupContainer::makeDirectories(parentFolder(path), 0700))
    return "cannot create the folder of " + path;
  WriteLock lock(path);
  if (!lock.locked()) return "cannot lock " + path + ".lock: " + errnoText();

  std::string text;
  int readError = 0;
  // Read only once the lock is held: with an earlier copy, a key that another writer saved in
  // between would be lost by the rename below.
  BoundedRead read = readBoundedFile(path, kMaxFileBytes, text, readError);
  // A file that could not be read for any reason but absence is left alone and the write is
  // refused, since going on would replace its keys with just this one.
  if (read != BoundedRead::Read && read != BoundedRead::Missing)
    return "the file " + path + " " + boundedReadProblem(read, readError, kMaxFileBytes);
  std::string problem;
  Poco::JSON::Object::Ptr object =
      read == BoundedRead::Read ? parseObject(text, &problem) : Poco::JSON::Object::Ptr(new Poco::JSON::Object);
  if (!object) {
    // Never drop what a person may still want back: keep the bad file aside.
    reportUnreadable(path, problem);
    // rename replaces an earlier file of this name, so only the latest bad one is kept. It has to
    // happen before the new file takes over the path; if it fails, nothing is written.
    std::string kept = path + ".corrupt";
    if (::rename(path.c_str(), kept.c_str()) != 0)
      return "cannot keep the unreadable " + path + " as " + kept + ": " + errnoText();
    std::fprintf(stderr, "Tarnwick: kept the unreadable defaults file as %s\n", kept.c_str());
    object = new Poco::JSON::Object;
  }
  if (value)
    object->set(key, toJson(*value));
  else
    object->remove(key);

  std::ostringstream out;
  object->stringify(out);
  // The temporary file lies in the same folder because rename replaces a file atomically only
  // within one file system. mkstemp fills in the X's in place, so the string then holds the real
  // name.
  std::string temporary = path + ".XXXXXX";
  int rawFd = ::mkstemp(temporary.data());
  if (rawFd < 0) return "cannot create a temporary file beside " + path + ": " + errnoText();
  FileDescriptor fd(rawFd);
  // The steps stop at the first failure, so errno still tells its cause below. fsync comes before
  // the rename so that after a crash the path does not name a file whose data never reached the
  // disk.
  bool ok = ::fchmod(fd.get(), 0600) == 0 && writeAll(fd.get(), out.str()) && ::fsync(fd.get()) == 0;
  if (ok) ok = ::rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) {
    // The text is built before unlink, which may change errno.
    std::string error = "cannot write " + path + ": " + errnoText();
    ::unlink(temporary.c_str());
    return error;
  }
  // The path now holds valid JSON, so a later fault is reported anew even if its text is the same
  // as before.
  noteReadWell(path);
  return {};
}

// Skips white space, one sign and leading zeros, then judges by the next character alone: " +007"
// is true by its 7, "yes" is true, while "000", "no" and an empty text are false.
bool stringBoolValue(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  while (i < text.size() && text[i] == '0') ++i;
  if (i == text.size()) return false;
  char c = text[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

// Reads white space, an optional sign and then digits up to the first other character: " -42 MB"
// gives -42, and "MB" gives 0.
int64_t stringIntegerValue(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  uint64_t magnitude = 0;
  // The negative limit is one higher, as int64 reaches down to -9223372036854775808 but up only to
  // 9223372036854775807.
  const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                  : uint64_t(std::numeric_limits<int64_t>::max());
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    magnitude = magnitude * 10 + uint64_t(text[i] - '0');
    if (magnitude >= limit) {
      magnitude = limit;
      break;
    }
  }
  // A magnitude of 2^63 does not fit int64, so it cannot be converted and then negated; the
  // minimum is returned directly.
  if (negative) return magnitude == limit ? std::numeric_limits<int64_t>::min() : -int64_t(magnitude);
  return int64_t(magnitude);
}

// Casting a double outside the int64 range, or NaN, is undefined, so those cases are answered
// first. The upper literal rounds to 2^63 as a double, which is already one too many, hence >=.
// Other values are cut towards zero: -2.7 gives -2.
int64_t doubleIntegerValue(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (value <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

}  // namespace

bool defaultsBoolValue(const DefaultsValue& value) {
  if (const bool* b = std::get_if<bool>(&value)) return *b;
  if (const int64_t* i = std::get_if<int64_t>(&value)) return *i != 0;
  // Any nonzero number is true, so 0.5 is true here although defaultsIntegerValue gives 0 for it.
  if (const double* d = std::get_if<double>(&value)) return *d != 0;
  return stringBoolValue(std::get<std::string>(value));
}

int64_t defaultsIntegerValue(const DefaultsValue& value) {
  if (const bool* b = std::get_if<bool>(&value)) return *b ? 1 : 0;
  if (const int64_t* i = std::get_if<int64_t>(&value)) return *i;
  if (const double* d = std::get_if<double>(&value)) return doubleIntegerValue(*d);
  return stringIntegerValue(std::get<std::string>(value));
}

DefaultsSuite DefaultsSuite::applicationGroupSuite() {
  std::optional<std::string> file = GroupContainer::filePath(
      std::string("Library/Preferences/") + kApplicationGroupIdentifier + ".json");
  return DefaultsSuite(file.value_or(std::string()));
}

DefaultsSuite::DefaultsSuite(std::string filePath) : _filePath(std::move(filePath)) {}

void DefaultsSuite::registerDefaults(const DefaultsDictionary& values) {
  MutexLock lock(stateMutex);
  DefaultsDictionary& registered = states()[_filePath].registered;
  // Merges into the entry for this path, so keys registered earlier and not named in values stay.
  for (const auto& [key, value] : values) registered.insert_or_assign(key, value);
}

DefaultsDictionary DefaultsSuite::readStored(std::string* problem) const {
  if (_filePath.empty()) {
    MutexLock lock(stateMutex);
    return states()[_filePath].memory;
  }
  DefaultsDictionary stored;
  std::string text;
  int readError = 0;
  BoundedRead read = readBoundedFile(_filePath, kMaxFileBytes, text, readError);
  // An absent file is simply an empty suite: nothing is reported and problem stays untouched.
  if (read == BoundedRead::Missing) return stored;
  std::string why = boundedReadProblem(read, readError, kMaxFileBytes);
  Poco::JSON::Object::Ptr object;
  // For a result other than Read the object stays null and why already holds the reason; for Read,
  // why is empty until parseObject finds a fault. Both kinds of failure thus end in the branch
  // below.
  if (read == BoundedRead::Read) object = parseObject(text, &why);
  if (!object) {
    reportUnreadable(_filePath, why);
    if (problem) *problem = "the settings file " + _filePath + " " + why;
    return stored;
  }
  noteReadWell(_filePath);
  for (const auto& [key, value] : *object) {
    // Arrays, nested objects and nulls convert to nothing, so a key with such a value reads as
    // absent here and a registered default can answer for it.
    if (std::optional<DefaultsValue> converted = fromJson(value)) stored.emplace(key, *converted);
  }
  return stored;
}

// Does a full read, so it also has readStored's effect on stderr and on the remembered problem.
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
  // What counts is whether a value is stored, not what it is: a stored false, 0 or empty string
  // still wins over a registered default. The mutex is taken only after this call, because
  // readStored locks it too.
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
  // Numbers and booleans are not turned into text: a stored 5 gives nothing, not "5".
  if (const std::string* text = std::get_if<std::string>(&*value)) return *text;
  return std::nullopt;
}

void DefaultsSuite::setObject(const std::string& key, const std::optional<DefaultsValue>& value) {
  // A write to memory cannot fail the way a file write can, so it leaves writeFailed alone.
  if (_filePath.empty()) {
    MutexLock lock(stateMutex);
    DefaultsDictionary& memory = states()[_filePath].memory;
    if (value)
      memory.insert_or_assign(key, *value);
    else
      memory.erase(key);
    return;
  }
  std::string error = changeFile(_filePath, key, value);
  if (error.empty()) return;
  std::fprintf(stderr, "Tarnwick: defaults key %s not saved: %s\n", key.c_str(), error.c_str());
  // Taken only now because changeFile locks the same mutex when it reports or clears a problem,
  // and because its file work should not hold up other suites.
  MutexLock lock(stateMutex);
  states()[_filePath].writeFailed = true;
}

void DefaultsSuite::removeObject(const std::string& key) { setObject(key, std::nullopt); }
void DefaultsSuite::setBool(const std::string& key, bool value) { setObject(key, DefaultsValue(value)); }
void DefaultsSuite::setInteger(const std::string& key, int64_t value) { setObject(key, DefaultsValue(value)); }
void DefaultsSuite::setString(const std::string& key, const std::string& value) {
  setObject(key, DefaultsValue(value));
}

// The flag is read and reset under one lock, so a failure recorded by another thread is either in
// this answer or left for the next call.
bool DefaultsSuite::synchronize() {
  MutexLock lock(stateMutex);
  SuiteState& state = states()[_filePath];
  bool ok = !state.writeFailed;
  state.writeFailed = false;
  return ok;
}

}  // namespace Tarnwick
