// The body of one client request, read from the client once and sent again
// on every leg of the request (each candidate, each authorisation step).
// Its first few MiB stay in memory; the rest of a larger body goes to a
// temporary file that has no name from the moment it is opened, so it is
// gone with the handler, however the request ends.
#pragma once

#include <cstddef>
#include <functional>
#include <istream>
#include <string>
#include <vector>

#include <Poco/Types.h>

namespace Tarnwick {

class RequestBody {
 public:
  // The bytes kept in memory; a body up to this size needs no file.
  static constexpr size_t kMemoryLimit = 4 * 1024 * 1024;

  explicit RequestBody(size_t memoryLimit = kMemoryLimit) : _memoryLimit(memoryLimit) {}
  ~RequestBody();
  RequestBody(const RequestBody&) = delete;
  RequestBody& operator=(const RequestBody&) = delete;

  // Up to `size` bytes into `buffer`; 0 at the end of the body.
  using Source = std::function<size_t(char* buffer, size_t size)>;

  // Replaces the body with what `readSome` gives until it gives nothing.
  // Raises Poco::IOException when the temporary file cannot be made or
  // written, and passes on what `readSome` raises.
  void readFrom(const Source& readSome);
  // The same from a stream; its own state tells whether the client's body
  // came whole.
  void readFrom(std::istream& in);
  // Adds bytes at the end; raises Poco::IOException like readFrom.
  void append(const char* data, size_t length);
  // The same for the first `length` bytes of `piece`, which the body may
  // take over for the next sends from its file, giving a buffer back in its
  // place: fresh bytes then go out without being read back from the file.
  void appendPiece(std::string& piece, size_t length);
  // Drops the bytes held in memory: a body that will never be sent again
  // keeps only what it has not sent yet. Does nothing once the body has a
  // file. Offsets stay those of the whole body; sending a dropped byte
  // raises Poco::IllegalStateException.
  void release();
  void clear();
  void swap(RequestBody& other) noexcept;

  Poco::Int64 size() const { return _size; }
  bool empty() const { return _size == 0; }
  bool inFile() const { return _fd >= 0; }
  // The bytes held in memory now.
  size_t inMemory() const { return _memory.size(); }

  // Sends what the non-blocking socket `socketFd` takes of the bytes from
  // `offset` on, at most `length`; returns the count (0 when it takes
  // nothing now). Raises Poco::IOException on a failure.
  size_t sendSome(int socketFd, Poco::Int64 offset, size_t length);
  // The same for any bytes.
  static size_t sendBytes(int socketFd, const char* data, size_t length);

  // Where temporary files go, in the order tried: the user's cache folder
  // (on disk, so a large body takes no memory), the runtime folder, /tmp.
  static std::vector<std::string> spillDirectories();

 private:
  void spill();
  void fillWindow(Poco::Int64 at);

  size_t _memoryLimit;
  std::string _memory;
  Poco::Int64 _memoryStart = 0;  // the body offset of _memory's first byte
  int _fd = -1;
  Poco::Int64 _size = 0;
  // The part of the file (offsets within it) that the last send read.
  std::string _window;
  Poco::Int64 _windowStart = 0;
  size_t _windowLength = 0;
};

}  // namespace Tarnwick
