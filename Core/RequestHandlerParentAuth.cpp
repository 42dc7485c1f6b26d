#include "Core/RequestHandlerParentAuth.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <sstream>
#include <string_view>
#include <vector>

#include <poll.h>
#include <sys/socket.h>

#include <Poco/Buffer.h>
#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/NullStream.h>
#include <Poco/StreamCopier.h>
#include <Poco/String.h>
#include <Poco/Timestamp.h>
#include <Poco/URI.h>

#include "Core/AbortRegistry.h"
#include "Core/HopByHop.h"
#include "Core/MessageFraming.h"
#include "Core/MessageHead.h"
#include "Core/Tunnel.h"

namespace Tarnwick {

namespace {

constexpr std::streamsize kRelayChunk = 64 * 1024;
// What one send of the request body offers the socket.
constexpr size_t kBodyPiece = 256 * 1024;
// Interim answers are a status line and a few fields; anything longer is
// left to the response parser.
constexpr size_t kMaxInterimHead = 8192;
// Interim answers kept for the dump of one exchange; a flood of them is
// only counted.
constexpr size_t kMaxDumpedInterim = 8;
const Poco::Timespan kInterimRestWait(0, 20 * 1000);

const char kTransparentProxyText[] =
    "Web server returns HTTP/407, is a transparent proxy in the way? Request denied for security reasons.";
const char kNoTlsText[] =
    "Tarnwick does not speak TLS to web servers: an https:// URI goes through a tunnel (CONNECT), not as a "
    "plain request.";
const char kUnaskedUpgradeText[] = "The server switched protocols, which the request did not ask for.";
const char kOrigin407Body[] =
    "The web server returns HTTP/407 (possibly transparent proxy?). That error can not be returned to the user "
    "for security reasons.";

RequestLogLevel_Enum resultTypeFor(int status) {
  if (status >= 500) return RequestLogLevel::HTTP_5xx;
  if (status >= 400) return RequestLogLevel::HTTP_4xx;
  if (status >= 300) return RequestLogLevel::HTTP_3xx;
  return RequestLogLevel::HTTP_OK;
}

// Length of the interim (1xx) answer head at the start of `data`; 0 when
// more bytes are needed to tell or to see its end; npos when it is not an
// interim answer (101 is a final one).
size_t interimHeadLength(std::string_view data) {
  constexpr std::string_view kVersion = "HTTP/1.";
  const size_t known = std::min(data.size(), kVersion.size());
  if (data.substr(0, known) != kVersion.substr(0, known)) return std::string::npos;
  if (data.size() < 12) return 0;  // "HTTP/1.1 1xx"
  const auto digit = [&](size_t i) { return data[i] >= '0' && data[i] <= '9'; };
  if (!digit(7) || data[8] != ' ' || data[9] != '1' || !digit(10) || !digit(11) || data.substr(9, 3) == "101")
    return std::string::npos;
  // The head ends with an empty line (CRLF, or a bare LF as parsers allow).
  for (size_t i = data.find('\n'); i != std::string::npos; i = data.find('\n', i + 1)) {
    if (i + 1 < data.size() && data[i + 1] == '\n') return i + 2;
    if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n') return i + 3;
  }
  return data.size() >= kMaxInterimHead ? std::string::npos : 0;
}

uint16_t checkedPort(uint32_t port) {
  if (port < 1 || port > 65535) {
    throw Poco::InvalidArgumentException(Poco::format("Parent proxy port %u is out of range", port));
  }
  return static_cast<uint16_t>(port);
}

}  // namespace

RequestHandlerParentAuth::~RequestHandlerParentAuth() {
  // The request is over and its connection is never reused. Closed the
  // ordinary way, it would sit in TIME_WAIT on this side for a minute, and
  // with one connection per request those sockets fill the ephemeral ports
  // towards a busy parent or origin, so that every later connect searches
  // the port range for a free one. Reset instead: nothing is left to send
  // and nothing more is wanted from the peer.
  try {
    if (_session.connected()) _session.socket().setLinger(true, 0);
  } catch (const Poco::Exception&) {
    // The connection is gone already; it closes as it can.
  }
}

Poco::Timespan RequestHandlerParentAuth::sessionTimeout() const {
  // Whole seconds, at least one: a zero timeout would mean "wait forever"
  // to some calls and "fail at once" to others.
  double seconds = _settings.server().http_session_timeout();
  if (!(seconds >= 1)) seconds = 1;
  seconds = std::min(std::floor(seconds), static_cast<double>(INT_MAX));
  return Poco::Timespan(static_cast<long>(seconds), 0);
}

void RequestHandlerParentAuth::prepareSession() {
  // A fresh connection per candidate; nothing of the previous one survives.
  _session.reset();
  _parentResponseStream = nullptr;
  Poco::Net::HTTPClientSession::ProxyConfig noProxy;
  noProxy.authMethod = Poco::Net::HTTPClientSession::PROXY_AUTH_NONE;  // we manage Proxy-Authorization
  _session.setProxyConfig(noProxy);
  _session.setKeepAlive(true);
  const Poco::Timespan timeout = sessionTimeout();
  _session.setTimeout(timeout);
  // Below the session timeout the library would reconnect silently between
  // the legs of a connection-bound handshake.
  _session.setKeepAliveTimeout(std::max(timeout, Poco::Timespan(60, 0)));
}

void RequestHandlerParentAuth::readRequestBody() {
  if (_requestBodyRead || _clientRequest->getMethod() == Poco::Net::HTTPRequest::HTTP_CONNECT) return;
  if (!_requestBodyFailure.empty()) throw Poco::IOException(_requestBodyFailure);
  const bool chunked = _clientRequest->getChunkedTransferEncoding();
  // Without a declared length or chunked framing a request has no body;
  // reading to the end of the stream would wait for the client to close.
  // A declared length reserves nothing: the body takes room as it comes.
  if (!chunked && !_clientRequest->hasContentLength()) {
    _requestBodyRead = true;
    return;
  }
  try {
    if (chunked) {
      // The library's chunked reader takes a body cut short for a whole one.
      readChunkedRequestBody();
    } else {
      std::istream& in = _clientRequest->stream();
      _requestBody.readFrom(in);
      if (in.bad() || _requestBody.size() != _clientRequest->getContentLength64()) {
        throw Poco::IOException("The client's request body ended early");
      }
    }
  } catch (const Poco::Exception& e) {
    _requestBody.clear();
    _requestBodyFailure = e.message();
    throw;
  }
  _requestBodyRead = true;
}

void RequestHandlerParentAuth::readChunkedRequestBody() {
  auto* serverRequest = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(_clientRequest);
  if (serverRequest == nullptr) throw Poco::IllegalStateException("The client's request body cannot be read");
  ChunkedBodyReader reader(serverRequest->session());
  _requestBody.readFrom([&reader](char* buffer, size_t size) { return reader.read(buffer, size); });
}

void RequestHandlerParentAuth::buildOutgoingRequest() {
  const Poco::Net::HTTPServerRequest& in = *_clientRequest;
  const std::string& method = in.getMethod();
  // User-info in the target is for no one but the client; neither a parent
  // nor an origin gets it.
  const std::string target = withoutUserInfo(in.getURI());
  _outgoingRequest = Poco::Net::HTTPRequest(method, target, Poco::Net::HTTPMessage::HTTP_1_1);
  copyEndToEndFields(in, _outgoingRequest);
  // The client's proxy credentials are meant for Tarnwick: a parent gets
  // only those that the authorisation steps set.
  _outgoingRequest.erase("Proxy-Authorization");
  if (method == Poco::Net::HTTPRequest::HTTP_CONNECT) {
    // The target is host:port either way; a CONNECT carries no body.
    if (!_outgoingRequest.has(Poco::Net::HTTPRequest::HOST)) _outgoingRequest.set(Poco::Net::HTTPRequest::HOST, target);
  } else if (_viaParent) {
    _outgoingRequest.setURI(absoluteFormWithPath(target));
  } else {
    Poco::URI uri(in.getURI());
    if (method == Poco::Net::HTTPRequest::HTTP_OPTIONS && !uri.getHost().empty() && uri.getPathAndQuery().empty()) {
      _outgoingRequest.setURI("*");
    } else {
      _outgoingRequest.setURI(originForm(in.getURI()));
    }
    // The origin gets the authority of the absolute target as its Host, and
    // never the credentials that the client meant for its proxy.
    if (!uri.getHost().empty()) _outgoingRequest.setHost(uri.getHost(), uri.getPort());
  }
  if (in.getChunkedTransferEncoding() || in.hasContentLength()) {
    _outgoingRequest.setContentLength64(_requestBody.size());
  }
  // The client's expectation was met on its own leg: it had its 100 and the
  // body is here whole. Asked again, a parent or origin would only make the
  // body wait for its 100 (or refuse it with 417 when it knows no
  // expectations).
  _outgoingRequest.erase("Expect");
}

void RequestHandlerParentAuth::forwardRequestToRemote() {
  prepareSession();
  try {
    readRequestBody();
  } catch (const MalformedMessageException& e) {
    refuseMalformedRequest(400, e.message());
    return;
  }
  buildOutgoingRequest();
  if (_viaParent) {
    const uint16_t port = checkedPort(_currentParent.port());
    dumpFormattedLine(1, "Forwarding request to parent proxy %s:%d.", _currentParent.host(), static_cast<int>(port));
    _requestInfo.set_parent_proxy_type(ProxyType::HTTP);
    _requestInfo.set_parent_proxy_address(_currentParent.host());
    _requestInfo.set_parent_proxy_port(port);
    _session.setHost(_currentParent.host());
    _session.setPort(port);
    _outgoingRequest.setKeepAlive(true);
  } else {
    Poco::URI uri(_clientRequest->getURI());
    dumpFormattedLine(1, "Connecting directly to %s:%d.", uri.getHost(), static_cast<int>(uri.getPort()));
    _requestInfo.set_parent_proxy_type(ProxyType::NONE);
    if (uri.getHost().empty()) {
      throw Poco::Net::HostNotFoundException("The request target names no host");
    }
    if (Poco::icompare(uri.getScheme(), "https") == 0) {
      // Sent as it came, its cookies and tokens would cross the network in
      // the clear: Tarnwick speaks no TLS to web servers.
      dumpLine(1, kNoTlsText);
      sendResponseWithVerdict(501, RequestLogLevel::MISUSE) << kNoTlsText;
      return;
    }
    _session.setHost(uri.getHost());
    _session.setPort(uri.getPort());
  }

  AbortRegistration registration(_context->abortRegistry(), _session.socket());
  try {
    sendAndReceive();
  } catch (const Poco::Exception& e) {
    // Direct is the last resort after a failed parent: its failure too
    // means the parent cannot be reached.
    const int status = _viaParent || _parentFailed ? ConnectionFailing : ConnectingDirectly;
    const std::string text = e.displayText();
    _context->updateStatistics([&](Statistics& s) {
      s.serverStatus = status;
      s.lastExceptionText = text;
    });
    throw;
  }

  if (statusCode(_parentResponse) != Poco::Net::HTTPResponse::HTTP_PROXY_AUTHENTICATION_REQUIRED) {
    _requestInfo.set_auth_type(AuthType::NONE);
    if (!_viaParent) {
      _context->setServerStatus(ConnectingDirectly);
    } else {
      // The parent answers again: a failure it caused is over.
      _context->updateStatistics([](Statistics& s) {
        if (s.serverStatus == ConnectionFailing || s.serverStatus == AuthFailing) s.serverStatus = WorkingWell;
      });
    }
    refuseUnaskedUpgrade();
    return;
  }
  if (!_viaParent) {
    dumpLine(1, "The web server returns HTTP/407. Spoofing?");
    _context->updateStatistics([](Statistics& s) {
      s.serverStatus = ConnectionFailing;
      s.lastExceptionText = kTransparentProxyText;
    });
    _requestInfo.set_auth_type(AuthType::NONE);
    sendResponseWithVerdict(503, RequestLogLevel::COMMUNICATION_FAILURE) << kOrigin407Body;
    return;
  }
  std::ostringstream first407;
  _parentResponse.write(first407);
  try {
    processRemoteProxyAuth();
  } catch (const Poco::IOException& e) {
    dumpFormattedLine(1, "Lost keepalive connection (%s), reconnecting.", e.displayText());
    _session.reset();
    _parentResponseStream = nullptr;
    _parentResponse.clear();
    std::istringstream kept(first407.str());
    _parentResponse.read(kept);
    processRemoteProxyAuth();
  }
  refuseUnaskedUpgrade();
}

void RequestHandlerParentAuth::refuseUnaskedUpgrade() {
  if (clientResponseSent() || statusCode(_parentResponse) != Poco::Net::HTTPResponse::HTTP_SWITCHING_PROTOCOLS) return;
  // Upgrade is never forwarded, so no request asked for this: what follows
  // on the connection is no HTTP that could be relayed.
  dumpLine(1, kUnaskedUpgradeText);
  _session.reset();
  _parentResponseStream = nullptr;
  sendResponseWithVerdict(502, RequestLogLevel::COMMUNICATION_FAILURE) << kUnaskedUpgradeText;
}

void RequestHandlerParentAuth::sendAndReceive() {
  if (_connectionSpoiled) {
    _session.reset();
    _connectionSpoiled = false;
  } else if (_parentResponseStream && !_parentResponseStream->fail()) {
    // Free the kept-alive connection for the next leg.
    Poco::NullOutputStream discard;
    Poco::StreamCopier::copyStream(*_parentResponseStream, discard, 8192);
  }
  _parentResponseStream = nullptr;
  std::ostream& head = _session.sendRequest(_outgoingRequest);
  head.flush();
  if (!head.good()) {
    if (_session.networkException()) _session.networkException()->rethrow();
    throw Poco::IOException("Failed to send the request");
  }
  bool answeredEarly = false;
  std::vector<std::string> interim;
  if (!_requestBody.empty()) {
    _requestBodySent = true;
    answeredEarly = !sendBodyWatchingForAnswer(interim);
    _connectionSpoiled = answeredEarly;
  }
  dumpLine(1, "Sent request.");
  dumpRequest(1, false, _outgoingRequest);
  dumpInterimAnswers(interim);
  if (answeredEarly) dumpLine(1, "The answer came before the whole request body was sent.");
  dumpLine(1, "Receiving response.");
  // The whole answer head, interim answers included, comes within one
  // session timeout: a peer that keeps sending interim answers, each of
  // which would renew a read timeout, must not hold the request.
  const Poco::Timestamp waitingSince;
  try {
    skipInterimAnswersUntilFinal(waitingSince, interim);
  } catch (...) {
    dumpInterimAnswers(interim);
    throw;
  }
  dumpInterimAnswers(interim);
  for (;;) {
    _parentResponse.clear();
    _parentResponseStream = &_session.receiveResponse(_parentResponse);
    dumpMessage(1, true, _parentResponse);
    // Interim answers (103 Early Hints and the like) precede the real one;
    // a 101 is final (and refused by the caller).
    const int status = statusCode(_parentResponse);
    if (status < 100 || status >= 200 || status == Poco::Net::HTTPResponse::HTTP_SWITCHING_PROTOCOLS) break;
    if (waitingSince.isElapsed(sessionTimeout().totalMicroseconds()))
      throw Poco::TimeoutException("No final answer within the session timeout");
  }
}

void RequestHandlerParentAuth::skipInterimAnswersUntilFinal(const Poco::Timestamp& since,
                                                            std::vector<std::string>& interim) {
  // Bytes the session holds already are beyond a look at the socket; the
  // library reads on from them.
  if (_session.buffered() > 0 || !_session.connected()) return;
  const Poco::Timestamp::TimeDiff timeout = sessionTimeout().totalMicroseconds();
  const int fd = _session.socket().impl()->sockfd();
  bool incomplete = false;
  for (;;) {
    const Poco::Timestamp::TimeDiff left = timeout - since.elapsed();
    if (left <= 0) throw Poco::TimeoutException("No final answer within the session timeout");
    // The socket stays readable while the rest of an interim head is
    // awaited: then only a short wait.
    const Poco::Timestamp::TimeDiff wait = incomplete ? std::min(left, kInterimRestWait.totalMicroseconds()) : left;
    pollfd entry{fd, POLLIN, 0};
    const int rc = ::poll(incomplete ? nullptr : &entry, incomplete ? 0 : 1, static_cast<int>((wait + 999) / 1000));
    if (rc < 0) {
      if (errno == EINTR) continue;
      throw Poco::Net::NetException("Failed to wait for the answer", errno);
    }
    if (rc == 0 && !incomplete) continue;  // the time left is checked above
    if (!skipInterimAnswer(interim, incomplete)) return;
  }
}

bool RequestHandlerParentAuth::sendBodyWatchingForAnswer(std::vector<std::string>& interim) {
  // A parent may answer (407, say) without reading a large body; writing it
  // blindly would then block on full socket buffers while the answer waits
  // unread. So the body goes out in pieces, each only when the socket takes
  // it, and a final answer stops the sending. An interim answer (100
  // Continue, 103) is read on the way and the body goes on.
  Poco::Net::StreamSocket& socket = _session.socket();
  const Poco::Timespan timeout = sessionTimeout();
  socket.setBlocking(false);
  struct BlockingAgain {
    Poco::Net::StreamSocket& socket;
    ~BlockingAgain() {
      try {
        socket.setBlocking(true);
      } catch (const Poco::Exception&) {
      }
    }
  } blockingAgain{socket};
  const int fd = socket.impl()->sockfd();
  const Poco::Int64 total = _requestBody.size();
  Poco::Int64 sent = 0;
  // Part of an interim answer has come: the socket stays readable until the
  // rest is there, so only the sending is waited for meanwhile, briefly.
  bool interimIncomplete = false;
  Poco::Timestamp lastProgress;
  while (sent < total) {
    if (lastProgress.isElapsed(timeout.totalMicroseconds()))
      throw Poco::TimeoutException("Timed out sending the request body");
    Poco::Net::Socket::SocketList readable, writable{socket}, failed;
    if (!interimIncomplete) readable.push_back(socket);
    Poco::Net::Socket::select(readable, writable, failed, interimIncomplete ? kInterimRestWait : timeout);
    if (!readable.empty()) {
      // Interim answers are no progress: only body bytes taken are.
      if (!skipInterimAnswer(interim, interimIncomplete)) return false;
      continue;
    }
    if (writable.empty()) continue;
    const size_t n = _requestBody.sendSome(fd, sent, kBodyPiece);
    if (n > 0) {
      sent += static_cast<Poco::Int64>(n);
      lastProgress.update();
      interimIncomplete = false;
    }
  }
  return true;
}

bool RequestHandlerParentAuth::skipInterimAnswer(std::vector<std::string>& interim, bool& incomplete) {
  incomplete = false;
  const int fd = _session.socket().impl()->sockfd();
  std::string head(kMaxInterimHead, '\0');
  ssize_t n;
  do {
    n = ::recv(fd, head.data(), head.size(), MSG_PEEK);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;  // closed or failed: receiving the answer says which
  head.resize(static_cast<size_t>(n));
  const size_t length = interimHeadLength(head);
  if (length == std::string::npos) return false;
  if (length == 0) {
    incomplete = true;
    return true;
  }
  head.resize(length);
  // The bytes are there (just seen), so this takes them at once.
  for (size_t taken = 0; taken < length;) {
    const ssize_t got = ::recv(fd, head.data() + taken, length - taken, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw Poco::Net::NetException("Failed to read an interim answer");
    taken += static_cast<size_t>(got);
  }
  if (interim.size() < kMaxDumpedInterim)
    interim.push_back(std::move(head));
  else
    ++_interimNotDumped;
  return true;
}

void RequestHandlerParentAuth::dumpInterimAnswers(std::vector<std::string>& interim) {
  for (const std::string& head : interim) dumpHead(1, true, head);
  if (_interimNotDumped > 0) dumpFormattedLine(1, "(%z more interim answers.)", _interimNotDumped);
  interim.clear();
  _interimNotDumped = 0;
}

std::ostream& RequestHandlerParentAuth::sendParentHead() {
  Poco::Net::HTTPServerResponse& out = *_clientResponse;
  const int status = statusCode(_parentResponse);
  // Framing and connection handling are ours towards the client: keep the
  // server's keep-alive decision, copy only the end-to-end fields.
  bool keepAlive = out.getKeepAlive();
  out.clear();
  out.setVersion(_parentResponse.getVersion());
  out.setStatusAndReason(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status), _parentResponse.getReason());
  copyEndToEndFields(_parentResponse, out);
  const bool bodyless = !parentResponseHasBody();
  if (_parentResponse.getChunkedTransferEncoding()) {
    out.erase(Poco::Net::HTTPMessage::CONTENT_LENGTH);
  }
  if (!bodyless && !out.hasContentLength()) {
    if (_clientRequest->getVersion() == Poco::Net::HTTPMessage::HTTP_1_1) {
      out.setVersion(Poco::Net::HTTPMessage::HTTP_1_1);  // chunked needs it, whatever the parent spoke
      out.setChunkedTransferEncoding(true);
    } else {
      keepAlive = false;  // an HTTP/1.0 client reads to the end of the connection
    }
  }
  out.setKeepAlive(keepAlive);
  // The head waits in the stream's buffer: relayParentBody sends it together
  // with the body bytes already at hand, so a small answer leaves in one piece.
  return out.send();
}

void RequestHandlerParentAuth::flushToClient(std::ostream& body) {
  body.flush();
  if (!body.good()) throw Poco::Net::NetException("Failed to send the response to the client");
}

bool RequestHandlerParentAuth::parentResponseHasBody() const {
  const int status = statusCode(_parentResponse);
  return _outgoingRequest.getMethod() != Poco::Net::HTTPRequest::HTTP_HEAD && status >= 200 &&
         status != Poco::Net::HTTPResponse::HTTP_NO_CONTENT && status != Poco::Net::HTTPResponse::HTTP_NOT_MODIFIED;
}

void RequestHandlerParentAuth::relayParentBody(std::ostream& body) {
  if (!parentResponseHasBody()) {
    flushToClient(body);
    return;
  }
  AbortRegistration registration(_context->abortRegistry(), _session.socket());
  try {
    const bool chunkedIn = _parentResponse.getChunkedTransferEncoding();
    const Poco::Int64 expected = !chunkedIn && _parentResponse.hasContentLength() ? _parentResponse.getContentLength64() : -1;
    auto* serverRequest = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(_clientRequest);
    Poco::Int64 relayed;
    if (!chunkedIn && !_clientResponse->getChunkedTransferEncoding() && serverRequest != nullptr) {
      relayed = relayUnframedBody(body, serverRequest->socket(), expected);
    } else {
      relayed = relayBodyThroughStreams(body);
    }
    flushToClient(body);
    if (relayed < expected) {
      throw Poco::IOException("The connection closed before the response body was complete");
    }
  } catch (...) {
    abortClientConnection();
    throw;
  }
}

Poco::Int64 RequestHandlerParentAuth::relayUnframedBody(std::ostream& body, Poco::Net::StreamSocket& client,
                                                        Poco::Int64 expected) {
  // Neither side frames the body. What the session read together with the
  // parent's head leaves with the client's head; the rest goes socket to
  // socket in large pieces.
  Poco::Buffer<char> early(0);
  _session.drainBuffer(early);
  Poco::Int64 relayed = static_cast<Poco::Int64>(early.size());
  if (expected >= 0) relayed = std::min(relayed, expected);
  body.write(early.begin(), static_cast<std::streamsize>(relayed));
  flushToClient(body);
  if (expected >= 0 && relayed >= expected) return relayed;
  std::vector<char> buffer(kRelayChunk);
  while (expected < 0 || relayed < expected) {
    const Poco::Int64 want = expected < 0 ? kRelayChunk : std::min<Poco::Int64>(kRelayChunk, expected - relayed);
    const int n = _session.socket().receiveBytes(buffer.data(), static_cast<int>(want));
    if (n <= 0) break;
    sendFully(client, buffer.data(), static_cast<size_t>(n));
    relayed += n;
  }
  return relayed;
}

Poco::Int64 RequestHandlerParentAuth::relayBodyThroughStreams(std::ostream& body) {
  std::vector<char> buffer(kRelayChunk);
  Poco::Int64 relayed = 0;
  if (_parentResponse.getChunkedTransferEncoding()) {
    // Strictly: a chunked body cut short raises, so the client never gets
    // a final chunk for it.
    ChunkedBodyReader reader(_session);
    while (const size_t n = reader.read(buffer.data(), buffer.size())) {
      body.write(buffer.data(), static_cast<std::streamsize>(n));
      flushToClient(body);
      relayed += static_cast<Poco::Int64>(n);
    }
    return relayed;
  }
  std::streambuf& in = *_parentResponseStream->rdbuf();
  // Pass on each piece as it arrives: a slowly streamed body reaches the
  // client without waiting for a full buffer.
  while (in.sgetc() != std::char_traits<char>::eof()) {
    const std::streamsize n = in.sgetn(buffer.data(), std::min<std::streamsize>(in.in_avail(), kRelayChunk));
    body.write(buffer.data(), n);
    flushToClient(body);
    relayed += n;
  }
  return relayed;
}

void RequestHandlerParentAuth::relayParentResponse() {
  const int status = statusCode(_parentResponse);
  _requestInfo.set_http_status(status);
  _requestInfo.set_result_type(resultTypeFor(status));
  std::ostream& body = sendParentHead();
  // The record goes out once the body is through, so that a transfer that
  // broke off is recorded as broken and not as the parent's status.
  try {
    relayParentBody(body);
  } catch (const Poco::Exception& e) {
    dumpFormattedLine(1, "The response body was cut off: %s.", e.displayText());
    _requestInfo.set_result_type(RequestLogLevel::COMMUNICATION_FAILURE);
    dumpLog();
    throw;
  }
  dumpLog();
}

void RequestHandlerParentAuth::abortClientConnection() {
  _clientResponse->setKeepAlive(false);
  if (auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(_clientRequest)) {
    try {
      impl->socket().shutdown();
    } catch (const Poco::Exception&) {
    }
  }
}

void RequestHandlerDefault::tryCandidate() {
  dumpLine(0, "Using default HTTP request handler.");
  if (clientResponseSent()) return;
  if (_requestBodySent && !isIdempotentMethod(_clientRequest->getMethod())) {
    // The previous candidate may have acted on it already.
    dumpLine(1, "Not sending the request again: its body has already gone to another candidate.");
    return;
  }
  forwardRequestToRemote();
  if (clientResponseSent()) return;
  relayParentResponse();
}

}  // namespace Tarnwick
