// The leg of a request towards the current parent proxy or origin server:
// the session, the request sent on it (built afresh for each candidate from
// the client's head), the response head received, and the client's body,
// read once and stored so that every leg (each candidate, each
// authorisation step) sends it whole.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include <Poco/Clock.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Timespan.h>

#include "Core/ForwardingSession.h"
#include "Core/RequestBody.h"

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
  // Reads the client's body into the store, once per request (a CONNECT has
  // none). Raises MalformedMessageException for a chunked body that breaks
  // its framing, Poco::IOException for one that ends early; a failure is
  // raised again on every later call.
  void readClientBody(Poco::Net::HTTPServerRequest& client);
  // The request for the current candidate, from the client's head: a
  // parent gets the absolute form, an origin the origin form.
  void buildRequest(const Poco::Net::HTTPServerRequest& client, bool viaParent);
  void setPeer(const std::string& host, uint16_t port);

  // One exchange: request() with the stored body, then the response head
  // into response(); interim answers are skipped.
  void sendAndReceive();
  // The same with an empty body (Content-Length 0), for a leg that cannot
  // authenticate anything.
  void sendAndReceiveWithoutBody();
  // Closes the connection; the next exchange opens a new one.
  void dropConnection();

  ForwardingSession& session() { return _session; }
  Poco::Net::HTTPRequest& request() { return _request; }
  Poco::Net::HTTPResponse& response() { return _response; }
  // The body of response(); null before the first exchange.
  std::istream* responseStream() const { return _responseStream; }
  bool hasBody() const { return !_body.empty(); }
  // Some of the body has gone to a peer on this request.
  bool bodySent() const { return _bodySent; }

 private:
  void readChunkedClientBody(Poco::Net::HTTPServerRequest& client);
  // Sends the body on the session's socket while watching for an early
  // answer; false when the peer gave a final answer before taking all of it.
  // Interim answers on the way are read and their heads added to `interim`.
  bool sendBodyWatchingForAnswer(std::vector<std::string>& interim);
  // Reads an interim answer waiting on the socket; false when what waits
  // is (or may be) the final answer, which stays unread.
  bool skipInterimAnswer(std::vector<std::string>& interim, bool& incomplete);
  // Reads the interim answers ahead of the final answer until that one has
  // begun to arrive; raises Poco::TimeoutException once the session timeout
  // has passed since `since`.
  void skipInterimAnswersUntilFinal(const Poco::Clock& since, std::vector<std::string>& interim);
  // Dumps the interim answers read (and counts those not kept), then
  // forgets them.
  void dumpInterimAnswers(std::vector<std::string>& interim);

  ExchangeLog& _log;
  ForwardingSession _session;
  Poco::Timespan _timeout;
  Poco::Net::HTTPRequest _request;
  Poco::Net::HTTPResponse _response;
  std::istream* _responseStream = nullptr;
  RequestBody _body;
  bool _bodyRead = false;
  // Why reading the client's body failed: the stream cannot be read again,
  // so every later candidate fails the same way.
  std::string _bodyFailure;
  bool _bodySent = false;
  // The peer answered before it had the whole body: the connection cannot
  // carry another request and is dropped before the next exchange.
  bool _connectionSpoiled = false;
  size_t _interimNotDumped = 0;
};

}  // namespace Tarnwick
