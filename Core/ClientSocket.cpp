#include "Core/ClientSocket.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include <Poco/Net/HTTPBufferAllocator.h>
#include <Poco/Net/SocketAddress.h>

namespace Tarnwick {

int ClientSocketImpl::receiveBytes(void* buffer, int length, int flags) {
  const int n = Poco::Net::StreamSocketImpl::receiveBytes(buffer, length, flags);
  if (n <= 0) return n;
  const char* bytes = static_cast<const char*>(buffer);
  if (_inHead) {
    _received.append(bytes, static_cast<size_t>(n));
  } else {
    // Outside a head only the bytes that may still wait unread in the
    // session's buffer matter: those of its last refill, at most its size.
    const size_t keep = std::min<size_t>(static_cast<size_t>(n), Poco::Net::HTTPBufferAllocator::BUFFER_SIZE);
    _received.assign(bytes + n - keep, keep);
  }
  return n;
}

void ClientSocketImpl::startHead(size_t unread) {
  _received.erase(0, _received.size() - std::min(unread, _received.size()));
  _inHead = true;
}

std::string ClientSocketImpl::endHead(size_t unread) {
  _inHead = false;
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
  return new ClientSocketImpl(fd);
}

}  // namespace Tarnwick
