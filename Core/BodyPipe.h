// Bytes of a request body on their way from the client's socket to the
// peer's through a pipe: splice(2) moves the client's pages into it without
// a copy, and they leave it a piece at a time, copied once, where reading
// them in and sending them out would copy every byte twice on the handler's
// one thread. For a body that no leg sends again only: what has gone
// through the pipe is kept nowhere.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/posix/FileDescriptor.h"

namespace Tarnwick {

class BodyPipe {
 public:
  // What a pipe asks to hold (the system's default upper size for a user's
  // pipe), taken from the bodies' memory budget while the pipe lives: it
  // holds pages of the client's bytes that would otherwise sit in the
  // store.
  static constexpr size_t kCapacity = 1024 * 1024;
  // The most the pipe hands the peer's socket in one send. Its bytes are
  // copied out of the pipe rather than spliced: a peer's receive window
  // grows on copied segments, while the client's pages spliced on to it
  // kept a peer's window (seen with nginx on loopback) at its first size,
  // and the upload at two thirds of the rate. Also taken from the budget.
  static constexpr size_t kSendPiece = 256 * 1024;

  // Opens the pipe; valid() is false when the system or the budget refuse.
  BodyPipe();
  ~BodyPipe();
  BodyPipe(const BodyPipe&) = delete;
  BodyPipe& operator=(const BodyPipe&) = delete;

  bool valid() const { return _write.valid(); }
  // The bytes in the pipe.
  size_t size() const { return _size; }
  // What the next fill may move; 0 while the pipe is full.
  size_t room() const { return _full ? 0 : _capacity - _size; }

  // Moves what `socketFd` has, at most `most` bytes, into the pipe. Returns
  // the count, 0 at the end of the stream, or -1 when nothing could move now
  // (the pipe ran out of slots before its bytes: room() is 0 until the next
  // send). Raises Poco::Net::NetException on a failure.
  long fillFrom(int socketFd, size_t most);
  // Sends what the non-blocking socket `socketFd` takes of the pipe's
  // bytes, at most `most` and at most one piece; returns the count (0 when
  // it takes nothing now).
  // Raises like RequestBody::sendBytes.
  size_t sendTo(int socketFd, size_t most);

 private:
  FileDescriptor _read;
  FileDescriptor _write;
  size_t _capacity = 0;  // also what the pipe holds of the budget
  size_t _size = 0;      // in the pipe and in the piece not yet sent
  bool _full = false;
  std::unique_ptr<char[]> _piece;  // what the last read took out of the pipe
  size_t _pieceSize = 0;
  size_t _pieceSent = 0;
};

}  // namespace Tarnwick
