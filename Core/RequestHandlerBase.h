// Common base of the request handlers: the road of one request (record, dump,
// target, client authorisation, rule, candidates), the engine's own verdict
// responses and the one delivery of the finished record to the event
// listener. The record and dump are its ExchangeLog, the candidates its
// ParentCandidates; what is done with one candidate is the subclass's
// tryCandidate.
#pragma once

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/URI.h>

#include "Core/ClientExchange.h"
#include "Core/ExchangeLog.h"
#include "Core/MessageFraming.h"
#include "Core/ParentCandidates.h"
#include "Core/Server.h"
#include "Core/ServerContext.h"

namespace Tarnwick {

class AbortRegistry;

class RequestHandlerBase : public ExchangeHandler, public Request {
 public:
  RequestHandlerBase(std::shared_ptr<ServerContext> context, std::shared_ptr<const Settings> settings);
  ~RequestHandlerBase() override;

  void handleExchange(ClientExchange& exchange) override;

  // Every request makes a handler, larger than the allocator keeps ready
  // for each thread: each thread keeps the memory of its last handler for
  // its next one.
  static void* operator new(size_t size);
  static void operator delete(void* memory, size_t size);

  // Tries one candidate; leaves the client response sent, returns without
  // sending, or raises a Poco::Exception (the loop then tries the next one).
  virtual void tryCandidate(const Candidate& candidate) = 0;

  // Request
  const std::string& requestMethod() const override;
  const std::string& requestURI() const override;
  const std::string& requestVersion() const override;
  std::vector<std::string_view> headerValues(const std::string& name) const override;
  void dumpLine(int indent, const std::string& text) override;
  template <size_t N>
  void dumpLine(int indent, const char (&text)[N]) {
    _log.line(indent, text);
  }
  void addResponseHeader(const std::string& name, const std::string& value) override;

  // Delivers the record of a request head that could not be parsed at all
  // (no handler was made for it): 400, MISUSE, and the reason in its dump.
  static void recordMalformedHead(std::shared_ptr<ServerContext> context, const std::string& reason,
                                  unsigned status = 400);

 protected:
  ClientExchange& client() const { return *_client; }
  Poco::Net::HTTPServerRequest& clientRequest() const { return _client->request; }
  Poco::Net::HTTPServerResponse& clientResponse() const { return _client->response; }
  ServerContext& context() const { return *_context; }
  // The sockets of this request that a stop of its start may cut.
  AbortRegistry& abortRegistry() const { return *_abortRegistry; }
  const Settings& settings() const { return *_settings; }
  ExchangeLog& log() { return _log; }
  FinishedRequestInfo& record() { return _log.record(); }
  // The text of a last resort's `failure` for the client: the failure of
  // the parent before it comes first, as the news that matters.
  std::string afterParentFailure(const std::string& failure) const;
  const ProxyAuthOptions& authOptions() const { return *_authOptions; }
  const std::string& targetHost() const { return _targetHost; }
  uint16_t targetPort() const { return _targetPort; }
  // The client's target, parsed once for every part that needs it, without
  // its user-info. REQUIRES: the target was parsed.
  const Poco::URI& target() const { return _target; }

  template <typename... Args>
  void dumpFormattedLine(int indent, const char* format, Args&&... args) {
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
  // The configuration of the rule for the target, inside the handler's
  // settings (no copy of it for every request); null when no rule matches
  // and the request has been refused.
  const ProxyConfig* selectForwardingRule();
  // Builds the candidate list of `config` and tries the candidates in order.
  void tryCandidates(const ProxyConfig& config);

  ClientExchange* _client = nullptr;
  std::shared_ptr<ServerContext> _context;
  std::shared_ptr<AbortRegistry> _abortRegistry;
  std::shared_ptr<const Settings> _settings;
  ExchangeLog _log;
  ParentCandidates _candidates;
  std::string _parentFailure;  // the first failure of a parent candidate
  // The selected rule's, inside the handler's settings.
  const ProxyAuthOptions* _authOptions = &ProxyAuthOptions::default_instance();
  std::string _targetHost;
  uint16_t _targetPort = 0;
  Poco::URI _target;
  bool _responseStarted = false;
};

}  // namespace Tarnwick
