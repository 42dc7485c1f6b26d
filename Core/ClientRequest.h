// One request as a client connection reads it: the head parsed from the
// session's buffered reads as the library's own parser parses it, without
// the library's pooled head stream, and the body stream made only when a reader
// asks for it (the engine's body readers work on the session itself).
// Answers like the library's server request otherwise.
#pragma once

#include <istream>
#include <memory>
#include <optional>

#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

namespace Tarnwick {

class ClientSession;

class ClientRequest : public Poco::Net::HTTPServerRequest {
 public:
  // Reads the head; throws what the library's parser throws.
  ClientRequest(Poco::Net::HTTPServerResponse& response, ClientSession& session,
                Poco::Net::HTTPServerParams::Ptr params);
  ~ClientRequest() override;
  ClientRequest(const ClientRequest&) = delete;
  ClientRequest& operator=(const ClientRequest&) = delete;

  std::istream& stream() override;
  // Asked of the socket the first time: most requests never ask.
  const Poco::Net::SocketAddress& clientAddress() const override;
  const Poco::Net::SocketAddress& serverAddress() const override;
  const Poco::Net::HTTPServerParams& serverParams() const override { return *_params; }
  Poco::Net::HTTPServerResponse& response() const override { return _response; }
  bool secure() const override;

  Poco::Net::StreamSocket& socket();
  Poco::Net::StreamSocket detachSocket();

 private:
  Poco::Net::HTTPServerResponse& _response;
  ClientSession& _session;
  Poco::Net::HTTPServerParams::Ptr _params;
  std::unique_ptr<std::istream> _body;
  mutable std::optional<Poco::Net::SocketAddress> _clientAddress;
  mutable std::optional<Poco::Net::SocketAddress> _serverAddress;
};

}  // namespace Tarnwick
