// The HTTP server of one listener: the library's server loop for a client
// connection, with these changes. A request head whose Content-Length the
// library cannot read as a number ("1 2", "3, 4", an overflowing one) makes
// the library's request raise before any handler is made, and its own loop
// then drops the connection without a word; here such a head gets 400 and
// the connection ends, as for every other head the library cannot parse. A
// head must be complete within a deadline from its first byte, or it gets
// 408. Each of those refusals is reported, so that it leaves a record. A
// connection waits for its next request no longer than the keep-alive
// timeout, and every connection has a slot in the engine's ConnectionTable,
// which closes idle ones when slots run out and drives an orderly stop.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/TCPServer.h>
#include <Poco/Net/TCPServerConnection.h>
#include <Poco/ThreadPool.h>

#include "Core/ClientExchange.h"
#include "Core/ConnectionTable.h"

namespace Tarnwick {

class ClientSession;

// Told the status (400 or 408) and the reason of each request head refused
// before a handler saw it.
using RefusedHeadHook = std::function<void(unsigned status, const std::string& reason)>;

// What every client connection of a listener shares; set before the listener starts.
struct ClientConnectionSetup {
  Poco::Net::HTTPServerParams::Ptr params;
  std::shared_ptr<ExchangeHandlerFactory> factory;
  std::shared_ptr<ConnectionTable> table;
  // From the first byte of a request head to its end.
  std::chrono::milliseconds headDeadline{0};
  RefusedHeadHook onRefusedHead;
};

class ClientConnection : public Poco::Net::TCPServerConnection {
 public:
  ClientConnection(const Poco::Net::StreamSocket& socket, std::shared_ptr<ClientConnectionSetup> setup);

  void run() override;

 private:
  // Waits (at most the keep-alive timeout) until the next request's first
  // byte is there; false when the connection should end.
  bool waitForRequest(ClientSession& session);
  void serveOne(ClientSession& session, const std::string& server);
  void refuseHead(ClientSession& session, Poco::Net::HTTPResponse::HTTPStatus status, const std::string& reason);
  static void sendErrorResponse(ClientSession& session, Poco::Net::HTTPResponse::HTTPStatus status);

  std::shared_ptr<ClientConnectionSetup> _setup;
};

// A listener serving ClientConnections; used as the library's HTTP server is.
// A connection that finds no slot in the table is answered 503 at once.
class HttpListener : public Poco::Net::TCPServer {
 public:
  HttpListener(std::shared_ptr<ClientConnectionSetup> setup, Poco::ThreadPool& threadPool,
               const Poco::Net::ServerSocket& socket);

  // Stops accepting; connections that come from now on are refused.
  void stopAccepting();

 private:
  Poco::Net::ServerSocket _socket;
};

}  // namespace Tarnwick
