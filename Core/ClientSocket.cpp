#include "Core/ClientSocket.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

#include <Poco/Exception.h>
#include <Poco/Net/HTTPBufferAllocator.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>

namespace Tarnwick {

int ClientSocketImpl::receiveBytes(void* buffer, int length, int flags) {
  // The first read of a head that starts on an empty buffer follows the
  // poll that found the socket readable: no second poll for it.
  if (_inHead && _headDeadline && !std::exchange(_headReadable, false)) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(*_headDeadline -
                                                                            std::chrono::steady_clock::now());
    if (left.count() <= 0 || !poll(Poco::Timespan(left.count()), SELECT_READ)) {
      _headExpired = true;
      throw Poco::TimeoutException("The request head did not arrive in time");
    }
  }
  const int n = Poco::Net::StreamSocketImpl::receiveBytes(buffer, length, flags);
  noteReceived(buffer, n);
  if (n <= 0) return n;
  const char* bytes = static_cast<const char*>(buffer);
  if (_inHead) {
    _received.append(bytes, static_cast<size_t>(n));
    // The library would wait for header lines that an HTTP/0.9 request
    // never sends, until the head's deadline: such a request line is
    // refused as soon as it is complete.
    const size_t start = _received.find_first_not_of("\r\n");
    const size_t end = start == std::string::npos ? start : _received.find('\n', start);
    if (end != std::string::npos) {
      const std::string_view line = std::string_view(_received).substr(start, end - start);
      const size_t first = line.find(' ');
      if (first == std::string_view::npos ||
          line.find(' ', line.find_first_not_of(' ', first)) == std::string_view::npos) {
        _lineRefusal = "The request line names no HTTP version (HTTP/0.9 is not served)";
        throw Poco::Net::MessageException(_lineRefusal);
      }
    }
  } else {
    // Outside a head only the bytes that may still wait unread in the
    // session's buffer matter: those of its last refill, at most its size.
    const size_t keep = std::min<size_t>(static_cast<size_t>(n), Poco::Net::HTTPBufferAllocator::BUFFER_SIZE);
    _received.assign(bytes + n - keep, keep);
  }
  return n;
}

Poco::Net::SocketAddress ClientSocketImpl::address() {
  if (!_local) _local = RememberedTimeoutsSocketImpl::address();
  return *_local;
}

void ClientSocketImpl::startHead(size_t unread, std::chrono::milliseconds deadline) {
  _received.erase(0, _received.size() - std::min(unread, _received.size()));
  _inHead = true;
  _headExpired = false;
  _lineRefusal.clear();
  _headReadable = unread == 0;
  _headDeadline.reset();
  if (deadline.count() > 0) _headDeadline = std::chrono::steady_clock::now() + deadline;
}

std::string ClientSocketImpl::endHead(size_t unread) {
  _inHead = false;
  _headDeadline.reset();
  std::string head = _received.substr(0, _received.size() - std::min(unread, _received.size()));
  _received.erase(0, head.size());
  return head;
}

Poco::Net::SocketImpl* ClientListeningSocketImpl::acceptConnection(Poco::Net::SocketAddress& clientAddr) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  int fd;
  do {
    fd = ::accept4(sockfd(), reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) error();
  clientAddr = Poco::Net::SocketAddress(reinterpret_cast<const sockaddr*>(&address), length);
  return new ClientSocketImpl(fd, clientAddr);
}

}  // namespace Tarnwick
