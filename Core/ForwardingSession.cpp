#include "Core/ForwardingSession.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include <Poco/Buffer.h>
#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketImpl.h>
#include <Poco/Net/StreamSocketImpl.h>

#include "Core/MessageFraming.h"
#include "Core/MessageHead.h"
#include "Core/RememberedTimeouts.h"

namespace Tarnwick {

namespace {

// The library's mapping from a system error code to its exceptions.
class SocketErrors : public Poco::Net::SocketImpl {
 public:
  [[noreturn]] static void raise(int code) {
    error(code);
    throw Poco::Net::NetException("socket error", code);  // not reached: error() always throws
  }
};

// Waits until a connect in progress has finished; false when `timeout` passed.
bool waitForConnect(Poco::Net::StreamSocket& socket, const Poco::Timespan& timeout) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(timeout.totalMicroseconds());
  pollfd entry{socket.impl()->sockfd(), POLLIN | POLLOUT, 0};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                            std::chrono::steady_clock::now());
    const int rc = ::poll(&entry, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) SocketErrors::raise(errno);
  }
}

// A socket whose reads can be held to a deadline.
class DeadlineSocketImpl : public RememberedTimeoutsSocketImpl {
 public:
  int receiveBytes(void* buffer, int length, int flags) override {
    int n;
    const std::optional<Poco::Timespan> firstWithin = std::exchange(_firstWithin, std::nullopt);
    if (firstWithin && firstWithin->totalMicroseconds() > 0 && firstWithin == rememberedReceiveTimeout()) {
      // The first read of a deadline as long as the receive timeout needs
      // no poll: the read itself gives up at the deadline (late by the
      // moments since the deadline began). Every answer head starts so.
      try {
        n = Poco::Net::StreamSocketImpl::receiveBytes(buffer, length, flags);
      } catch (const Poco::TimeoutException&) {
        throw Poco::TimeoutException(kLate);
      }
    } else {
      if (_deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(*_deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0 || !waitReadable(left)) throw Poco::TimeoutException(kLate);
      }
      n = Poco::Net::StreamSocketImpl::receiveBytes(buffer, length, flags);
    }
    if (n > 0) _received += static_cast<uint64_t>(n);
    return n;
  }

  // Reads from now on end `within` from now; none when empty.
  void setDeadline(std::optional<Poco::Timespan> within) {
    _deadline.reset();
    _firstWithin = within;
    if (within) _deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(within->totalMicroseconds());
  }
  // Bytes received since the last reset of the count.
  uint64_t received() const { return _received; }
  void resetReceived() { _received = 0; }

 private:
  // One poll(2) (the library's wait builds an epoll set per call).
  bool waitReadable(std::chrono::microseconds left) {
    pollfd entry{sockfd(), POLLIN, 0};
    for (;;) {
      const int rc = ::poll(&entry, 1, static_cast<int>((left.count() + 999) / 1000));
      if (rc >= 0) return rc > 0;
      if (errno != EINTR) SocketErrors::raise(errno);
    }
  }

  static constexpr const char* kLate = "The answer head did not come within the session timeout";

  std::optional<std::chrono::steady_clock::time_point> _deadline;
  // The length of the deadline until its first read.
  std::optional<Poco::Timespan> _firstWithin;
  uint64_t _received = 0;
};

DeadlineSocketImpl* deadlineImpl(Poco::Net::StreamSocket& socket) {
  // A detached socket leaves the session with a plain one.
  return dynamic_cast<DeadlineSocketImpl*>(socket.impl());
}

}  // namespace

ForwardingSession::ForwardingSession() { attachSocket(Poco::Net::StreamSocket(new DeadlineSocketImpl)); }

ForwardingSession::~ForwardingSession() {
  if (!_chunkedStreamHeld) return;
  try {
    socket().setLinger(true, 0);
    socket().close();
  } catch (const Poco::Exception&) {
    // Closed already: the last chunk has nowhere to go.
  }
}

void ForwardingSession::adopt(const Poco::Net::StreamSocket& socket) {
  attachSocket(socket);
  // Whatever an earlier connection left in the read buffer is not this one's.
  Poco::Buffer<char> leftover(0);
  drainBuffer(leftover);
}

Poco::Net::StreamSocket ForwardingSession::release() {
  Poco::Net::StreamSocket kept = detachSocket();
  attachSocket(Poco::Net::StreamSocket(new DeadlineSocketImpl));
  return kept;
}

uint64_t ForwardingSession::answerBytes() {
  const DeadlineSocketImpl* impl = deadlineImpl(socket());
  return impl ? impl->received() : 0;
}

void ForwardingSession::startHeadDeadline(Poco::Timespan timeout) {
  if (DeadlineSocketImpl* impl = deadlineImpl(socket())) impl->setDeadline(timeout);
}

void ForwardingSession::endHeadDeadline() {
  if (DeadlineSocketImpl* impl = deadlineImpl(socket())) impl->setDeadline(std::nullopt);
}

void ForwardingSession::connect(const Poco::Net::SocketAddress& address) {
  Poco::Net::StreamSocket& connection = socket();
  try {
    // Raises at once for errors the system reports without waiting.
    connection.connectNB(address);
    if (!waitForConnect(connection, getTimeout()))
      throw Poco::TimeoutException("connect timed out", address.toString());
    if (const int error = connection.impl()->socketError()) SocketErrors::raise(error);
  } catch (...) {
    if (connection.impl()->initialized()) {
      try {
        connection.setBlocking(true);
      } catch (const Poco::Exception&) {
        // The failure being raised is the one that counts.
      }
    }
    throw;
  }
  connection.setBlocking(true);
  connection.setReceiveTimeout(getTimeout());
  connection.setSendTimeout(getTimeout());
  connection.setNoDelay(true);
  // Whatever a previous connection left in the read buffer is not this one's.
  Poco::Buffer<char> leftover(0);
  drainBuffer(leftover);
}

void ForwardingSession::sendRequestHead(Poco::Net::HTTPRequest& request) {
  // The library still holds the body stream of a request only when that
  // request failed before its response; the connection was closed then, so
  // what the stream writes when sendRequest drops it goes nowhere.
  _bodyByCaller = false;
  if (DeadlineSocketImpl* impl = deadlineImpl(socket())) impl->resetReceived();
  std::ostream& head = sendRequest(request);
  _chunkedStreamHeld = _chunkedStreamHeld || request.getChunkedTransferEncoding();
  head.flush();
  if (!head.good()) {
    if (networkException()) networkException()->rethrow();
    throw Poco::IOException("Failed to send the request");
  }
  _bodyByCaller = true;
}

int ForwardingSession::write(const char* buffer, std::streamsize length) {
  if (_bodyByCaller) return static_cast<int>(length);
  // A chunked stream of an earlier request that was cut off is dropped by
  // the library while it sends the next head, on whatever connection is
  // open then.
  static constexpr std::string_view kLastChunk = "0\r\n\r\n";
  if (_chunkedStreamHeld && std::string_view(buffer, static_cast<size_t>(length)) == kLastChunk)
    return static_cast<int>(length);
  return Poco::Net::HTTPClientSession::write(buffer, length);
}

std::istream& ForwardingSession::receiveResponse(Poco::Net::HTTPResponse& response) {
  std::istream& body = Poco::Net::HTTPClientSession::receiveResponse(response);
  // The library has dropped the request's body stream by now.
  _bodyByCaller = false;
  _chunkedStreamHeld = false;
  // The head as the library would write it, built without a stream: the
  // engine's own code never reads a status outside the library's
  // enumeration.
  checkResponseHead(responseHead(response), response);
  return body;
}

}  // namespace Tarnwick
