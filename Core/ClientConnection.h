// The HTTP server of one listener: the library's server loop for a client
// connection, with two changes. A request head whose Content-Length the
// library cannot read as a number ("1 2", "3, 4", an overflowing one) makes
// the library's request raise before any handler is made, and its own loop
// then drops the connection without a word; here such a head gets 400 and
// the connection ends, as for every other head the library cannot parse. And
// each of those refusals is reported, so that it leaves a record.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <Poco/BasicEvent.h>
#include <Poco/Mutex.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/TCPServer.h>
#include <Poco/Net/TCPServerConnection.h>
#include <Poco/ThreadPool.h>

namespace Tarnwick {

class ClientSession;

// Raised by the listener's stopAll, with its abortCurrent flag, to every
// connection in progress.
using StopEvent = Poco::BasicEvent<const bool>;
// Told the reason of each request head that the library could not parse.
using MalformedHeadHook = std::function<void(const std::string& reason)>;

class ClientConnection : public Poco::Net::TCPServerConnection {
 public:
  ClientConnection(const Poco::Net::StreamSocket& socket, Poco::Net::HTTPServerParams::Ptr params,
                   Poco::Net::HTTPRequestHandlerFactory::Ptr factory, std::shared_ptr<StopEvent> stopEvent,
                   MalformedHeadHook onMalformedHead);
  ~ClientConnection() override;

  void run() override;

 private:
  void serveOne(ClientSession& session, const std::string& server);
  static void sendErrorResponse(Poco::Net::HTTPServerSession& session, Poco::Net::HTTPResponse::HTTPStatus status);
  void onServerStopped(const bool& abortCurrent);

  Poco::Net::HTTPServerParams::Ptr _params;
  Poco::Net::HTTPRequestHandlerFactory::Ptr _factory;
  std::shared_ptr<StopEvent> _stopEvent;
  MalformedHeadHook _onMalformedHead;
  bool _stopped = false;
  Poco::FastMutex _mutex;
};

// A listener serving ClientConnections; used as the library's HTTP server is.
class HttpListener : public Poco::Net::TCPServer {
 public:
  HttpListener(Poco::Net::HTTPRequestHandlerFactory::Ptr factory, Poco::ThreadPool& threadPool,
               const Poco::Net::ServerSocket& socket, Poco::Net::HTTPServerParams::Ptr params,
               MalformedHeadHook onMalformedHead);

  // Stops accepting; with `abortCurrent` the connections in progress are cut.
  void stopAll(bool abortCurrent);

 private:
  HttpListener(Poco::Net::HTTPRequestHandlerFactory::Ptr factory, Poco::ThreadPool& threadPool,
               const Poco::Net::ServerSocket& socket, Poco::Net::HTTPServerParams::Ptr params,
               MalformedHeadHook onMalformedHead, std::shared_ptr<StopEvent> stopEvent);

  std::shared_ptr<StopEvent> _stopEvent;
};

}  // namespace Tarnwick
