// Common base of the request handlers: the road of one request (record, dump,
// target, client authorisation, rule, candidates), the communication dump,
// the engine's own verdict responses and the one delivery of the finished
// record to the event listener.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <Poco/Format.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/NameValueCollection.h>

#include "Core/MessageFraming.h"
#include "Core/Server.h"
#include "Core/ServerContext.h"

namespace Tarnwick {

class RequestHandlerBase : public Poco::Net::HTTPRequestHandler, public Request {
 public:
  RequestHandlerBase(std::shared_ptr<ServerContext> context, Settings settings);
  ~RequestHandlerBase() override;

  void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

  // Tries _currentParent; leaves the client response sent, returns without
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
  // followed by "********"; credentials after the scheme word masked.
  static std::string maskUserInfo(const std::string& text);
  static void removeProxyHeaders(Poco::Net::NameValueCollection& headers);
  static std::string describeCandidate(const ProxySpec& spec);
  // Delivers the record of a request head that could not be parsed at all
  // (no handler was made for it): 400, MISUSE, and the reason in its dump.
  static void recordMalformedHead(std::shared_ptr<ServerContext> context, const std::string& reason);

 protected:
  // Numbers the request and hands the record to the listener, once.
  void dumpLog();
  void DownloadAndExecutePACURL(const std::string& pacURL, std::vector<ProxySpec>* candidates);
  // Starts a response the engine makes up itself; returns its body stream.
  std::ostream& sendResponseWithVerdict(unsigned status, RequestLogLevel_Enum resultType);

  template <typename... Args>
  void dumpFormattedLine(int indent, const std::string& format, Args&&... args) {
    dumpLine(indent, Poco::format(format, std::forward<Args>(args)...));
  }
  void dumpMessage(int indent, bool received, const Poco::Net::HTTPMessage& message);
  // Dumps a request head with the URI's user-info and the credentials of
  // its fields masked.
  void dumpRequest(int indent, bool received, const Poco::Net::HTTPRequest& request);
  // Appends a message head, one dump line per line of the head.
  void dumpHead(int indent, bool received, const std::string& head);

  // Answers a request whose framing cannot be trusted (400, or 501 for a
  // transfer coding Tarnwick does not speak) and ends its connection.
  void refuseMalformedRequest(unsigned status, const std::string& reason);
  // What is wrong with the client's request head, if anything.
  RequestHeadProblem checkHead();
  bool parseTarget();
  bool authorizeClient();
  bool selectForwardingRule(ProxyConfig& config);
  // Builds the candidate list of `config` and tries the candidates in order.
  void tryCandidates(const ProxyConfig& config);
  bool clientResponseSent() const;
  // Why the current candidate (_currentParent, or the target when going
  // direct) is this engine's own listener; empty when it is not.
  std::string ownListenerLoop() const;

  Poco::Net::HTTPServerRequest* _clientRequest = nullptr;
  Poco::Net::HTTPServerResponse* _clientResponse = nullptr;
  std::shared_ptr<ServerContext> _context;
  Settings _settings;
  ProxySpec _currentParent;
  ProxyAuthOptions _authOptions;
  FinishedRequestInfo _requestInfo;
  std::string _targetHost;
  uint16_t _targetPort = 0;
  std::string _targetURL;
  bool _viaParent = false;
  // A parent candidate of this request has failed: a direct attempt that
  // fails after it leaves the status at ConnectionFailing.
  bool _parentFailed = false;
  bool _responseStarted = false;
  std::string _dumpText;
  bool _dumped = false;
  bool _targetIsLocal = false;
};

}  // namespace Tarnwick
