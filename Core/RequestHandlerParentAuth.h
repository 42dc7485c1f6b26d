// Adds the session to the parent proxy or origin server: forwarding one
// request head (and its buffered body) per exchange, and answering a parent's
// 407 with Negotiate, NTLM, Digest or Basic.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include <gssapi/gssapi.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>
#include <Poco/Timestamp.h>

#include "Core/ForwardingSession.h"
#include "Core/RequestBody.h"
#include "Core/RequestHandlerBase.h"

namespace Tarnwick {

class GSSCredential;

class RequestHandlerParentAuth : public RequestHandlerBase {
 public:
  using RequestHandlerBase::RequestHandlerBase;
  ~RequestHandlerParentAuth() override;

  // Tests one challenge value for a scheme word; on a match with parameters
  // it overwrites `params` with them.
  static bool matchChallenge(const std::string& value, const std::string& scheme, std::string& params);

 protected:
  // On return either _parentResponse holds the final answer of the parent or
  // origin with the client response unsent, or a verdict has been sent.
  void forwardRequestToRemote();
  // One exchange on _session: _outgoingRequest with _requestBody, then the
  // response head into _parentResponse.
  void sendAndReceive();
  // Copies _parentResponse's head to the client, sends it, relays the body
  // and delivers the record.
  void relayParentResponse();

  // REQUIRES: _parentResponse holds a 407 from the current parent.
  void processRemoteProxyAuth();
  bool authorizeBasic();
  bool authorizeDigest(const std::string& params);
  bool authorizeNtlm();
  bool authorizeKerberos();
  bool runGssExchange(gss_OID mechanism, GSSCredential* credential, const std::string& scheme);
  std::string kerberosServiceHost();
  void sendNtlmNegotiate();
  // The start of the Basic, Digest and NTLM steps: false (with its dump
  // line) without a user name, else the step's first line and principal.
  bool startPasswordStep(const std::string& scheme, const std::string& via);
  // A step's failure: dumped, and kept as its part of the reason of a
  // refusal; returns false.
  bool stepFailed(const std::string& reason);
  // After a step's last leg: true unless the parent answered 407 again.
  bool credentialsAccepted(const std::string& scheme);

  // Relaying helpers. sendParentHead starts the client response from
  // _parentResponse's head and returns its body stream, with the head still
  // buffered in it; relayParentBody sends the head and streams
  // _parentResponseStream after it.
  std::ostream& sendParentHead();
  void relayParentBody(std::ostream& body);
  // Both return the number of body bytes relayed.
  Poco::Int64 relayUnframedBody(std::ostream& body, Poco::Net::StreamSocket& client, Poco::Int64 expected);
  Poco::Int64 relayBodyThroughStreams(std::ostream& body);
  bool parentResponseHasBody() const;
  static void flushToClient(std::ostream& body);
  // The connection, send and receive timeout of every session and connect.
  Poco::Timespan sessionTimeout() const;

  ForwardingSession _session;
  // Built afresh for each candidate from the client's head, so credentials
  // set for one parent never reach another candidate.
  Poco::Net::HTTPRequest _outgoingRequest;
  Poco::Net::HTTPResponse _parentResponse;
  std::istream* _parentResponseStream = nullptr;
  RequestBody _requestBody;
  bool _requestBodyRead = false;
  // Why reading the client's body failed: the stream cannot be read again,
  // so every later candidate fails the same way.
  std::string _requestBodyFailure;
  bool _requestBodySent = false;
  // The peer answered before it had the whole body: the connection cannot
  // carry another request and is dropped before the next exchange.
  bool _connectionSpoiled = false;
  std::string _authStepFailure;  // why the step running now failed
  std::string _kerberosHost;  // per candidate
  std::string _kerberosHostParent;  // the parent host _kerberosHost was worked out for

 private:
  void prepareSession();
  void readRequestBody();
  void readChunkedRequestBody();
  void buildOutgoingRequest();
  // Sends _requestBody on the session's socket while watching for an early
  // answer; false when the peer gave a final answer before taking all of it.
  // Interim answers on the way are read and their status lines added to
  // `interim`.
  bool sendBodyWatchingForAnswer(std::vector<std::string>& interim);
  // Reads an interim answer waiting on the socket; false when what waits
  // is (or may be) the final answer, which stays unread.
  bool skipInterimAnswer(std::vector<std::string>& interim, bool& incomplete);
  // Reads the interim answers ahead of the final answer until that one has
  // begun to arrive; raises Poco::TimeoutException once the session timeout
  // has passed since `since`.
  void skipInterimAnswersUntilFinal(const Poco::Timestamp& since, std::vector<std::string>& interim);
  // Dumps the interim answers read (and counts those not kept), then
  // forgets them.
  void dumpInterimAnswers(std::vector<std::string>& interim);
  size_t _interimNotDumped = 0;
  // Cuts the client's connection, so that a response whose body could not
  // be relayed whole never looks complete.
  void abortClientConnection();
  // Answers 502 in place of a 101 that no request asked for.
  void refuseUnaskedUpgrade();
};

class RequestHandlerDefault : public RequestHandlerParentAuth {
 public:
  using RequestHandlerParentAuth::RequestHandlerParentAuth;
  void tryCandidate() override;
};

class RequestHandlerConnect : public RequestHandlerParentAuth {
 public:
  using RequestHandlerParentAuth::RequestHandlerParentAuth;
  void tryCandidate() override;
};

}  // namespace Tarnwick
