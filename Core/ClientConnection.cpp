#include "Core/ClientConnection.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <optional>

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Net/HTTPServerResponseImpl.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/TCPServerConnectionFactory.h>
#include <Poco/Runnable.h>
#include <Poco/Timestamp.h>

#include "Core/ClientRequest.h"
#include "Core/ClientResponse.h"
#include "Core/ClientSession.h"

namespace Tarnwick {

namespace {

// A connection's slot in the table, from its first wait to its end. Declared
// after the session, so that it is given up before the session closes the
// socket: the table never shuts down a descriptor that may be reused.
class TableSlot {
 public:
  TableSlot(ConnectionTable& table, const Poco::Net::StreamSocket& socket)
      : _table(table), _handle(table.enter(socket)) {}
  ~TableSlot() { _table.leave(_handle); }
  TableSlot(const TableSlot&) = delete;
  TableSlot& operator=(const TableSlot&) = delete;

  bool setBusy() { return _table.setBusy(_handle); }
  ConnectionTable::Handle handle() const { return _handle; }
  bool setIdle() { return _table.setIdle(_handle); }

 private:
  ConnectionTable& _table;
  const ConnectionTable::Handle _handle;
};

// Closing with the client's bytes unread resets the connection, and the
// reset can overtake the answer just sent: what still comes is read and
// dropped first, until the client is quiet for a moment or at most this long.
constexpr auto kLingerBeforeClose = std::chrono::seconds(2);
constexpr auto kLingerQuiet = std::chrono::milliseconds(200);

void lingerBeforeClose(Poco::Net::StreamSocket& socket) {
  try {
    socket.shutdownSend();
  } catch (const Poco::Exception&) {
    return;
  }
  const int fd = socket.impl()->sockfd();
  const auto until = std::chrono::steady_clock::now() + kLingerBeforeClose;
  char discard[4096];
  for (;;) {
    const auto left = std::min(
        kLingerQuiet, std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    pollfd watched{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&watched, 1, static_cast<int>(left.count())) <= 0) return;
    if (::recv(fd, discard, sizeof discard, MSG_DONTWAIT) <= 0) return;
  }
}

// The Date of an answer, as the library writes it. Its text names whole
// seconds, and formatting it costs more than the rest of the head's fields
// together: each thread formats it once a second.
const std::string& currentHttpDate() {
  thread_local std::time_t second = -1;
  thread_local std::string text;
  const Poco::Timestamp now;
  if (now.epochTime() != second) {
    second = now.epochTime();
    text = Poco::DateTimeFormatter::format(now, Poco::DateTimeFormat::HTTP_FORMAT);
  }
  return text;
}

class ConnectionFactory : public Poco::Net::TCPServerConnectionFactory {
 public:
  explicit ConnectionFactory(std::shared_ptr<ClientConnectionSetup> setup) : _setup(std::move(setup)) {}

  Poco::Net::TCPServerConnection* createConnection(const Poco::Net::StreamSocket& socket) override {
    return new ClientConnection(socket, _setup);
  }

 private:
  std::shared_ptr<ClientConnectionSetup> _setup;
};

// Answers a connection that found no slot with 503 and closes it, on a pool
// thread of its own: the close lingers, and the acceptor must not.
class Refusal : public Poco::Runnable {
 public:
  explicit Refusal(const Poco::Net::StreamSocket& socket) : _socket(socket) {}

  void run() override {
    static const std::string kBusy =
        "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    try {
      _socket.setSendTimeout(Poco::Timespan(1, 0));
      _socket.sendBytes(kBusy.data(), static_cast<int>(kBusy.size()));
      lingerBeforeClose(_socket);
    } catch (const Poco::Exception&) {
      // Gone already.
    }
    delete this;
  }

 private:
  Poco::Net::StreamSocket _socket;
};

// Admits a new connection into the table, or has it answered 503 at once: a
// client never waits in a queue for a slot that may not come.
class SlotFilter : public Poco::Net::TCPServerConnectionFilter {
 public:
  SlotFilter(std::shared_ptr<ConnectionTable> table, Poco::ThreadPool& threadPool)
      : _table(std::move(table)), _threadPool(threadPool) {}

  bool accept(const Poco::Net::StreamSocket& socket) override {
    if (_table->admit()) return true;
    auto refusal = std::make_unique<Refusal>(socket);
    try {
      _threadPool.start(*refusal);
      (void)refusal.release();  // it deletes itself
    } catch (const Poco::Exception&) {
      // No thread either: the connection is closed without an answer.
    }
    return false;
  }

 private:
  std::shared_ptr<ConnectionTable> _table;
  Poco::ThreadPool& _threadPool;
};

}  // namespace

ClientConnection::ClientConnection(const Poco::Net::StreamSocket& socket, std::shared_ptr<ClientConnectionSetup> setup)
    : Poco::Net::TCPServerConnection(socket), _setup(std::move(setup)) {}

void ClientConnection::run() {
  const std::string server = _setup->params->getSoftwareVersion();
  ClientSession session(socket(), _setup->params);
  TableSlot slot(*_setup->table, socket());
  session.setSlot(_setup->table.get(), slot.handle());
  while (waitForRequest(session) && slot.setBusy()) {
    try {
      serveOne(session, server);
    } catch (const Poco::Exception& e) {
      // The library's head parser reports a failed read as it likes: the
      // expired deadline is told by the socket.
      if (session.headExpired()) {
        refuseHead(session, Poco::Net::HTTPResponse::HTTP_REQUEST_TIMEOUT,
                   Poco::format("The request head was not complete within %d s",
                                static_cast<int>(_setup->headDeadline.count() / 1000)));
        break;
      }
      if (const std::string refusal = session.lineRefusal(); !refusal.empty()) {
        refuseHead(session, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST, refusal);
        break;
      }
      if (dynamic_cast<const Poco::Net::NoMessageException*>(&e)) break;
      if (!dynamic_cast<const Poco::Net::MessageException*>(&e)) {
        if (session.networkException()) session.networkException()->rethrow();
        throw;
      }
      refuseHead(session, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST, e.displayText());
    }
    if (!session.getKeepAlive() || !slot.setIdle()) break;
  }
}

bool ClientConnection::waitForRequest(ClientSession& session) {
  if (session.buffered() > 0) return true;
  // A plain poll: the library's wait makes an epoll instance for each request.
  pollfd watched{session.socket().impl()->sockfd(), POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::microseconds(_setup->params->getKeepAliveTimeout().totalMicroseconds());
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                            std::chrono::steady_clock::now());
    const int ready = ::poll(&watched, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

void ClientConnection::serveOne(ClientSession& session, const std::string& server) {
  ClientResponse response(session);
  std::optional<ClientRequest> parsed;
  session.startHead(_setup->headDeadline);
  try {
    parsed.emplace(response, session, _setup->params);
  } catch (const Poco::SyntaxException& e) {
    // A head field the library could not read as a number (Content-Length):
    // refused like every other head the library cannot parse.
    throw Poco::Net::MessageException(e.message());
  }
  ClientRequest& request = *parsed;
  response.setHeadRequest(request.getMethod() == Poco::Net::HTTPRequest::HTTP_HEAD);
  session.endHead();
  const bool keepAlive = _setup->params->getKeepAlive();
  response.set(Poco::Net::HTTPResponse::DATE, currentHttpDate());
  response.setVersion(request.getVersion());
  response.setKeepAlive(keepAlive && request.getKeepAlive());
  if (!server.empty()) response.set("Server", server);
  ClientExchange exchange{session, request, response};
  try {
    std::unique_ptr<ExchangeHandler> handler = _setup->factory->createHandler(request);
    if (!handler) {
      sendErrorResponse(session, Poco::Net::HTTPResponse::HTTP_NOT_IMPLEMENTED);
      return;
    }
    if (request.getExpectContinue() && response.getStatus() == Poco::Net::HTTPResponse::HTTP_OK)
      response.sendContinue();
    handler->handleExchange(exchange);
    session.setKeepAlive(keepAlive && response.getKeepAlive());
  } catch (const Poco::Exception&) {
    if (!exchange.responseSent()) {
      try {
        sendErrorResponse(session, Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
      } catch (...) {
      }
    }
    throw;
  }
}

void ClientConnection::refuseHead(ClientSession& session, Poco::Net::HTTPResponse::HTTPStatus status,
                                  const std::string& reason) {
  try {
    sendErrorResponse(session, status);
  } catch (const Poco::Exception&) {
    // The record below matters more than the answer to a client that left.
  }
  if (_setup->onRefusedHead) _setup->onRefusedHead(static_cast<unsigned>(status), reason);
  lingerBeforeClose(session.socket());
}

void ClientConnection::sendErrorResponse(ClientSession& session, Poco::Net::HTTPResponse::HTTPStatus status) {
  Poco::Net::HTTPServerResponseImpl response(session);
  response.setVersion(Poco::Net::HTTPMessage::HTTP_1_1);
  response.setStatusAndReason(status);
  response.setKeepAlive(false);
  response.send();
  session.setKeepAlive(false);
}

HttpListener::HttpListener(std::shared_ptr<ClientConnectionSetup> setup, Poco::ThreadPool& threadPool,
                           const Poco::Net::ServerSocket& socket)
    : Poco::Net::TCPServer(new ConnectionFactory(setup), threadPool, socket, setup->params), _socket(socket) {
  setConnectionFilter(new SlotFilter(setup->table, threadPool));
}

void HttpListener::stopAccepting() {
  stop();
  // Connections that come now are refused, not left in the backlog.
  _socket.close();
}

}  // namespace Tarnwick
