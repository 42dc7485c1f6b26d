#include "Core/RequestBody.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>

namespace Tarnwick {

namespace {

constexpr size_t kReadPiece = 256 * 1024;
constexpr size_t kWindow = 256 * 1024;

std::string absoluteEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] == '/' ? std::string(value) : std::string();
}

// A file only this process can reach: created without a name where the file
// system allows it, else named (mode 0600, a fresh name) and unlinked at once.
int openUnnamed(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  std::string path = dir + "/tarnwick-body-XXXXXX";
  fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(path.c_str());
  return fd;
}

[[noreturn]] void raiseFileError(const char* what, int error) {
  throw Poco::IOException(std::string("Cannot keep the request body in a temporary file: ") + what + ": " +
                          std::strerror(error));
}

[[noreturn]] void raiseSendError(int error) {
  const std::string text = std::strerror(error);
  if (error == ECONNRESET || error == EPIPE) throw Poco::Net::ConnectionResetException(text);
  throw Poco::Net::NetException("Failed to send the request body: " + text);
}

}  // namespace

RequestBody::~RequestBody() { clear(); }

void RequestBody::clear() {
  if (_fd >= 0) ::close(_fd);
  _fd = -1;
  std::string().swap(_memory);
  _memoryStart = 0;
  std::string().swap(_window);
  _windowStart = _windowLength = 0;
  _size = 0;
}

void RequestBody::swap(RequestBody& other) noexcept {
  std::swap(_memoryLimit, other._memoryLimit);
  _memory.swap(other._memory);
  std::swap(_memoryStart, other._memoryStart);
  std::swap(_fd, other._fd);
  std::swap(_size, other._size);
  _window.swap(other._window);
  std::swap(_windowStart, other._windowStart);
  std::swap(_windowLength, other._windowLength);
}

std::vector<std::string> RequestBody::spillDirectories() {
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

void RequestBody::spill() {
  int error = 0;
  for (const std::string& dir : spillDirectories()) {
    _fd = openUnnamed(dir);
    if (_fd >= 0) return;
    error = errno;
  }
  raiseFileError("open", error);
}

void RequestBody::append(const char* data, size_t length) {
  if (_fd < 0) {
    const size_t kept = std::min(length, _memoryLimit - _memory.size());
    _memory.append(data, kept);
    _size += static_cast<Poco::Int64>(kept);
    data += kept;
    length -= kept;
    if (length == 0) return;
    spill();
  }
  while (length > 0) {
    const ssize_t n = ::write(_fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      raiseFileError("write", errno);
    }
    data += n;
    length -= static_cast<size_t>(n);
    _size += n;
  }
}

void RequestBody::appendPiece(std::string& piece, size_t length) {
  if (_fd < 0) {
    append(piece.data(), length);
    return;
  }
  const Poco::Int64 at = _size - static_cast<Poco::Int64>(_memory.size());
  append(piece.data(), length);
  _window.swap(piece);
  _windowStart = at;
  _windowLength = length;
}

void RequestBody::release() {
  if (_fd >= 0) return;
  _memoryStart += static_cast<Poco::Int64>(_memory.size());
  _memory.clear();
}

void RequestBody::readFrom(const Source& readSome) {
  clear();
  std::string piece(kReadPiece, '\0');
  while (const size_t n = readSome(piece.data(), piece.size())) append(piece.data(), n);
}

void RequestBody::readFrom(std::istream& in) {
  readFrom([&in](char* buffer, size_t size) {
    in.read(buffer, static_cast<std::streamsize>(size));
    return static_cast<size_t>(in.gcount());
  });
}

size_t RequestBody::sendSome(int socketFd, Poco::Int64 offset, size_t length) {
  length = static_cast<size_t>(std::min<Poco::Int64>(static_cast<Poco::Int64>(length), _size - offset));
  if (length == 0) return 0;
  const char* data;
  const Poco::Int64 inMemory = _memoryStart + static_cast<Poco::Int64>(_memory.size());
  if (offset < _memoryStart) throw Poco::IllegalStateException("The request body's start has been dropped");
  if (offset < inMemory) {
    data = _memory.data() + (offset - _memoryStart);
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
  const Poco::Int64 fileSize = _size - static_cast<Poco::Int64>(_memory.size());
  const size_t want = static_cast<size_t>(std::min<Poco::Int64>(kWindow, fileSize - at));
  size_t got = 0;
  while (got < want) {
    const ssize_t n = ::pread(_fd, _window.data() + got, want - got, static_cast<off_t>(at) + got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) raiseFileError("read", errno);
    if (n == 0) raiseFileError("read", EIO);  // the file is shorter than what was written
    got += static_cast<size_t>(n);
  }
  _windowStart = at;
  _windowLength = got;
}

}  // namespace Tarnwick
