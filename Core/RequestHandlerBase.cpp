#include "Core/RequestHandlerBase.h"

#include <functional>
#include <iostream>

#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include "Core/ConnectivityProbe.h"
#include "Core/DumpMasking.h"
#include "Core/MessageFraming.h"
#include "Core/MessageHead.h"

namespace Tarnwick {

namespace {

// Verdict bodies are the engine's own texts, and texts of exceptions that
// may quote bytes of a request.
const std::string kVerdictContentType = "text/plain; charset=utf-8";

// Runs a closure when the scope is left, however it is left; whatever the
// closure raises is dropped.
class ExitGuard {
 public:
  explicit ExitGuard(std::function<void()> onExit) : _onExit(std::move(onExit)) {}
  ~ExitGuard() {
    try {
      _onExit();
    } catch (...) {
    }
  }
  ExitGuard(const ExitGuard&) = delete;
  ExitGuard& operator=(const ExitGuard&) = delete;

 private:
  std::function<void()> _onExit;
};

}  // namespace

RequestHandlerBase::RequestHandlerBase(std::shared_ptr<ServerContext> context, Settings settings)
    : _context(std::move(context)), _settings(std::move(settings)) {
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

void RequestHandlerBase::handleRequest(Poco::Net::HTTPServerRequest& request,
                                       Poco::Net::HTTPServerResponse& response) {
  _clientRequest = &request;
  _clientResponse = &response;
  _requestInfo.set_method(request.getMethod());
  _requestInfo.set_uri(maskUserInfo(request.getURI()));
  // The engine's own self-test is served but never numbered or delivered.
  if (request.has(kSelfTestHeader)) _dumped = true;

  ExitGuard guard([this] {
    if (!clientResponseSent()) {
      dumpLine(0, "BUG: handler sent no response.");
      sendResponseWithVerdict(500, RequestLogLevel::BUG) << "Internal error.";
    }
    dumpLine(0, "Sending reply.");
    dumpMessage(0, false, *_clientResponse);
  });

  try {
    dumpLine(0, "Got a request.");
    dumpRequest(0, true, request);
    if (const RequestHeadProblem problem = checkHead()) {
      refuseMalformedRequest(problem.status, problem.reason);
      return;
    }
    if (!parseTarget()) return;
    if (!authorizeClient()) return;
    ProxyConfig config;
    if (!selectForwardingRule(config)) return;
    _authOptions = config.auth();
    tryCandidates(config);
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

const std::string& RequestHandlerBase::requestMethod() const { return _clientRequest->getMethod(); }

const std::string& RequestHandlerBase::requestURI() const { return _clientRequest->getURI(); }

const std::string& RequestHandlerBase::requestVersion() const { return _clientRequest->getVersion(); }

std::vector<std::string_view> RequestHandlerBase::headerValues(const std::string& name) const {
  std::vector<std::string_view> values;
  for (const auto& field : *_clientRequest)
    if (Poco::icompare(field.first, name) == 0) values.emplace_back(field.second);
  return values;
}

void RequestHandlerBase::dumpLine(int indent, const std::string& text) {
  if (!_dumpText.empty()) _dumpText += '\n';
  for (int level = 0; level < indent; ++level) _dumpText += "    ";
  _dumpText += text;
}

void RequestHandlerBase::addResponseHeader(const std::string& name, const std::string& value) {
  dumpFormattedLine(0, "-!- adding %s: %s", name, maskHeaderValue(name, value));
  _clientResponse->add(name, value);
}

std::string RequestHandlerBase::maskUserInfo(const std::string& text) {
  // User-info ends at an "@"; without one there is nothing to mask.
  const std::string::size_type at = text.rfind('@');
  if (at == std::string::npos) return text;
  // A CONNECT target is an authority alone: [user-info@]host:port.
  if (text.find('/') == std::string::npos) return at == 0 ? text : text.substr(0, 1) + "********" + text.substr(at);
  try {
    Poco::URI uri(text);
    const std::string& userInfo = uri.getUserInfo();
    if (userInfo.empty()) return text;
    uri.setUserInfo(userInfo.substr(0, 1) + "********");
    return uri.toString();
  } catch (const Poco::Exception&) {
    return maskUnparsedUserInfo(text);
  }
}

void RequestHandlerBase::removeProxyHeaders(Poco::Net::NameValueCollection& headers) {
  static const std::string prefix = "Proxy-";
  std::vector<std::string> names;
  for (const auto& field : headers)
    if (field.first.compare(0, prefix.size(), prefix) == 0) names.push_back(field.first);
  for (const std::string& name : names) headers.erase(name);
}

void RequestHandlerBase::dumpMessage(int indent, bool received, const Poco::Net::HTTPMessage& message) {
  if (const auto* request = dynamic_cast<const Poco::Net::HTTPRequest*>(&message))
    dumpHead(indent, received, requestHead(*request, request->getURI()));
  else if (const auto* response = dynamic_cast<const Poco::Net::HTTPResponse*>(&message))
    dumpHead(indent, received, responseHead(*response));
  else
    dumpHead(indent, received, fieldLines(message));
}

void RequestHandlerBase::dumpRequest(int indent, bool received, const Poco::Net::HTTPRequest& request) {
  // The real request keeps its URI; header credentials are masked by dumpHead.
  dumpHead(indent, received, requestHead(request, maskUserInfo(request.getURI())));
}

void RequestHandlerBase::dumpHead(int indent, bool received, const std::string& head) {
  std::string prefix;
  for (int level = 0; level < indent; ++level) prefix += "    ";
  prefix += received ? " < " : " > ";

  if (!_dumpText.empty()) _dumpText += '\n';
  // Lines end at line feeds; the carriage return stays with its line.
  bool first = true;
  for (std::string::size_type start = 0; start < head.size();) {
    std::string::size_type end = head.find('\n', start);
    if (end == std::string::npos) end = head.size();
    const std::string line = head.substr(start, end - start);
    start = end + 1;
    if (first) {
      _dumpText += prefix;
      _dumpText += line;
      first = false;
      continue;
    }
    if (line.empty() || line == "\r") continue;
    _dumpText += '\n';
    _dumpText += prefix;
    _dumpText += maskHeaderLine(line);
  }
}

std::ostream& RequestHandlerBase::sendResponseWithVerdict(unsigned status, RequestLogLevel_Enum resultType) {
  if (clientResponseSent()) {
    _requestInfo.set_result_type(RequestLogLevel::BUG);
    dumpLine(0, "BUG: sendResponseWithVerdict() called when a response has already been sent.");
    return std::cerr;
  }
  _responseStarted = true;
  _requestInfo.set_result_type(resultType);
  _requestInfo.set_http_status(status);
  _clientResponse->setStatusAndReason(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status));
  _clientResponse->setContentType(kVerdictContentType);
  try {
    return _clientResponse->send();
  } catch (const Poco::Exception& e) {
    dumpFormattedLine(0, "Failed to send response to the client: %s.", e.displayText());
    _requestInfo.set_result_type(RequestLogLevel::COMMUNICATION_FAILURE);
    throw;
  } catch (...) {
    dumpLine(0, "Failed to send response to the client.");
    _requestInfo.set_result_type(RequestLogLevel::COMMUNICATION_FAILURE);
    throw;
  }
}

RequestHeadProblem RequestHandlerBase::checkHead() {
  // The bytes of the head are known when the engine's own server read it.
  if (auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(_clientRequest)) {
    std::string raw = rawHeadProblem(impl->session());
    if (!raw.empty()) return RequestHeadProblem{400, std::move(raw)};
  }
  return checkRequestHead(*_clientRequest);
}

void RequestHandlerBase::recordMalformedHead(std::shared_ptr<ServerContext> context, const std::string& reason) {
  Settings settings = context->settings();
  RequestHandlerBase record(std::move(context), std::move(settings));
  record._requestInfo.set_result_type(RequestLogLevel::MISUSE);
  record._requestInfo.set_http_status(400);
  record.dumpLine(0, "Got a request.");
  record.dumpFormattedLine(0, "Malformed request: %s.", reason);
  // The destructor delivers the record.
}

void RequestHandlerBase::refuseMalformedRequest(unsigned status, const std::string& reason) {
  dumpFormattedLine(0, "Malformed request: %s.", reason);
  // What follows the head on this connection cannot be told apart from a
  // body: the connection ends with the answer.
  _clientResponse->setKeepAlive(false);
  // The answer speaks a version the client may not.
  if (_clientResponse->getVersion() != Poco::Net::HTTPMessage::HTTP_1_0)
    _clientResponse->setVersion(Poco::Net::HTTPMessage::HTTP_1_1);
  sendResponseWithVerdict(status, RequestLogLevel::MISUSE) << reason;
}

bool RequestHandlerBase::parseTarget() {
  try {
    Poco::URI uri;
    if (_clientRequest->getMethod() == Poco::Net::HTTPRequest::HTTP_CONNECT) {
      uri.setScheme("https");
      uri.setAuthority(_clientRequest->getURI());
    } else {
      uri = Poco::URI(_clientRequest->getURI());
    }
    _targetHost = Poco::toLower(uri.getHost());
    _targetPort = uri.getPort();
    uri.setUserInfo("");  // the PAC script, fetched from the network, never sees credentials
    _targetURL = uri.toString();
    return true;
  } catch (const Poco::Exception& e) {
    dumpFormattedLine(0, "Can not parse request URI '%s': %s", maskUserInfo(_clientRequest->getURI()),
                      e.displayText());
    sendResponseWithVerdict(400, RequestLogLevel::COMMUNICATION_FAILURE) << e.displayText();
    return false;
  }
}

bool RequestHandlerBase::authorizeClient() {
  const std::shared_ptr<RequestAuthorizer> authorizer = _context->requestAuthorizer();
  if (!authorizer) return true;
  if (authorizer->authorizeRequest(*this)) {
    removeProxyHeaders(*_clientRequest);
    return true;
  }
  const bool carriesCredentials = _clientRequest->has("Proxy-Authorization");
  sendResponseWithVerdict(407, carriesCredentials ? RequestLogLevel::MISUSE : RequestLogLevel::HTTP_OK);
  return false;
}

bool RequestHandlerBase::clientResponseSent() const {
  return _responseStarted || (_clientResponse && _clientResponse->sent());
}

void RequestHandlerBase::dumpLog() {
  if (_dumped) return;
  // Marked first: a listener that throws must not get the record twice.
  _dumped = true;
  uint32_t serial = 0;
  _context->updateStatistics([&serial](Statistics& statistics) { serial = ++statistics.lastSerialNumber; });
  _requestInfo.set_serial_number(serial);
  _requestInfo.set_communication_dump(_dumpText);
  const std::shared_ptr<EventListener> listener = _context->eventListener();
  if (listener) listener->requestFinished(_requestInfo);
}

}  // namespace Tarnwick
