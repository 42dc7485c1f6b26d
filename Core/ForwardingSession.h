// The client session of one request towards a parent proxy or an origin
// server. It connects as the library's session does, but waits for the
// connection with one poll(2) instead of the library's wait, which builds
// and tears down an epoll set for every call: the engine opens a connection
// for every request. Every response head it receives is checked strictly,
// and can be held to a deadline.
//
// Heads go out and come in as the library's session sends and receives
// them, without its streams: each of those takes its buffer from a pool
// behind one lock for the whole engine, and every request would pass that
// lock a dozen times. A response's body stream is made only for a reader
// that asks for it; the relay of most answers reads the socket itself.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <string>

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Timespan.h>
#include <Poco/Timestamp.h>

namespace Tarnwick {

class ForwardingSession : public Poco::Net::HTTPClientSession {
 public:
  ForwardingSession();

  // The byte-level reads of the session's buffer, for the strict chunked
  // reader.
  using Poco::Net::HTTPSession::get;
  using Poco::Net::HTTPSession::peek;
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

  // Sends the head of `request` alone, connecting first when the session
  // is not connected (or must connect again). Its body, framed as the head
  // declares, is the caller's to send on socket(). Returns the head as
  // sent.
  std::string sendRequestHead(Poco::Net::HTTPRequest& request);

  // Receives the head of the answer to the request last sent (100 Continue
  // skipped) and returns it as the library would write it. Raises
  // MalformedMessageException for a head whose status or Content-Length
  // cannot be trusted; such a head is never relayed.
  std::string receiveResponseHead(Poco::Net::HTTPResponse& response);
  // The body of the answer last received, framed as its head says (none
  // for a HEAD request or a status without one), made on the first call.
  // REQUIRES: after receiveResponseHead.
  std::istream& responseBody();
  // How the head received last frames its body: chunked, or by the length
  // it declares (-1 for none, or for a chunked body or none at all).
  // REQUIRES: after receiveResponseHead.
  bool chunkedAnswer() const { return _bodyFraming == BodyFraming::Chunked; }
  Poco::Int64 declaredAnswerLength() const { return _bodyFraming == BodyFraming::Length ? _bodyLength : -1; }

  // From now on until endHeadDeadline, every read of the socket waits at
  // most until `timeout` from now and raises Poco::TimeoutException after
  // it: an answer head, interim answers included, comes whole in that time
  // however its bytes trickle, where each byte would renew a read timeout.
  void startHeadDeadline(Poco::Timespan timeout);
  void endHeadDeadline();

 protected:
  // REQUIRES: one timeout for connecting, sending and receiving (the
  // one-value setTimeout).
  void connect(const Poco::Net::SocketAddress& address) override;

 private:
  // When the last request went out, for the keep-alive timeout.
  Poco::Timestamp _lastRequest;
  // The peer said it closes the connection after its last answer.
  bool _mustReconnect = false;
  // The last request was a HEAD: its answer has no body.
  bool _headRequest = false;
  // The framing of the last answer's body, read from its head.
  enum class BodyFraming { None, Chunked, Length, ToClose } _bodyFraming = BodyFraming::None;
  Poco::Int64 _bodyLength = 0;
  std::unique_ptr<std::istream> _responseBody;
};

}  // namespace Tarnwick
