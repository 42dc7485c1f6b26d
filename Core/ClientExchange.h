// One request of a client connection as the connection layer hands it to
// its handler: the connection's session (its buffered reads, its socket, the
// head check), the parsed request and the response to it. A handler reaches
// the client's connection through it and never has to find it again.
#pragma once

#include <memory>

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include "Core/ClientRequest.h"

namespace Tarnwick {

class ClientSession;

struct ClientExchange {
  ClientSession& session;
  ClientRequest& request;
  Poco::Net::HTTPServerResponse& response;
  // The response's head went out on the socket itself, past the library's
  // stream, which then knows nothing of it.
  bool headWritten = false;

  // True once any of the response may have reached the client: nothing
  // else may be answered then.
  bool responseSent() const { return headWritten || response.sent(); }
};

// Serves one request. Made for that request and destroyed after it.
class ExchangeHandler {
 public:
  virtual ~ExchangeHandler() = default;
  virtual void handleExchange(ClientExchange& exchange) = 0;
};

// Makes the handler of each request a connection reads.
class ExchangeHandlerFactory {
 public:
  virtual ~ExchangeHandlerFactory() = default;
  // Null when no handler serves the request (it is answered 501).
  virtual std::unique_ptr<ExchangeHandler> createHandler(const Poco::Net::HTTPServerRequest& request) = 0;
};

}  // namespace Tarnwick
