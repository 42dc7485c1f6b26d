// The sockets of the engine's client side: a listening socket that accepts
// straight into ClientSocketImpl, and that socket, which keeps the bytes of
// each request head as they came, so that the head can be checked as sent:
// the library parses heads leniently and keeps nothing of the text.
#pragma once

#include <cstddef>
#include <string>

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/ServerSocketImpl.h>
#include <Poco/Net/StreamSocketImpl.h>

namespace Tarnwick {

class ClientSocketImpl : public Poco::Net::StreamSocketImpl {
 public:
  explicit ClientSocketImpl(poco_socket_t fd) : Poco::Net::StreamSocketImpl(fd) {}

  int receiveBytes(void* buffer, int length, int flags) override;

  // A head starts with the `unread` bytes the session holds.
  void startHead(size_t unread);
  // The head just parsed: all that came since startHead but the `unread`
  // bytes behind it.
  std::string endHead(size_t unread);

 private:
  std::string _received;
  bool _inHead = false;
};

class ClientListeningSocketImpl : public Poco::Net::ServerSocketImpl {
 public:
  Poco::Net::SocketImpl* acceptConnection(Poco::Net::SocketAddress& clientAddr) override;
};

// A listening socket whose accepted connections are ClientSocketImpls.
class ClientListeningSocket : public Poco::Net::ServerSocket {
 public:
  ClientListeningSocket() : Poco::Net::ServerSocket(new ClientListeningSocketImpl, true) {}
};

}  // namespace Tarnwick
