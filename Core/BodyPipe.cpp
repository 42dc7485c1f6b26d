#include "Core/BodyPipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <Poco/Net/NetException.h>

#include "Core/RequestBody.h"

namespace Tarnwick {

BodyPipe::BodyPipe() {
  const size_t taken = RequestBody::takeMemory(kCapacity + kSendPiece);
  if (taken < kCapacity + kSendPiece) {
    RequestBody::giveMemory(taken);
    return;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    RequestBody::giveMemory(kCapacity + kSendPiece);
    return;
  }
  _read.reset(fds[0]);
  _write.reset(fds[1]);
  // A user past the system's pipe allowance keeps the default size.
  ::fcntl(_write.get(), F_SETPIPE_SZ, static_cast<int>(kCapacity));
  const int capacity = ::fcntl(_write.get(), F_GETPIPE_SZ);
  _capacity = capacity > 0 ? std::min(static_cast<size_t>(capacity), kCapacity) : 0;
  RequestBody::giveMemory(kCapacity - _capacity);
  if (_capacity == 0) {
    RequestBody::giveMemory(kSendPiece);
    _read.reset();
    _write.reset();
    return;
  }
  _piece.reset(new char[kSendPiece]);
}

BodyPipe::~BodyPipe() {
  if (valid()) RequestBody::giveMemory(_capacity + kSendPiece);
}

long BodyPipe::fillFrom(int socketFd, size_t most) {
  most = std::min(most, room());
  if (most == 0) return -1;
  for (;;) {
    const ssize_t n = ::splice(socketFd, nullptr, _write.get(), nullptr, most, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n >= 0) {
      _size += static_cast<size_t>(n);
      return static_cast<long>(n);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // An empty pipe has room: it was the socket that had nothing. (What
      // is left of the piece is out of the pipe already.)
      _full = _size > _pieceSize - _pieceSent;
      return -1;
    }
    const std::string text = std::strerror(errno);
    if (errno == ECONNRESET) throw Poco::Net::ConnectionResetException(text);
    throw Poco::Net::NetException("Failed to read the request body: " + text);
  }
}

size_t BodyPipe::sendTo(int socketFd, size_t most) {
  most = std::min(most, _size);
  if (most == 0) return 0;
  if (_pieceSent == _pieceSize) {
    for (;;) {
      const ssize_t n = ::read(_read.get(), _piece.get(), std::min(most, kSendPiece));
      if (n > 0) {
        _pieceSize = static_cast<size_t>(n);
        _pieceSent = 0;
        _full = false;
        break;
      }
      if (n < 0 && errno == EINTR) continue;
      // `_size` counts bytes in the pipe that it did not give.
      throw Poco::Net::NetException(std::string("Failed to read the request body from its pipe: ") +
                                    (n < 0 ? std::strerror(errno) : "end of data"));
    }
  }
  const size_t n = RequestBody::sendBytes(socketFd, _piece.get() + _pieceSent, std::min(most, _pieceSize - _pieceSent));
  _pieceSent += n;
  _size -= n;
  return n;
}

}  // namespace Tarnwick
