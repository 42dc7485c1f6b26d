#include "Core/RequestBody.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>

namespace Tarnwick {

POCO_IMPLEMENT_EXCEPTION(BodyStoreException, Poco::IOException, "Cannot keep the request body")

namespace {

constexpr size_t kReadPiece = 256 * 1024;
constexpr size_t kWindow = 256 * 1024;

std::atomic<size_t> gMemoryInUse{0};

std::string absoluteEnv(const char* name) {
  const char* value = std::getenv(name);
  // An unset, empty or relative value gives an empty string: a relative path would depend on the
  // current directory.
  return value != nullptr && value[0] == '/' ? std::string(value) : std::string();
}

// A file only this process can reach: created without a name where the file
// system allows it, else named (mode 0600, a fresh name) and unlinked at once.
int openUnnamed(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // Only these errors mean that nameless files are not supported here. Any other is returned at
  // once, with errno intact for spill to report.
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  std::string path = dir + "/tarnwick-body-XXXXXX";
  // mkostemp writes the name it chose into `path`, which is what the unlink below needs.
  fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(path.c_str());
  return fd;
}

[[noreturn]] void raiseFileError(const char* what, int error) {
  throw BodyStoreException(std::string("Cannot keep the request body in a temporary file: ") + what + ": " +
                           std::strerror(error));
}

}  // namespace

RequestBody::~RequestBody() { clear(); }

void RequestBody::clear() {
  _file.reset();
  _memory = Memory();
  _memoryStart = 0;
  std::string().swap(_piece);
  std::string().swap(_window);
  _windowStart = _windowLength = 0;
  _size = 0;
}

void RequestBody::swap(RequestBody& other) noexcept {
  std::swap(_memoryLimit, other._memoryLimit);
  std::swap(_memory, other._memory);
  std::swap(_memoryStart, other._memoryStart);
  _piece.swap(other._piece);
  _file.swap(other._file);
  std::swap(_folder, other._folder);
  std::swap(_size, other._size);
  _window.swap(other._window);
  std::swap(_windowStart, other._windowStart);
  std::swap(_windowLength, other._windowLength);
}

std::vector<std::string> RequestBody::makeSpillDirectories() {
  std::vector<std::string> dirs;
  std::string cache = absoluteEnv("XDG_CACHE_HOME");
  if (cache.empty()) {
    const std::string home = absoluteEnv("HOME");
    if (!home.empty()) cache = home + "/.cache";
  }
  if (!cache.empty()) {
    ::mkdir(cache.c_str(), 0700);  // as a desktop session would have made it
    dirs.push_back(cache);
  }
  const std::string runtime = absoluteEnv("XDG_RUNTIME_DIR");
  if (!runtime.empty()) dirs.push_back(runtime);
  dirs.emplace_back("/tmp");
  return dirs;
}

void RequestBody::spill(size_t after) {
  int error = 0;
  const std::vector<std::string> dirs = makeSpillDirectories();
  for (size_t i = after; i < dirs.size(); ++i) {
    _file.reset(openUnnamed(dirs[i]));
    if (_file.valid()) {
      _folder = i;
      return;
    }
    error = errno;
  }
  raiseFileError("open", error);
}

void RequestBody::moveFile(int error) {
  // A full disk (or a quota) in one folder need not fail the upload while
  // another has room.
  const Poco::Int64 length = _size - fileStart();
  const std::vector<std::string> dirs = makeSpillDirectories();
  for (size_t i = _folder + 1; i < dirs.size(); ++i) {
    FileDescriptor next(openUnnamed(dirs[i]));
    if (!next.valid()) continue;
    std::vector<char> piece(kWindow);
    Poco::Int64 copied = 0;
    while (copied < length) {
      const ssize_t got = ::pread(_file.get(), piece.data(),
                                  static_cast<size_t>(std::min<Poco::Int64>(length - copied, kWindow)), copied);
      if (got <= 0 || ::write(next.get(), piece.data(), static_cast<size_t>(got)) != got) break;
      copied += got;
    }
    if (copied < length) {
      error = errno;
      continue;
    }
    _file.swap(next);
    _folder = i;
    return;
  }
  raiseFileError("write", error);
}

void RequestBody::append(const char* data, size_t length) {
  if (!_file.valid()) {
    size_t kept = std::min(length, _memoryLimit - _memory.size);
    if (!_memory.reserve(_memory.size + kept)) kept = _memory.capacity - _memory.size;
    if (kept > 0) std::memcpy(_memory.data.get() + _memory.size, data, kept);
    _memory.size += kept;
    _size += static_cast<Poco::Int64>(kept);
    data += kept;
    length -= kept;
    if (length == 0) return;
    spill();
  }
  while (length > 0) {
    const ssize_t n = ::write(_file.get(), data, length);
    if (n < 0) {
      if (errno != EINTR) moveFile(errno);
      continue;
    }
    data += n;
    length -= static_cast<size_t>(n);
    _size += n;
  }
}

size_t RequestBody::memoryInUse() { return gMemoryInUse.load(std::memory_order_relaxed); }

size_t RequestBody::takeMemory(size_t wanted) {
  size_t used = gMemoryInUse.load(std::memory_order_relaxed);
  for (;;) {
    const size_t got = std::min(wanted, kMemoryBudget - std::min(used, kMemoryBudget));
    if (got == 0) return 0;
    if (gMemoryInUse.compare_exchange_weak(used, used + got, std::memory_order_relaxed)) return got;
  }
}

void RequestBody::giveMemory(size_t bytes) { gMemoryInUse.fetch_sub(bytes, std::memory_order_relaxed); }

void RequestBody::raiseSendError(int error) {
  const std::string text = std::strerror(error);
  if (error == ECONNRESET || error == EPIPE) throw Poco::Net::ConnectionResetException(text);
  throw Poco::Net::NetException("Failed to send the request body: " + text);
}

RequestBody::Memory::Memory(Memory&& other) noexcept
    : data(std::move(other.data)), size(std::exchange(other.size, 0)), capacity(std::exchange(other.capacity, 0)) {}

RequestBody::Memory& RequestBody::Memory::operator=(Memory&& other) noexcept {
  if (this == &other) return *this;
  giveMemory(capacity);
  data = std::move(other.data);
  size = std::exchange(other.size, 0);
  capacity = std::exchange(other.capacity, 0);
  return *this;
}

RequestBody::Memory::~Memory() { giveMemory(capacity); }

bool RequestBody::Memory::reserve(size_t wanted) {
  if (wanted <= capacity) return true;
  const size_t more = takeMemory(std::max(wanted, capacity * 2) - capacity);
  if (more == 0) return false;
  const size_t grown = capacity + more;
  auto bigger = std::make_unique_for_overwrite<char[]>(grown);
  if (size > 0) std::memcpy(bigger.get(), data.get(), size);
  data = std::move(bigger);
  capacity = grown;
  return grown >= wanted;
}

size_t RequestBody::appendRead(size_t most, const Source& readSome) {
  if (!_file.valid() && _memory.size + most <= _memoryLimit && _memory.reserve(_memory.size + most)) {
    const size_t n = readSome(_memory.data.get() + _memory.size, most);
    _memory.size += n;
    _size += static_cast<Poco::Int64>(n);
    return n;
  }
  if (_piece.size() < most) _piece.resize(most);
  const size_t n = readSome(_piece.data(), most);
  if (n > 0) appendPiece(n);
  return n;
}

void RequestBody::appendPiece(size_t length) {
  if (!_file.valid()) {
    append(_piece.data(), length);
    return;
  }
  const Poco::Int64 at = _size - fileStart();
  append(_piece.data(), length);
  _window.swap(_piece);
  _windowStart = at;
  _windowLength = length;
}

void RequestBody::reserve(Poco::Int64 expected) {
  if (!_file.valid() && expected > 0)
    _memory.reserve(static_cast<size_t>(std::min<Poco::Int64>(expected, static_cast<Poco::Int64>(_memoryLimit))));
}

void RequestBody::release() {
  if (_file.valid()) return;
  _memoryStart += static_cast<Poco::Int64>(_memory.size);
  _memory.size = 0;
}

void RequestBody::readFrom(const Source& readSome) {
  clear();
  while (appendRead(kReadPiece, readSome) > 0) {
  }
}

void RequestBody::readFrom(std::istream& in) {
  readFrom([&in](char* buffer, size_t size) {
    // The last read may fail with fewer bytes than asked, and gcount still tells how many came.
    // The read after that gives 0 and ends the loop.
    in.read(buffer, static_cast<std::streamsize>(size));
    return static_cast<size_t>(in.gcount());
  });
}

size_t RequestBody::sendSome(int socketFd, Poco::Int64 offset, size_t length) {
  length = static_cast<size_t>(std::min<Poco::Int64>(static_cast<Poco::Int64>(length), _size - offset));
  if (length == 0) return 0;
  const char* data;
  const Poco::Int64 inMemory = fileStart();
  if (offset < _memoryStart) throw Poco::IllegalStateException("The request body's start has been dropped");
  if (offset < inMemory) {
    data = _memory.data.get() + (offset - _memoryStart);
    length = std::min(length, static_cast<size_t>(inMemory - offset));
  } else {
    // The file is read through a window that a send only partly taken
    // leaves in place for the next one. (sendfile would save the copy but
    // cannot be kept from raising SIGPIPE.)
    const Poco::Int64 at = offset - inMemory;
    if (at < _windowStart || at >= _windowStart + static_cast<Poco::Int64>(_windowLength)) fillWindow(at);
    const size_t inWindow = static_cast<size_t>(at - _windowStart);
    data = _window.data() + inWindow;
    length = std::min(length, _windowLength - inWindow);
  }
  return sendBytes(socketFd, data, length);
}

size_t RequestBody::sendBytes(int socketFd, const char* data, size_t length) {
  for (;;) {
    const ssize_t n = ::send(socketFd, data, length, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    raiseSendError(errno);
  }
}

void RequestBody::fillWindow(Poco::Int64 at) {
  _window.resize(kWindow);
  const Poco::Int64 fileSize = _size - fileStart();
  const size_t want = static_cast<size_t>(std::min<Poco::Int64>(kWindow, fileSize - at));
  size_t got = 0;
  while (got < want) {
    const ssize_t n = ::pread(_file.get(), _window.data() + got, want - got, static_cast<off_t>(at) + got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) raiseFileError("read", errno);
    if (n == 0) raiseFileError("read", EIO);  // the file is shorter than what was written
    got += static_cast<size_t>(n);
  }
  _windowStart = at;
  _windowLength = got;
}

}  // namespace Tarnwick
