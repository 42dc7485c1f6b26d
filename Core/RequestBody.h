// The body of one client request, read from the client once and sent again
// on every leg of the request (each candidate, each authorisation step).
// Its first few MiB stay in memory; the rest of a larger body goes to a
// temporary file that has no name from the moment it is opened, so it is
// gone with the handler, however the request ends.
#pragma once

#include <cstddef>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include <Poco/Exception.h>
#include <Poco/Types.h>

#include "platform/posix/FileDescriptor.h"

namespace Tarnwick {

// No spill folder could take a body: the machine's trouble, not the
// client's.
POCO_DECLARE_EXCEPTION(, BodyStoreException, Poco::IOException)

class RequestBody {
 public:
  // The bytes kept in memory; a body up to this size needs no file.
  static constexpr size_t kMemoryLimit = 4 * 1024 * 1024;
  // What the memory parts of all bodies in flight hold together, a fixed
  // figure: 16 bodies at their whole memory part, while a desktop rarely
  // uploads more than a few at once. Past it bodies go to their files,
  // which the page cache serves as fast; without it every connection slot
  // could hold kMemoryLimit (about 20 GB at the default slots).
  static constexpr size_t kMemoryBudget = 64 * 1024 * 1024;
  // The bytes of the budget that bodies hold now.
  static size_t memoryInUse();
  // Takes up to `wanted` bytes of the budget for what else holds a body's
  // bytes; returns how many it got, to be given back.
  static size_t takeMemory(size_t wanted);
  static void giveMemory(size_t bytes);

  explicit RequestBody(size_t memoryLimit = kMemoryLimit) : _memoryLimit(memoryLimit) {}
  ~RequestBody();
  RequestBody(const RequestBody&) = delete;
  RequestBody& operator=(const RequestBody&) = delete;

  // Up to `size` bytes into `buffer`; 0 at the end of the body.
  using Source = std::function<size_t(char* buffer, size_t size)>;

  // Replaces the body with what `readSome` gives until it gives nothing.
  // Raises BodyStoreException when no folder can take the temporary file
  // (one that cannot be written moves to the next folder), and passes on
  // what `readSome` raises.
  void readFrom(const Source& readSome);
  // The same from a stream; its own state tells whether the client's body
  // came whole.
  void readFrom(std::istream& in);
  // Adds what one call of `readSome` gives, at most `most` bytes; returns
  // the count (0 at the end of what it reads). The bytes are read straight
  // into the memory part, and once the body has its file they stay in the
  // window of the newest bytes, so fresh bytes go out without being copied
  // or read back. Raises like readFrom.
  size_t appendRead(size_t most, const Source& readSome);
  // Drops the bytes held in memory: a body that will never be sent again
  // keeps only what it has not sent yet. Does nothing once the body has a
  // file. Offsets stay those of the whole body; sending a dropped byte
  // raises Poco::IllegalStateException.
  void release();
  // Makes room in memory for a body of `expected` bytes (at most the
  // memory part), so that it grows without being copied.
  void reserve(Poco::Int64 expected);
  void clear();
  void swap(RequestBody& other) noexcept;

  Poco::Int64 size() const { return _size; }
  bool empty() const { return _size == 0; }
  bool inFile() const { return _file.valid(); }
  // The bytes held in memory now.
  size_t inMemory() const { return _memory.size; }

  // Sends what the non-blocking socket `socketFd` takes of the bytes from
  // `offset` on, at most `length`; returns the count (0 when it takes
  // nothing now). Raises Poco::IOException on a failure.
  size_t sendSome(int socketFd, Poco::Int64 offset, size_t length);
  // The same for any bytes.
  static size_t sendBytes(int socketFd, const char* data, size_t length);
  // Raises what a send of the body that failed with `error` raises.
  [[noreturn]] static void raiseSendError(int error);

  // Where temporary files go, in the order tried: the user's cache folder
  // (on disk, so a large body takes no memory), the runtime folder, /tmp.
  // Makes the cache folder when it is missing.
  static std::vector<std::string> makeSpillDirectories();

 private:
  // Bytes in memory, grown without being filled first; its capacity is
  // taken from the budget and given back with it.
  struct Memory {
    Memory() = default;
    Memory(Memory&& other) noexcept;
    Memory& operator=(Memory&& other) noexcept;
    ~Memory();
    std::unique_ptr<char[]> data;
    size_t size = 0;
    size_t capacity = 0;
    // Grows towards `wanted` as far as the budget allows; false when it
    // could not reach it.
    bool reserve(size_t wanted);
  };

  // Opens the file in the first folder after `after` that takes it.
  void spill(size_t after = 0);
  // The file's folder failed a write with `error`: its bytes move to a
  // file in a later folder, or BodyStoreException is raised.
  void moveFile(int error);
  void append(const char* data, size_t length);
  // The first `length` bytes of _piece, which the window takes over when
  // they go to the file.
  void appendPiece(size_t length);
  void fillWindow(Poco::Int64 at);
  // The body offset of the file's first byte: the file holds what follows
  // the memory part, whose start a release may have dropped.
  Poco::Int64 fileStart() const { return _memoryStart + static_cast<Poco::Int64>(_memory.size); }

  size_t _memoryLimit;
  Memory _memory;
  Poco::Int64 _memoryStart = 0;  // the body offset of _memory's first byte
  std::string _piece;            // what is read for the file
  FileDescriptor _file;
  size_t _folder = 0;  // of the file, in makeSpillDirectories()
  Poco::Int64 _size = 0;
  // The part of the file (offsets within it) that the last send read.
  std::string _window;
  Poco::Int64 _windowStart = 0;
  size_t _windowLength = 0;
};

}  // namespace Tarnwick
