#include "Core/ClientConnection.h"

#include <memory>
#include <optional>

#include <Poco/Delegate.h>
#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponseImpl.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/TCPServerConnectionFactory.h>
#include <Poco/Timestamp.h>

#include "Core/ClientSession.h"

namespace Tarnwick {

namespace {

class ConnectionFactory : public Poco::Net::TCPServerConnectionFactory {
 public:
  ConnectionFactory(Poco::Net::HTTPServerParams::Ptr params, Poco::Net::HTTPRequestHandlerFactory::Ptr factory,
                    std::shared_ptr<StopEvent> stopEvent, MalformedHeadHook onMalformedHead)
      : _params(std::move(params)),
        _factory(std::move(factory)),
        _stopEvent(std::move(stopEvent)),
        _onMalformedHead(std::move(onMalformedHead)) {}

  Poco::Net::TCPServerConnection* createConnection(const Poco::Net::StreamSocket& socket) override {
    return new ClientConnection(socket, _params, _factory, _stopEvent, _onMalformedHead);
  }

 private:
  Poco::Net::HTTPServerParams::Ptr _params;
  Poco::Net::HTTPRequestHandlerFactory::Ptr _factory;
  std::shared_ptr<StopEvent> _stopEvent;
  MalformedHeadHook _onMalformedHead;
};

}  // namespace

ClientConnection::ClientConnection(const Poco::Net::StreamSocket& socket, Poco::Net::HTTPServerParams::Ptr params,
                                   Poco::Net::HTTPRequestHandlerFactory::Ptr factory,
                                   std::shared_ptr<StopEvent> stopEvent, MalformedHeadHook onMalformedHead)
    : Poco::Net::TCPServerConnection(socket),
      _params(std::move(params)),
      _factory(std::move(factory)),
      _stopEvent(std::move(stopEvent)),
      _onMalformedHead(std::move(onMalformedHead)) {
  *_stopEvent += Poco::delegate(this, &ClientConnection::onServerStopped);
}

ClientConnection::~ClientConnection() {
  try {
    *_stopEvent -= Poco::delegate(this, &ClientConnection::onServerStopped);
  } catch (...) {
  }
}

void ClientConnection::run() {
  const std::string server = _params->getSoftwareVersion();
  ClientSession session(socket(), _params);
  while (!_stopped && session.hasMoreRequests()) {
    try {
      Poco::FastMutex::ScopedLock lock(_mutex);
      if (!_stopped) serveOne(session, server);
    } catch (const Poco::Net::NoMessageException&) {
      break;
    } catch (const Poco::Net::MessageException& e) {
      sendErrorResponse(session, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
      if (_onMalformedHead) _onMalformedHead(e.displayText());
    } catch (const Poco::Exception&) {
      if (session.networkException()) session.networkException()->rethrow();
      throw;
    }
  }
}

void ClientConnection::serveOne(ClientSession& session, const std::string& server) {
  Poco::Net::HTTPServerResponseImpl response(session);
  std::optional<Poco::Net::HTTPServerRequestImpl> parsed;
  session.startHead();
  try {
    parsed.emplace(response, session, _params);
  } catch (const Poco::SyntaxException& e) {
    // A head field the library could not read as a number (Content-Length):
    // refused like every other head the library cannot parse.
    throw Poco::Net::MessageException(e.message());
  }
  Poco::Net::HTTPServerRequestImpl& request = *parsed;
  session.endHead();
  response.setDate(Poco::Timestamp());
  response.setVersion(request.getVersion());
  response.setKeepAlive(_params->getKeepAlive() && request.getKeepAlive() && session.canKeepAlive());
  if (!server.empty()) response.set("Server", server);
  try {
    std::unique_ptr<Poco::Net::HTTPRequestHandler> handler(_factory->createRequestHandler(request));
    if (!handler) {
      sendErrorResponse(session, Poco::Net::HTTPResponse::HTTP_NOT_IMPLEMENTED);
      return;
    }
    if (request.getExpectContinue() && response.getStatus() == Poco::Net::HTTPResponse::HTTP_OK)
      response.sendContinue();
    handler->handleRequest(request, response);
    session.setKeepAlive(_params->getKeepAlive() && response.getKeepAlive() && session.canKeepAlive());
  } catch (const Poco::Exception&) {
    if (!response.sent()) {
      try {
        sendErrorResponse(session, Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
      } catch (...) {
      }
    }
    throw;
  }
}

void ClientConnection::sendErrorResponse(Poco::Net::HTTPServerSession& session,
                                         Poco::Net::HTTPResponse::HTTPStatus status) {
  Poco::Net::HTTPServerResponseImpl response(session);
  response.setVersion(Poco::Net::HTTPMessage::HTTP_1_1);
  response.setStatusAndReason(status);
  response.setKeepAlive(false);
  response.send();
  session.setKeepAlive(false);
}

void ClientConnection::onServerStopped(const bool& abortCurrent) {
  _stopped = true;
  // Without abortCurrent, wait until the request in progress is answered.
  std::unique_ptr<Poco::FastMutex::ScopedLock> lock;
  if (!abortCurrent) lock = std::make_unique<Poco::FastMutex::ScopedLock>(_mutex);
  try {
    socket().shutdown();
  } catch (...) {
  }
}

HttpListener::HttpListener(Poco::Net::HTTPRequestHandlerFactory::Ptr factory, Poco::ThreadPool& threadPool,
                           const Poco::Net::ServerSocket& socket, Poco::Net::HTTPServerParams::Ptr params,
                           MalformedHeadHook onMalformedHead)
    : HttpListener(std::move(factory), threadPool, socket, std::move(params), std::move(onMalformedHead),
                   std::make_shared<StopEvent>()) {}

HttpListener::HttpListener(Poco::Net::HTTPRequestHandlerFactory::Ptr factory, Poco::ThreadPool& threadPool,
                           const Poco::Net::ServerSocket& socket, Poco::Net::HTTPServerParams::Ptr params,
                           MalformedHeadHook onMalformedHead, std::shared_ptr<StopEvent> stopEvent)
    : Poco::Net::TCPServer(new ConnectionFactory(params, std::move(factory), stopEvent, std::move(onMalformedHead)),
                           threadPool, socket, params),
      _stopEvent(std::move(stopEvent)) {}

void HttpListener::stopAll(bool abortCurrent) {
  stop();
  _stopEvent->notify(this, abortCurrent);
}

}  // namespace Tarnwick
