#include "Core/BodyPipe.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <Poco/Net/NetException.h>

#include "Core/RequestBody.h"

namespace Tarnwick {

namespace {

// splice(2) into a socket cannot be told MSG_NOSIGNAL: a peer that is gone
// raises SIGPIPE at the calling thread. Blocked here, the signal stays
// pending and is taken back, so a process that has not ignored it (a test,
// an embedding program) is not ended by a peer that hung up.
class SigpipeHeld {
 public:
  SigpipeHeld() {
    sigemptyset(&_pipe);
    sigaddset(&_pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &_pipe, &_previous);
  }
  ~SigpipeHeld() { pthread_sigmask(SIG_SETMASK, &_previous, nullptr); }
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;

  // Takes back the SIGPIPE that a failed send raised, unless one was
  // pending before.
  void discardRaised() {
    if (sigismember(&_previous, SIGPIPE) == 1) return;
    const timespec none{};
    while (sigtimedwait(&_pipe, nullptr, &none) < 0 && errno == EINTR) {
    }
  }

 private:
  sigset_t _pipe;
  sigset_t _previous;
};

}  // namespace

BodyPipe::BodyPipe() {
  const size_t taken = RequestBody::takeMemory(kCapacity);
  if (taken < kCapacity) {
    RequestBody::giveMemory(taken);
    return;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    RequestBody::giveMemory(kCapacity);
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
    _read.reset();
    _write.reset();
  }
}

BodyPipe::~BodyPipe() { RequestBody::giveMemory(_capacity); }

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
      // An empty pipe has room: it was the socket that had nothing.
      _full = _size > 0;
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
  SigpipeHeld held;
  for (;;) {
    const ssize_t n = ::splice(_read.get(), nullptr, socketFd, nullptr, most, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n >= 0) {
      _size -= static_cast<size_t>(n);
      if (n > 0) _full = false;
      return static_cast<size_t>(n);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    const int error = errno;
    if (error == EPIPE) held.discardRaised();
    RequestBody::raiseSendError(error);
  }
}

}  // namespace Tarnwick
