// Common base of the request handlers: the road of one request (record, dump,
// target, client authorisation, rule, candidates), the engine's own verdict
// responses and the one delivery of the finished record to the event
// listener. The record and dump are its ExchangeLog, the candidates its
// ParentCandidates; what is done with one candidate is the subclass's
// tryCandidate.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/NameValueCollection.h>

#include "Core/ExchangeLog.h"
#include "Core/MessageFraming.h"
#include "Core/ParentCandidates.h"
#include "Core/Server.h"
#include "Core/ServerContext.h"

namespace Tarnwick {

class AbortRegistry;

class RequestHandlerBase : public Poco::Net::HTTPRequestHandler, public Request {
 public:
  RequestHandlerBase(std::shared_ptr<ServerContext> context, std::shared_ptr<const Settings> settings);
  ~RequestHandlerBase() override;

  void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

  // Tries currentParent(); leaves the client response sent, returns without
  // sending, or raises a Poco::Exception (the loop then tries the next one).
  virtual void tryCandidate() {}

  // Request
  const std::string& requestMethod() const override;
  const std::string& requestURI() const override;
  const std::string& requestVersion() const override;
  std::vector<std::string_view> headerValues(const std::string& name) const override;
  void dumpLine(int indent, const std::string& text) override;
  void addResponseHeader(const std::string& name, const std::string& value) override;

  // Texts as the dump shows them: URI user-info cut to its first character
  // followed by "********".
  static std::string maskUserInfo(const std::string& text);
  static void removeProxyHeaders(Poco::Net::NameValueCollection& headers);
  static std::string describeCandidate(const ProxySpec& spec) { return ParentCandidates::describe(spec); }
  // Delivers the record of a request head that could not be parsed at all
  // (no handler was made for it): 400, MISUSE, and the reason in its dump.
  static void recordMalformedHead(std::shared_ptr<ServerContext> context, const std::string& reason,
                                  unsigned status = 400);

 protected:
  Poco::Net::HTTPServerRequest& clientRequest() const { return *_clientRequest; }
  Poco::Net::HTTPServerResponse& clientResponse() const { return *_clientResponse; }
  ServerContext& context() const { return *_context; }
  // The sockets of this request that a stop of its start may cut.
  AbortRegistry& abortRegistry() const { return *_abortRegistry; }
  const Settings& settings() const { return *_settings; }
  ExchangeLog& log() { return _log; }
  FinishedRequestInfo& record() { return _log.record(); }
  const ProxySpec& currentParent() const { return _currentParent; }
  bool viaParent() const { return _viaParent; }
  // The planned route of this request failed (its PAC script, or a parent
  // candidate): a direct attempt now is a fallback, which leaves the status
  // with that failure.
  bool plannedRouteFailed() const { return _parentFailed || _candidates.pacFailed(); }
  // The text of a last resort's `failure` for the client: the failure of
  // the parent before it comes first, as the news that matters.
  std::string afterParentFailure(const std::string& failure) const;
  // A parent proxy comes after the current candidate (after a direct one,
  // only a parent may still be tried).
  bool parentFollows() const { return _candidates.parentAfter(_candidateIndex); }
  const ProxyAuthOptions& authOptions() const { return _authOptions; }
  const std::string& targetHost() const { return _targetHost; }
  uint16_t targetPort() const { return _targetPort; }

  template <typename... Args>
  void dumpFormattedLine(int indent, const std::string& format, Args&&... args) {
    _log.formattedLine(indent, format, std::forward<Args>(args)...);
  }
  // Numbers the request and hands the record to the listener, once.
  void dumpLog();
  // Called before the engine sends a response of its own.
  virtual void beforeAnswer() {}
  // Starts a response the engine makes up itself; returns its body stream.
  std::ostream& sendResponseWithVerdict(unsigned status, RequestLogLevel_Enum resultType);
  // Answers a request whose framing cannot be trusted (400, or 501 for a
  // transfer coding Tarnwick does not speak) and ends its connection.
  void refuseMalformedRequest(unsigned status, const std::string& reason);
  bool clientResponseSent() const;

 private:
  // What is wrong with the client's request head, if anything.
  RequestHeadProblem checkHead();
  bool parseTarget();
  bool authorizeClient();
  bool selectForwardingRule(ProxyConfig& config);
  // Builds the candidate list of `config` and tries the candidates in order.
  void tryCandidates(const ProxyConfig& config);

  Poco::Net::HTTPServerRequest* _clientRequest = nullptr;
  Poco::Net::HTTPServerResponse* _clientResponse = nullptr;
  std::shared_ptr<ServerContext> _context;
  std::shared_ptr<AbortRegistry> _abortRegistry;
  std::shared_ptr<const Settings> _settings;
  ExchangeLog _log;
  ParentCandidates _candidates;
  size_t _candidateIndex = 0;
  ProxySpec _currentParent;
  bool _viaParent = false;
  bool _parentFailed = false;
  std::string _parentFailure;  // the first parent's failure
  ProxyAuthOptions _authOptions;
  std::string _targetHost;
  uint16_t _targetPort = 0;
  std::string _targetURL;
  bool _responseStarted = false;
};

}  // namespace Tarnwick
