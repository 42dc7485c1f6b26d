// The leg of a request towards the current parent proxy or origin server:
// the session, the request sent on it (built afresh for each candidate from
// the client's head), the response head received, and the client's body.
// The first leg sends the body on as it arrives from the client; every
// later leg (each authorisation step, each candidate) sends its stored copy
// whole.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <string>
#include <vector>

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>

#include "Core/ClientBody.h"
#include "Core/ConnectionPool.h"
#include "Core/ForwardingSession.h"
#include "Core/HopByHop.h"

namespace Tarnwick {

class ExchangeLog;

class ParentExchange {
 public:
  explicit ParentExchange(ExchangeLog& log) : _log(log) {}
  ~ParentExchange();
  ParentExchange(const ParentExchange&) = delete;
  ParentExchange& operator=(const ParentExchange&) = delete;

  // Starts the leg of a new candidate: nothing of the previous connection
  // survives. `timeout` bounds the connect and every send and receive.
  void prepare(Poco::Timespan timeout);
  // Starts on the client's body (a CONNECT has none): a body of at most
  // ClientBody::kPiece (or a chunked body's first piece) is read before
  // anything goes out, a longer declared length goes on as it comes.
  // Raises MalformedMessageException for a chunked body that breaks its
  // framing, Poco::IOException for one that ends early; a failure is raised
  // again on every later call.
  // `replayable`: a later leg may send the body again, so the first keeps
  // all of it; otherwise it keeps only what it has not sent yet (the first
  // call decides).
  // `pace` is the least the client's body must keep up once it has begun.
  void startClientBody(ClientExchange& client, bool replayable, const BodyPace& pace = {});
  // The request for the current candidate, from the client's head: a
  // parent gets the absolute form, an origin the origin form. `target` is
  // the client's target, as parsed already.
  void buildRequest(const Poco::Net::HTTPServerRequest& client, const Poco::URI& target, bool viaParent);
  void setPeer(const std::string& host, uint16_t port);
  // Carries on over the newest connection `pool` keeps for `key`, if any.
  // A request that fails on it before any byte of the answer came is sent
  // once more on a new connection (when its body allows). When a handshake
  // had authenticated the kept one, `startAfresh` first gives the request
  // what any new connection to its parent starts with. REQUIRES: after
  // setPeer, before the first exchange.
  void useKeptConnection(ConnectionPool& pool, const ConnectionPool::Key& key, std::function<void()> startAfresh = {});
  // What authenticated the connection that came from the pool; nothing
  // when it is a new one.
  const ConnectionPool::Authentication& keptAuthentication() const { return _keptAuthentication; }
  // The relay read the last answer's body to the end of its framing.
  void answerReadToEnd() { _answerRead = true; }
  // Hands the connection to `pool` when it can carry another request: the
  // answer was read to its end, framed, with nothing behind it, both sides
  // keep the connection alive, and no interim flood came. Otherwise it
  // stays here and is closed with the exchange.
  void keepConnection(ConnectionPool& pool, const ConnectionPool::Key& key,
                      ConnectionPool::Authentication authentication);

  // One exchange: request() with the body, then the response head into
  // response(); interim answers are skipped. The body goes on as it comes
  // from the client; on return it has come whole, unless the answer is a
  // 407, whose next leg goes on with it.
  void sendAndReceive() { exchange(true); }
  // The same with an empty body (Content-Length 0), for a leg that cannot
  // authenticate anything.
  void sendAndReceiveWithoutBody() { exchange(false); }
  // Reads what the client has not sent yet of its body (kept when the body
  // is replayable): before the client is answered, which it would not read
  // while it is still sending. Raises the client's failure; nothing after
  // one.
  void finishClientBody();
  // Closes the connection; the next exchange opens a new one.
  void dropConnection();

  ForwardingSession& session() { return _session; }
  Poco::Net::HTTPRequest& request() { return _request; }
  Poco::Net::HTTPResponse& response() { return _response; }
  // Moves the end-to-end fields of response() into `to` for the client's
  // answer (see takeEndToEndFields): the relay is their last reader, but
  // for keepConnection, whose question is answered first.
  CopiedFields takeResponseFields(Poco::Net::NameValueCollection& to);
  // The body of response(). REQUIRES: after an exchange.
  std::istream& responseBody() { return _session.responseBody(); }
  bool hasBody() const { return !_clientBody.stored().empty(); }
  // Some of the body has gone to a peer on this request.
  bool bodySent() const { return _bodySent; }
  // Reading the client's body failed: the exchange's failure is the client's.
  bool clientBodyFailed() const { return _clientBody.failed(); }

 private:
  void exchange(bool withBody);
  void exchangeOnce(bool withBody);
  // The request may go again after its connection failed: none of its body
  // went out, or the method may be repeated and the body is still whole.
  bool mayRepeat() const;
  // The reused connection failed before the answer: the request goes once
  // more on a new one.
  void sendAgain(bool withBody);
  bool mayKeep() const;
  // Sets the head's framing fields for the body as it stands.
  void frameBody(bool withBody);
  // Sends the body on the session's socket, reading the rest of it from the
  // client meanwhile, while watching for an early answer; false when the
  // peer gave a final answer before taking all of it. Interim answers on the
  // way are read and their heads added to `interim`.
  bool sendBodyWatchingForAnswer(std::vector<std::string>& interim);
  // Reads an interim answer waiting on the socket; false when what waits
  // is (or may be) the final answer, which stays unread.
  bool skipInterimAnswer(std::vector<std::string>& interim, bool& incomplete);
  // Keeps an interim answer's head for the dump; a flood of them is only
  // counted.
  void keepInterimAnswer(std::vector<std::string>& interim, std::string head);
  // Dumps the interim answers read (and counts those not kept), then
  // forgets them.
  void dumpInterimAnswers(std::vector<std::string>& interim);

  ExchangeLog& _log;
  ForwardingSession _session;
  Poco::Timespan _timeout;
  Poco::Net::HTTPRequest _request;
  Poco::Net::HTTPResponse _response;
  // An answer came on the connection, and its body may be unread.
  bool _answered = false;
  ClientBody _clientBody;
  bool _replayable = true;
  bool _bodySent = false;
  // Some of the body has gone out and is kept nowhere any more.
  bool _bodyDropped = false;
  // Sending the body failed in the current exchange: what the client has
  // not sent yet is read (or discarded) once no retry takes it.
  bool _bodyCut = false;
  // The peer answered before it had the whole body: the connection cannot
  // carry another request and is dropped before the next exchange.
  bool _connectionSpoiled = false;
  size_t _interimNotDumped = 0;
  // The connection came from the pool and has not carried an answer yet.
  bool _reused = false;
  ConnectionPool::Authentication _keptAuthentication;
  std::function<void()> _startAfresh;
  bool _answerRead = false;
  // An interim flood came on the connection: it is not kept.
  bool _flooded = false;
  // takeResponseFields took the fields of the answer, which asked for its
  // connection to close or not.
  bool _responseFieldsTaken = false;
  bool _responseCloses = false;
  // Body bytes (framing included) sent in the current exchange.
  Poco::Int64 _legBodyBytes = 0;
};

}  // namespace Tarnwick
