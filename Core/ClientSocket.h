// The sockets of the engine's client side: a listening socket that accepts
// straight into ClientSocketImpl, and that socket, which keeps the bytes of
// each request head as they came, so that the head can be checked as sent
// (the library parses heads leniently and keeps nothing of the text), and
// holds each head to a deadline: a client that sends a byte now and then
// must not renew the read timeout forever. The library asks for both ends'
// addresses with every request; they never change on one connection, so the
// socket answers from what it learnt at the accept.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/ServerSocketImpl.h>
#include <Poco/Net/SocketAddress.h>

#include "Core/RememberedTimeouts.h"

namespace Tarnwick {

class ClientSocketImpl : public RememberedTimeoutsSocketImpl {
 public:
  ClientSocketImpl(poco_socket_t fd, const Poco::Net::SocketAddress& peer)
      : RememberedTimeoutsSocketImpl(fd), _peer(peer) {}

  int receiveBytes(void* buffer, int length, int flags) override;
  Poco::Net::SocketAddress address() override;
  Poco::Net::SocketAddress peerAddress() override { return _peer; }

  // A head starts with the `unread` bytes the session holds; it must be
  // complete within `deadline` (none when zero). REQUIRES: with no bytes
  // unread, the socket was just found readable.
  void startHead(size_t unread, std::chrono::milliseconds deadline);
  // The head just parsed: all that came since startHead but the `unread`
  // bytes behind it.
  std::string endHead(size_t unread);
  // True once a read failed because the head's deadline had passed.
  bool headExpired() const { return _headExpired; }
  // Why a read refused the head's request line as soon as it came; empty
  // when it did not.
  const std::string& lineRefusal() const { return _lineRefusal; }

 private:
  const Poco::Net::SocketAddress _peer;
  std::optional<Poco::Net::SocketAddress> _local;
  std::string _received;
  bool _inHead = false;
  std::optional<std::chrono::steady_clock::time_point> _headDeadline;
  bool _headExpired = false;
  std::string _lineRefusal;
  bool _headReadable = false;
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
