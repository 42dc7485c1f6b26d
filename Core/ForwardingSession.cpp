#include "Core/ForwardingSession.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>

#include <Poco/Buffer.h>
#include <Poco/Exception.h>
#include <Poco/Net/HTTPChunkedStream.h>
#include <Poco/Net/HTTPFixedLengthStream.h>
#include <Poco/Net/HTTPStream.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketImpl.h>
#include <Poco/Net/StreamSocketImpl.h>

#include "Core/FieldNames.h"
#include "Core/HeadParser.h"
#include "Core/MessageFraming.h"
#include "Core/MessageHead.h"
#include "Core/RememberedTimeouts.h"
#include "Core/Tunnel.h"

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
    noteReceived(buffer, n);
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

void ForwardingSession::adopt(const Poco::Net::StreamSocket& socket) {
  attachSocket(socket);
  // Whatever an earlier connection left in the read buffer is not this one's.
  Poco::Buffer<char> leftover(0);
  drainBuffer(leftover);
}

Poco::Net::StreamSocket ForwardingSession::release() {
  _responseBody.reset();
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

std::string ForwardingSession::sendRequestHead(Poco::Net::HTTPRequest& request) {
  // What the library's sendRequest does for a session without the
  // library's proxy, which the engine never uses.
  _responseBody.reset();
  const bool keepAlive = getKeepAlive();
  if (((connected() && !keepAlive) || _mustReconnect ||
       _lastRequest.isElapsed(getKeepAliveTimeout().totalMicroseconds())) &&
      !getHost().empty())
    close();
  _mustReconnect = false;
  try {
    if (!connected()) reconnect();
    if (!keepAlive) request.setKeepAlive(false);
    if (firstField(request, Poco::Net::HTTPRequest::HOST) == nullptr && !getHost().empty())
      request.setHost(getHost(), getPort());
    clearException();
    _headRequest = request.getMethod() == Poco::Net::HTTPRequest::HTTP_HEAD;
    if (DeadlineSocketImpl* impl = deadlineImpl(socket())) impl->resetReceived();
    std::string head = requestHead(request, request.getURI());
    sendFully(socket(), head.data(), head.size());
    _lastRequest.update();
    return head;
  } catch (const Poco::Exception&) {
    close();
    throw;
  }
}

std::string ForwardingSession::receiveResponseHead(Poco::Net::HTTPResponse& response) {
  _responseBody.reset();
  do {
    response.clear();
    try {
      HeadParser<ForwardingSession>(*this).readResponse(response);
    } catch (const Poco::Exception&) {
      close();
      if (networkException()) networkException()->rethrow();
      throw;
    }
  } while (statusCode(response) == Poco::Net::HTTPResponse::HTTP_CONTINUE);
  _mustReconnect = getKeepAlive() && !response.getKeepAlive();
  const int status = statusCode(response);
  if (_headRequest || status < 200 || status == Poco::Net::HTTPResponse::HTTP_NO_CONTENT ||
      status == Poco::Net::HTTPResponse::HTTP_NOT_MODIFIED) {
    _bodyFraming = BodyFraming::None;
  } else if (response.getChunkedTransferEncoding()) {
    _bodyFraming = BodyFraming::Chunked;
  } else if (response.hasContentLength()) {
    _bodyFraming = BodyFraming::Length;
    _bodyLength = response.getContentLength64();
  } else {
    _bodyFraming = BodyFraming::ToClose;
  }
  // The head as the library would write it, built without a stream: the
  // engine's own code never reads a status outside the library's
  // enumeration.
  std::string head = responseHead(response);
  checkResponseHead(head, response);
  return head;
}

std::istream& ForwardingSession::responseBody() {
  if (!_responseBody) {
    switch (_bodyFraming) {
      case BodyFraming::None: _responseBody = std::make_unique<Poco::Net::HTTPFixedLengthInputStream>(*this, 0); break;
      case BodyFraming::Chunked: _responseBody = std::make_unique<Poco::Net::HTTPChunkedInputStream>(*this); break;
      case BodyFraming::Length:
        _responseBody = std::make_unique<Poco::Net::HTTPFixedLengthInputStream>(*this, _bodyLength);
        break;
      case BodyFraming::ToClose: _responseBody = std::make_unique<Poco::Net::HTTPInputStream>(*this); break;
    }
  }
  return *_responseBody;
}

}  // namespace Tarnwick
