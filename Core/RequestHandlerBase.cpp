#include "Core/RequestHandlerBase.h"

#include <functional>
#include <iostream>
#include <optional>
#include <utility>

#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/String.h>

#include "Core/ClientSession.h"
#include "Core/ConnectivityProbe.h"
#include "Core/DumpMasking.h"
#include "Core/FieldNames.h"
#include "Core/ForwardingRules.h"
#include "Core/HopByHop.h"
#include "Core/LocalhostDetector.h"
#include "Core/MessageFraming.h"
#include "Core/MessageHead.h"

namespace Tarnwick {

namespace {

// Verdict bodies are the engine's own texts, and texts of exceptions that
// may quote bytes of a request.
const std::string kVerdictContentType = "text/plain; charset=utf-8";
const char kOriginFormText[] =
    "Tarnwick is a proxy: it serves requests for absolute URLs (http://host/path), and has no pages of its own";

// Runs a closure when the scope is left, however it is left; whatever the
// closure raises is dropped.
class ExitGuard {
 public:
  explicit ExitGuard(std::function<void()> onExit) : _onExit(std::move(onExit)) {}
  ~ExitGuard() {
    try {
      // An exception leaving a destructor would end the process, so none may pass.
      _onExit();
    } catch (...) {
    }
  }
  // A copy would run the closure a second time.
  ExitGuard(const ExitGuard&) = delete;
  ExitGuard& operator=(const ExitGuard&) = delete;

 private:
  std::function<void()> _onExit;
};

// The memory of the thread's last handler, free for its next one.
class SpareHandlerMemory {
 public:
  SpareHandlerMemory() = default;
  ~SpareHandlerMemory() {
    if (_memory) ::operator delete(_memory);
  }
  SpareHandlerMemory(const SpareHandlerMemory&) = delete;
  SpareHandlerMemory& operator=(const SpareHandlerMemory&) = delete;

  void* take(size_t size) { return _memory && _size == size ? std::exchange(_memory, nullptr) : nullptr; }
  bool give(void* memory, size_t size) {
    if (_memory) return false;
    _memory = memory;
    _size = size;
    return true;
  }

 private:
  void* _memory = nullptr;
  size_t _size = 0;
};

thread_local SpareHandlerMemory spareHandlerMemory;

}  // namespace

void* RequestHandlerBase::operator new(size_t size) {
  if (void* memory = spareHandlerMemory.take(size)) return memory;
  return ::operator new(size);
}

void RequestHandlerBase::operator delete(void* memory, size_t size) {
  if (!spareHandlerMemory.give(memory, size)) ::operator delete(memory);
}

RequestHandlerBase::RequestHandlerBase(std::shared_ptr<ServerContext> context, std::shared_ptr<const Settings> settings)
    : _context(std::move(context)),
      _abortRegistry(_context->abortRegistry()),
      _settings(std::move(settings)),
      _candidates(*_context, _log) {
  ++_context->liveHandlers();
}

RequestHandlerBase::~RequestHandlerBase() {
  try {
    dumpLog();
  } catch (...) {
    // The listener failed; the record is lost, the worker goes on.
  }
  --_context->liveHandlers();
}

void RequestHandlerBase::handleExchange(ClientExchange& exchange) {
  _client = &exchange;
  Poco::Net::HTTPServerRequest& request = exchange.request;
  record().set_method(request.getMethod());
  record().set_uri(maskUserInfo(request.getURI()));
  // The engine's own self-test is served but never numbered or delivered.
  if (firstField(request, kSelfTestHeader) != nullptr) _log.withhold();

  ExitGuard guard([this] {
    if (!clientResponseSent()) {
      dumpLine(0, "BUG: handler sent no response.");
      sendResponseWithVerdict(500, RequestLogLevel::BUG) << "Internal error.";
    }
    dumpLine(0, "Sending reply.");
    _log.response(0, false, clientResponse());
  });

  try {
    dumpLine(0, "Got a request.");
    // The record has the URI masked already.
    _log.head(0, true, requestHead(request, record().uri()));
    if (const RequestHeadProblem problem = checkHead()) {
      refuseMalformedRequest(problem.status, problem.reason);
      return;
    }
    if (!parseTarget()) return;
    if (!authorizeClient()) return;
    const ProxyConfig* config = selectForwardingRule();
    if (!config) return;
    _authOptions = &config->auth();
    tryCandidates(*config);
  } catch (const Poco::Exception& e) {
    // A response already on its way (relayed or a verdict) cannot be replaced.
    if (!clientResponseSent()) {
      dumpFormattedLine(1, "Unexpected exception: %s.", e.displayText());
      sendResponseWithVerdict(503, RequestLogLevel::COMMUNICATION_FAILURE) << e.displayText();
    }
  } catch (...) {
    if (!clientResponseSent()) {
      dumpLine(1, "Unexpected C++ exception.");
      sendResponseWithVerdict(503, RequestLogLevel::BUG) << "Internal error.";
    }
  }
}

const std::string& RequestHandlerBase::requestMethod() const { return clientRequest().getMethod(); }

const std::string& RequestHandlerBase::requestURI() const { return clientRequest().getURI(); }

const std::string& RequestHandlerBase::requestVersion() const { return clientRequest().getVersion(); }

std::vector<std::string_view> RequestHandlerBase::headerValues(const std::string& name) const {
  std::vector<std::string_view> values;
  for (const auto& field : clientRequest())
    if (Poco::icompare(field.first, name) == 0) values.emplace_back(field.second);
  return values;
}

void RequestHandlerBase::dumpLine(int indent, const std::string& text) { _log.line(indent, text); }

void RequestHandlerBase::addResponseHeader(const std::string& name, const std::string& value) {
  dumpFormattedLine(0, "-!- adding %s: %s", name, maskHeaderValue(name, value));
  clientResponse().add(name, value);
}

std::ostream& RequestHandlerBase::sendResponseWithVerdict(unsigned status, RequestLogLevel_Enum resultType) {
  if (clientResponseSent()) {
    record().set_result_type(RequestLogLevel::BUG);
    dumpLine(0, "BUG: sendResponseWithVerdict() called when a response has already been sent.");
    return std::cerr;
  }
  beforeAnswer();
  _responseStarted = true;
  record().set_result_type(resultType);
  record().set_http_status(status);
  clientResponse().setStatusAndReason(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status));
  clientResponse().setContentType(kVerdictContentType);
  try {
    return clientResponse().send();
  } catch (const Poco::Exception& e) {
    dumpFormattedLine(0, "Failed to send response to the client: %s.", e.displayText());
    record().set_result_type(RequestLogLevel::COMMUNICATION_FAILURE);
    throw;
  } catch (...) {
    dumpLine(0, "Failed to send response to the client.");
    record().set_result_type(RequestLogLevel::COMMUNICATION_FAILURE);
    throw;
  }
}

RequestHeadProblem RequestHandlerBase::checkHead() {
  if (const std::string& raw = _client->session.rawHeadProblem(); !raw.empty()) return RequestHeadProblem{400, raw};
  return checkRequestHead(clientRequest());
}

void RequestHandlerBase::recordMalformedHead(std::shared_ptr<ServerContext> context, const std::string& reason,
                                             unsigned status) {
  ExchangeLog log;
  log.record().set_result_type(RequestLogLevel::MISUSE);
  log.record().set_http_status(status);
  log.line(0, "Got a request.");
  log.formattedLine(0, "Malformed request: %s.", reason);
  try {
    log.deliver(*context);
  } catch (...) {
    // The listener failed; the record is lost, the worker goes on.
  }
}

void RequestHandlerBase::refuseMalformedRequest(unsigned status, const std::string& reason) {
  dumpFormattedLine(0, "Malformed request: %s.", reason);
  // What follows the head on this connection cannot be told apart from a
  // body: the connection ends with the answer.
  clientResponse().setKeepAlive(false);
  // The answer speaks a version the client may not.
  if (clientResponse().getVersion() != Poco::Net::HTTPMessage::HTTP_1_0)
    clientResponse().setVersion(Poco::Net::HTTPMessage::HTTP_1_1);
  sendResponseWithVerdict(status, RequestLogLevel::MISUSE) << reason;
}

bool RequestHandlerBase::parseTarget() {
  const std::string& target = clientRequest().getURI();
  if (clientRequest().getMethod() != Poco::Net::HTTPRequest::HTTP_CONNECT && !target.empty() && target[0] == '/') {
    // Asked for a page of its own, as of a web server: there is none, and
    // no parent or origin should be asked for one either.
    refuseMalformedRequest(400, kOriginFormText);
    return false;
  }
  try {
    if (clientRequest().getMethod() == Poco::Net::HTTPRequest::HTTP_CONNECT) {
      _target.setScheme("https");
      _target.setAuthority(clientRequest().getURI());
    } else {
      _target = Poco::URI(clientRequest().getURI());
    }
    _targetHost = Poco::toLower(_target.getHost());
    _targetPort = _target.getPort();
    _target.setUserInfo("");  // the PAC script, fetched from the network, never sees credentials
    return true;
  } catch (const Poco::Exception& e) {
    dumpFormattedLine(0, "Can not parse request URI '%s': %s", maskUserInfo(clientRequest().getURI()), e.displayText());
    sendResponseWithVerdict(400, RequestLogLevel::COMMUNICATION_FAILURE) << e.displayText();
    return false;
  }
}

bool RequestHandlerBase::authorizeClient() {
  const std::shared_ptr<RequestAuthorizer> authorizer = _context->requestAuthorizer();
  if (!authorizer) return true;
  if (authorizer->authorizeRequest(*this)) {
    removeProxyHeaders(clientRequest());
    return true;
  }
  const bool carriesCredentials = clientRequest().has("Proxy-Authorization");
  sendResponseWithVerdict(407, carriesCredentials ? RequestLogLevel::MISUSE : RequestLogLevel::HTTP_OK);
  return false;
}

bool RequestHandlerBase::clientResponseSent() const { return _responseStarted || (_client && _client->responseSent()); }

void RequestHandlerBase::dumpLog() { _log.deliver(*_context); }

const ProxyConfig* RequestHandlerBase::selectForwardingRule() {
  const auto& rules = _settings->forwarding_rules();
  if (const std::optional<RuleMatch> match = Tarnwick::selectForwardingRule(rules, _targetHost)) {
    const ForwardingRule& rule = rules[match->index];
    if (rule.identifier().empty())
      dumpFormattedLine(0, "Selected configuration %d: target host matches '%s'.", match->index, match->pattern);
    else
      dumpFormattedLine(0, "Selected configuration '%s': target host matches '%s'.", rule.identifier(), match->pattern);
    return &rule.proxy_config();
  }
  if (rules.empty()) {
    dumpLine(0, "No rules in the settings.");
    return &ProxyConfig::default_instance();
  }
  dumpFormattedLine(0, "No rules match target '%s', abort.", _targetHost);
  sendResponseWithVerdict(503, RequestLogLevel::MISUSE) << "Can not select parent proxy";
  return nullptr;
}

void RequestHandlerBase::tryCandidates(const ProxyConfig& config) {
  const bool targetIsLocal = _settings->server().connect_localhost_directly() &&
                             _context->localhostDetector().isLocalhost(_targetHost);
  _candidates.build(config, _target, targetIsLocal);

  bool directTried = false;
  bool parentFailed = false;
  bool lastViaParent = false;
  std::unique_ptr<Poco::Exception> lastFailure;
  for (size_t i = 0; i < _candidates.size(); ++i) {
    const Candidate candidate{_candidates.at(i), _candidates.viaParent(i), parentFailed || _candidates.pacFailed(),
                              _candidates.parentAfter(i)};
    lastViaParent = candidate.viaParent;
    if (!candidate.viaParent) {
      // At most one direct attempt per request.
      if (directTried) break;
      directTried = true;
    }
    _candidates.announce(i, _targetHost);

    // A loop through this engine would take a worker and a connection per
    // round until the machine runs out of them; such a candidate is never tried.
    if (const std::string loop = _candidates.ownListenerLoop(i, _targetHost, _targetPort); !loop.empty()) {
      dumpFormattedLine(1, "%s.", loop);
      // A parent set to this engine is a failing parent; a target that is
      // this engine failed nothing upstream.
      if (candidate.viaParent) _context->noteParentUnreachable(loop);
      lastFailure.reset(new Poco::Net::NetException(loop));
      parentFailed = parentFailed || candidate.viaParent;
      continue;
    }
    try {
      tryCandidate(candidate);
    } catch (const Poco::Exception& e) {
      dumpFormattedLine(1, "%s.", e.displayText());
      lastFailure.reset(e.clone());
      if (candidate.viaParent && _parentFailure.empty()) _parentFailure = e.displayText();
      parentFailed = parentFailed || candidate.viaParent;
    }
    // A candidate that failed after its response went out ends the loop too:
    // nothing can be sent a second time.
    if (clientResponseSent()) return;
  }
  if (!lastFailure) return;
  if (!lastViaParent && !_parentFailure.empty())
    throw Poco::Net::NetException(afterParentFailure(lastFailure->displayText()));
  lastFailure->rethrow();
}

std::string RequestHandlerBase::afterParentFailure(const std::string& failure) const {
  if (_parentFailure.empty()) return failure;
  return _parentFailure + ". The last resort direct connection failed too: " + failure;
}

}  // namespace Tarnwick
