#include "Core/ParentExchange.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string_view>
#include <utility>

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/NullStream.h>
#include <Poco/NumberFormatter.h>
#include <Poco/StreamCopier.h>
#include <Poco/Timestamp.h>
#include <Poco/URI.h>

#include "Core/ExchangeLog.h"
#include "Core/FieldNames.h"
#include "Core/HopByHop.h"
#include "Core/MessageFraming.h"
#include "Core/MessageHead.h"
#include "Core/ProxyChallenge.h"

namespace Tarnwick {

namespace {

// What one send of the request body offers the socket.
constexpr size_t kBodyPiece = 256 * 1024;
// The most of the body sent between two waits on its peers, so that the
// client's bytes and its pace are seen to at least that often.
constexpr size_t kSendRound = 4 * 1024 * 1024;
// Interim answers are a status line and a few fields; anything longer is
// left to the response parser.
constexpr size_t kMaxInterimHead = 8192;
const Poco::Timespan kInterimRestWait(0, 20 * 1000);
// Interim answers kept for the dump of one exchange; a flood of them is
// only counted.
constexpr size_t kMaxDumpedInterim = 8;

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

// A wait for poll(2), rounded up; none (0) waits as long as it takes.
int pollMillis(Poco::Timespan wait) {
  if (wait.totalMicroseconds() <= 0) return -1;
  return static_cast<int>(std::min<Poco::Timespan::TimeDiff>(wait.totalMilliseconds() + 1, INT_MAX));
}

}  // namespace

ParentExchange::~ParentExchange() {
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

void ParentExchange::prepare(Poco::Timespan timeout) {
  // A fresh connection per candidate; nothing of the previous one survives.
  _session.reset();
  _answered = false;
  _reused = false;
  _keptAuthentication = {};
  _startAfresh = nullptr;
  _flooded = false;
  Poco::Net::HTTPClientSession::ProxyConfig noProxy;
  noProxy.authMethod = Poco::Net::HTTPClientSession::PROXY_AUTH_NONE;  // we manage Proxy-Authorization
  _session.setProxyConfig(noProxy);
  _session.setKeepAlive(true);
  _timeout = timeout;
  _session.setTimeout(timeout);
  // Below the session timeout the library would reconnect silently between
  // the legs of a connection-bound handshake.
  _session.setKeepAliveTimeout(std::max(timeout, Poco::Timespan(60, 0)));
}

void ParentExchange::startClientBody(ClientExchange& client, bool replayable, const BodyPace& pace) {
  if (!_bodySent) _replayable = replayable;
  _clientBody.begin(client, _replayable, pace);
  // A longer declared length is framed the same whatever has come, so it
  // waits for none of its bytes: the client's first window of them would
  // hold up the connect and the head, which go out meanwhile.
  if (!_clientBody.chunked() && _clientBody.declaredLength() > static_cast<Poco::Int64>(ClientBody::kPiece)) return;
  // A small body goes out whole and framed by its length, as it would
  // without streaming: a chunked one whose framing breaks never reaches
  // the peer at all.
  _clientBody.readUpTo(static_cast<Poco::Int64>(ClientBody::kPiece));
}

void ParentExchange::buildRequest(const Poco::Net::HTTPServerRequest& in, const Poco::URI& uri, bool viaParent) {
  const std::string& method = in.getMethod();
  // Made afresh in place: the fields are all replaced below.
  _request.setMethod(method);
  _request.setVersion(Poco::Net::HTTPMessage::HTTP_1_1);
  // The client's proxy credentials are meant for Tarnwick: a parent gets
  // only those that the authorisation steps set. The client's expectation
  // was met on its own leg: it had its 100 and its body is on its way.
  // Asked again, a parent or origin would only make the body wait for its
  // 100 (or refuse it with 417 when it knows no expectations); one that
  // answers before reading the body is watched for.
  copyEndToEndFields(in, _request, {"Proxy-Authorization", "Expect"});
  // User-info in the target is for no one but the client; neither a parent
  // nor an origin gets it (the origin form has no authority to hold any).
  if (method == Poco::Net::HTTPRequest::HTTP_CONNECT) {
    // The target is host:port either way; a CONNECT carries no body.
    const std::string target = withoutUserInfo(in.getURI());
    _request.setURI(target);
    if (firstField(_request, Poco::Net::HTTPRequest::HOST) == nullptr)
      _request.set(Poco::Net::HTTPRequest::HOST, target);
  } else if (viaParent) {
    _request.setURI(absoluteFormWithPath(withoutUserInfo(in.getURI())));
  } else {
    if (method == Poco::Net::HTTPRequest::HTTP_OPTIONS && !uri.getHost().empty() && uri.getPathAndQuery().empty()) {
      _request.setURI("*");
    } else {
      _request.setURI(originForm(in.getURI()));
    }
    // The origin gets the authority of the absolute target as its Host, and
    // never the credentials that the client meant for its proxy.
    if (!uri.getHost().empty()) _request.setHost(uri.getHost(), uri.getPort());
  }
}

void ParentExchange::finishClientBody() {
  if (_clientBody.failed()) return;
  if (_replayable) {
    _clientBody.readRest();
  } else {
    _bodyDropped = true;
    _clientBody.discardRest();
  }
}

void ParentExchange::frameBody(bool withBody) {
  if (!_clientBody.expected()) return;
  if (!withBody || _clientBody.complete()) {
    _request.setChunkedTransferEncoding(false);
    _request.setContentLength64(withBody ? _clientBody.taken() : 0);
  } else if (_clientBody.chunked()) {
    _request.setContentLength64(Poco::Net::HTTPMessage::UNKNOWN_CONTENT_LENGTH);
    _request.setChunkedTransferEncoding(true);
  } else {
    _request.setContentLength64(_clientBody.declaredLength());
  }
}

void ParentExchange::setPeer(const std::string& host, uint16_t port) {
  _session.setHost(host);
  _session.setPort(port);
}

void ParentExchange::dropConnection() {
  _session.reset();
  _answered = false;
  _reused = false;
  _flooded = false;
}

void ParentExchange::useKeptConnection(ConnectionPool& pool, const ConnectionPool::Key& key,
                                       std::function<void()> startAfresh) {
  std::optional<ConnectionPool::Kept> kept = pool.take(key);
  if (!kept) return;
  _startAfresh = std::move(startAfresh);
  _session.adopt(kept->socket);
  // The timeouts of this request, not those of the one that kept it.
  _session.socket().setReceiveTimeout(_timeout);
  _session.socket().setSendTimeout(_timeout);
  _reused = true;
  _keptAuthentication = std::move(kept->authentication);
  // Literals, which the log keeps by their address alone.
  if (_keptAuthentication.bound())
    _log.line(1, "Using a kept connection, authenticated already.");
  else
    _log.line(1, "Using a kept connection.");
}

void ParentExchange::keepConnection(ConnectionPool& pool, const ConnectionPool::Key& key,
                                    ConnectionPool::Authentication authentication) {
  if (!mayKeep()) return;
  _answered = false;
  pool.keep(key, ConnectionPool::Kept{_session.release(), std::move(authentication)});
}

CopiedFields ParentExchange::takeResponseFields(Poco::Net::NameValueCollection& to) {
  _responseCloses = closesConnection(_response);
  _responseFieldsTaken = true;
  return takeEndToEndFields(_response, to);
}

bool ParentExchange::mayKeep() const {
  return _answerRead && !_connectionSpoiled && !_flooded && _session.connected() && _session.buffered() == 0 &&
         !closesConnection(_request) && !(_responseFieldsTaken ? _responseCloses : closesConnection(_response)) &&
         _request.getMethod() != Poco::Net::HTTPRequest::HTTP_CONNECT &&
         statusCode(_response) != Poco::Net::HTTPResponse::HTTP_SWITCHING_PROTOCOLS;
}

bool ParentExchange::mayRepeat() const {
  if (_clientBody.failed()) return false;
  return _legBodyBytes == 0 || (!_bodyDropped && isIdempotentMethod(_request.getMethod()));
}

void ParentExchange::exchange(bool withBody) {
  const bool reused = std::exchange(_reused, false);
  try {
    try {
      exchangeOnce(withBody);
      return;
    } catch (const Poco::TimeoutException&) {
      // The peer had the request and did not answer: it may be acting on it.
      throw;
    } catch (const Poco::IOException& e) {
      // A kept connection that the peer closed while it was idle fails
      // before any byte of the answer; the request never reached the peer.
      if (!reused || _session.answerBytes() > 0 || !mayRepeat()) throw;
      _log.formattedLine(1, "The kept connection was closed by the peer (%s); sending again on a new one.",
                         e.displayText());
    }
    sendAgain(withBody);
  } catch (const Poco::Exception&) {
    // Only now is it known that no retry sends the rest of the body.
    if (_bodyCut) finishClientBody();
    throw;
  }
}

void ParentExchange::sendAgain(bool withBody) {
  const bool wasBound = _keptAuthentication.bound();
  dropConnection();
  // The new connection is signed in by no handshake yet.
  _keptAuthentication.boundBy = AuthType::NONE;
  _keptAuthentication.principal.clear();
  if (wasBound && _startAfresh) _startAfresh();
  exchangeOnce(withBody);
}

void ParentExchange::exchangeOnce(bool withBody) {
  _answerRead = false;
  _legBodyBytes = 0;
  _bodyCut = false;
  if (_connectionSpoiled) {
    _session.reset();
    _connectionSpoiled = false;
  } else if (_answered && !_session.responseBody().fail()) {
    // Free the kept-alive connection for the next leg.
    Poco::NullOutputStream discard;
    Poco::StreamCopier::copyStream(_session.responseBody(), discard, 8192);
  }
  _answered = false;
  frameBody(withBody);
  std::string sentHead = _session.sendRequestHead(_request);
  bool answeredEarly = false;
  std::vector<std::string> interim;
  if (withBody && (!_clientBody.complete() || !_clientBody.stored().empty())) {
    _bodySent = true;
    try {
      answeredEarly = !sendBodyWatchingForAnswer(interim);
    } catch (const Poco::Exception&) {
      // A leg that fails leaves the body stored whole for the next one, or
      // (when no leg sends it again) the client free for its answer.
      _bodyCut = true;
      throw;
    }
    _connectionSpoiled = answeredEarly;
  }
  _log.line(1, "Sent request.");
  _log.sentRequest(1, _request, std::move(sentHead));
  dumpInterimAnswers(interim);
  if (answeredEarly) _log.line(1, "The answer came before the whole request body was sent.");
  _log.line(1, "Receiving response.");
  // The whole answer head, interim answers included, comes within one
  // session timeout: a peer that keeps sending interim answers, or trickles
  // its head, must not hold the request.
  _session.startHeadDeadline(_timeout);
  struct DeadlineEnd {
    ForwardingSession& session;
    ~DeadlineEnd() { session.endHeadDeadline(); }
  } deadlineEnd{_session};
  std::string head;
  _responseFieldsTaken = false;
  for (;;) {
    _response.clear();
    try {
      head = _session.receiveResponseHead(_response);
      _answered = true;
    } catch (...) {
      dumpInterimAnswers(interim);
      throw;
    }
    // Interim answers (103 Early Hints and the like) precede the real one;
    // a 101 is final (and refused by the handler).
    const int status = statusCode(_response);
    if (status < 100 || status >= 200 || status == Poco::Net::HTTPResponse::HTTP_SWITCHING_PROTOCOLS) break;
    keepInterimAnswer(interim, std::move(head));
  }
  dumpInterimAnswers(interim);
  _log.head(1, true, std::move(head));
  // A 407 that came early leaves the rest of the body to the next leg, which
  // sends it on as it comes; any other answer may go to the client, which
  // has sent all of its body first.
  if (!isProxyAuthRequired(_response)) finishClientBody();
}

void ParentExchange::dumpInterimAnswers(std::vector<std::string>& interim) {
  for (const std::string& head : interim) _log.head(1, true, head);
  if (_interimNotDumped > 0) _log.formattedLine(1, "(%z more interim answers.)", _interimNotDumped);
  interim.clear();
  _interimNotDumped = 0;
}

bool ParentExchange::sendBodyWatchingForAnswer(std::vector<std::string>& interim) {
  // A parent may answer (407, say) without reading a large body; writing it
  // blindly would then block on full socket buffers while the answer waits
  // unread. So the body goes out in pieces, each only when the socket takes
  // it, and a final answer stops the sending. An interim answer (100
  // Continue, 103) is read on the way and the body goes on. What the client
  // has not sent yet is read as it comes and stored behind the rest.
  Poco::Net::StreamSocket& socket = _session.socket();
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
  RequestBody& body = _clientBody.stored();
  // A chunked body still arriving goes out as one chunk per stretch of it
  // that is stored and not yet sent.
  const bool chunked = _request.getChunkedTransferEncoding();
  Poco::Int64 sent = 0;
  Poco::Int64 chunkLeft = 0;  // of the chunk whose data is going out
  std::string frame;          // a chunk's size line or line end, or the last chunk
  size_t frameSent = 0;
  bool lastChunk = false;
  // Part of an interim answer has come: the socket stays readable until the
  // rest is there, so only the sending is waited for meanwhile, briefly.
  bool interimIncomplete = false;
  Poco::Timestamp lastProgress;
  bool piped = false;
  const auto bytesToSend = [&] {
    return frameSent < frame.size() ||
           (chunked ? chunkLeft > 0 : sent < body.size() || (piped && _clientBody.pipe()->size() > 0));
  };
  const auto sendPiece = [&] {
    size_t n;
    if (frameSent < frame.size()) {
      n = RequestBody::sendBytes(fd, frame.data() + frameSent, frame.size() - frameSent);
      frameSent += n;
      _legBodyBytes += static_cast<Poco::Int64>(n);
    } else {
      const size_t most = chunked ? static_cast<size_t>(std::min<Poco::Int64>(chunkLeft, kBodyPiece)) : kBodyPiece;
      // What passes through the pipe comes behind everything stored.
      if (sent < body.size()) {
        n = body.sendSome(fd, sent, most);
      } else {
        n = _clientBody.pipe()->sendTo(fd, BodyPipe::kCapacity);
        _bodyDropped = _bodyDropped || n > 0;
      }
      sent += static_cast<Poco::Int64>(n);
      _legBodyBytes += static_cast<Poco::Int64>(n);
      // A body no leg sends again keeps only what is still to go; once it is
      // all here it stays, so that a retry on a new connection can send it.
      if (!_replayable && sent == body.size() && !_clientBody.complete()) {
        body.release();
        _bodyDropped = true;
      }
      if (chunked) {
        chunkLeft -= static_cast<Poco::Int64>(n);
        if (chunkLeft == 0) {
          frame = "\r\n";
          frameSent = 0;
        }
      }
    }
    if (n > 0) {
      lastProgress.update();
      interimIncomplete = false;
    }
    return n;
  };
  // Once the socket takes bytes, they go on until it is full rather than a
  // piece per wait, the pipe refilled from the client on the way: a socket
  // that has been full wakes its waiter only when a third of its buffer is
  // free again, and each wake-up is work for the peer's reading thread,
  // which frees the room. A piece per wait woke this thread once a piece
  // and kept the peer's reads that much slower.
  const auto sendWhileTaken = [&] {
    for (size_t round = 0; round < kSendRound && bytesToSend();) {
      const size_t n = sendPiece();
      if (n == 0) return;
      round += n;
      // An answer stops the body at once, as the wait below would see it.
      pollfd ready[2] = {{fd, POLLIN, 0}, {piped ? _clientBody.socketFd() : -1, POLLIN, 0}};
      if (::poll(ready, 2, 0) > 0) {
        if (ready[0].revents != 0) return;
        if (ready[1].revents != 0) _clientBody.passSome();
      }
    }
  };
  for (;;) {
    if (chunked && frameSent == frame.size() && chunkLeft == 0) {
      frame.clear();
      frameSent = 0;
      if (sent < body.size()) {
        chunkLeft = body.size() - sent;
        frame = Poco::NumberFormatter::formatHex(chunkLeft) + "\r\n";
      } else if (_clientBody.complete() && !lastChunk) {
        frame = "0\r\n\r\n";
        lastChunk = true;
      }
    }
    // A body that is not kept whole needs no store for what the session does
    // not hold: the rest passes through a pipe where the system gives one.
    piped = !_replayable && _clientBody.passThroughPipe();
    const bool toSend = bytesToSend();
    if (!toSend && _clientBody.complete()) return true;
    // Nor does it ever need the store's file: it holds no more than the
    // store's memory part, which the sending empties.
    const bool readClient = !_clientBody.complete() &&
                            (piped ? _clientBody.pipe()->room() > 0
                                   : _replayable || body.inMemory() + ClientBody::kPiece <= RequestBody::kMemoryLimit);
    // Bytes the client's session holds show on no socket.
    if (readClient && _clientBody.buffered()) {
      _clientBody.readSome();
      lastProgress.update();
      continue;
    }
    // Nothing to send: the client is waited for, as long as it may be silent.
    const Poco::Timespan limit = toSend ? _timeout : _clientBody.timeout();
    if (limit.totalMicroseconds() > 0 && lastProgress.isElapsed(limit.totalMicroseconds())) {
      if (toSend) throw Poco::TimeoutException("Timed out sending the request body");
      _clientBody.timedOut();
    }
    pollfd fds[2] = {{fd, 0, 0}, {-1, POLLIN, 0}};
    if (!interimIncomplete) fds[0].events |= POLLIN;
    if (toSend) fds[0].events |= POLLOUT;
    if (readClient) fds[1].fd = _clientBody.socketFd();
    Poco::Timespan wait = interimIncomplete ? kInterimRestWait : limit;
    // The client is held to its body's pace only while its bytes are wanted.
    if (readClient) {
      const Poco::Timespan left = std::max(_clientBody.waitLeft(), Poco::Timespan(1000));
      if (wait.totalMicroseconds() <= 0 || left < wait) wait = left;
    }
    const Poco::Timestamp polled;
    const int ready = ::poll(fds, 2, pollMillis(wait));
    if (readClient) _clientBody.waited(Poco::Timespan(polled.elapsed()));
    if (ready < 0 && errno != EINTR) throw Poco::Net::NetException("Failed to wait for the request body's peers");
    if (ready <= 0) continue;
    // A connection that failed while an interim answer was coming: receiving
    // the answer says how.
    if (interimIncomplete && (fds[0].revents & (POLLERR | POLLHUP))) return false;
    if (!interimIncomplete && (fds[0].revents & (POLLIN | POLLERR | POLLHUP))) {
      // Interim answers are no progress: only body bytes taken are.
      if (!skipInterimAnswer(interim, interimIncomplete)) return false;
      continue;
    }
    // The sending goes first, so that what is stored ahead of it stays small.
    const bool sending = toSend && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP));
    if (sending) sendWhileTaken();
    // A piped body has taken what the client had while it was sent: the
    // client's readiness seen above is out of date.
    if ((fds[1].revents & (POLLIN | POLLERR | POLLHUP)) && !(piped && sending)) {
      if (piped)
        _clientBody.passSome();
      else
        _clientBody.readSome();
      lastProgress.update();
    }
  }
}

bool ParentExchange::skipInterimAnswer(std::vector<std::string>& interim, bool& incomplete) {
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
  keepInterimAnswer(interim, std::move(head));
  return true;
}

void ParentExchange::keepInterimAnswer(std::vector<std::string>& interim, std::string head) {
  if (interim.size() < kMaxDumpedInterim) {
    interim.push_back(std::move(head));
  } else {
    ++_interimNotDumped;
    _flooded = true;
  }
}

}  // namespace Tarnwick
