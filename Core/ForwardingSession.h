// The client session of one request towards a parent proxy or an origin
// server. It connects as the library's session does, but waits for the
// connection with one poll(2) instead of the library's wait, which builds
// and tears down an epoll set for every call: the engine opens a connection
// for every request. Every response head it receives is checked strictly,
// and can be held to a deadline.
#pragma once

#include <cstdint>

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Timespan.h>

namespace Tarnwick {

class ForwardingSession : public Poco::Net::HTTPClientSession {
 public:
  ForwardingSession();
  // A body cut off on its way leaves the library's chunked stream behind,
  // which writes its last chunk when the library's destructor drops it, past
  // this class's write: the connection is reset first, so that no peer
  // takes a cut body for a whole one.
  ~ForwardingSession() override;

  // The byte-level reads of the session's buffer, for the strict chunked
  // reader.
  using Poco::Net::HTTPSession::get;
  using Poco::Net::HTTPSession::read;
  // Bytes read from the socket and not yet taken.
  using Poco::Net::HTTPSession::buffered;

  // Carries on over a connection kept from an earlier request.
  // REQUIRES: the session is not connected.
  void adopt(const Poco::Net::StreamSocket& socket);
  // Hands the connection over to be kept; the session is left unconnected.
  Poco::Net::StreamSocket release();
  // Bytes of an answer received since the last request head went out.
  uint64_t answerBytes();

  // Sends the head of `request` alone. Its body, framed as the head
  // declares, is the caller's to send on socket(): the library's own body
  // stream for the request writes nothing (its chunked stream would end
  // the body with a last chunk of its own when it is dropped).
  void sendRequestHead(Poco::Net::HTTPRequest& request);

  // Raises MalformedMessageException for a head whose status or
  // Content-Length cannot be trusted; such a head is never relayed.
  std::istream& receiveResponse(Poco::Net::HTTPResponse& response) override;

  // From now on until endHeadDeadline, every read of the socket waits at
  // most until `timeout` from now and raises Poco::TimeoutException after
  // it: an answer head, interim answers included, comes whole in that time
  // however its bytes trickle, where each byte would renew a read timeout.
  void startHeadDeadline(Poco::Timespan timeout);
  void endHeadDeadline();

 protected:
  int write(const char* buffer, std::streamsize length) override;

  // REQUIRES: one timeout for connecting, sending and receiving (the
  // one-value setTimeout).
  void connect(const Poco::Net::SocketAddress& address) override;

 private:
  // The request's body goes out past the library (see sendRequestHead).
  bool _bodyByCaller = false;
  // The library may still hold a chunked body stream: from a chunked head
  // until the next response head is received. Whenever the library drops
  // it, the stream writes its last chunk, which must never go out.
  bool _chunkedStreamHeld = false;
};

}  // namespace Tarnwick
