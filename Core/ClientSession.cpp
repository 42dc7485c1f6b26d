#include "Core/ClientSession.h"

#include "Core/ClientSocket.h"
#include "Core/MessageFraming.h"

namespace Tarnwick {

ClientSession::ClientSession(const Poco::Net::StreamSocket& socket, Poco::Net::HTTPServerParams::Ptr params)
    : Poco::Net::HTTPServerSession(socket, std::move(params)) {}

ClientSocketImpl* ClientSession::clientSocket() { return dynamic_cast<ClientSocketImpl*>(socket().impl()); }

void ClientSession::startHead(std::chrono::milliseconds deadline) {
  _rawHeadProblem.clear();
  if (ClientSocketImpl* client = clientSocket()) client->startHead(static_cast<size_t>(buffered()), deadline);
}

void ClientSession::endHead() {
  if (ClientSocketImpl* client = clientSocket())
    _rawHeadProblem = checkRawRequestHead(client->endHead(static_cast<size_t>(buffered())));
}

std::string ClientSession::lineRefusal() {
  ClientSocketImpl* client = clientSocket();
  return client ? client->lineRefusal() : std::string();
}

bool ClientSession::headExpired() {
  ClientSocketImpl* client = clientSocket();
  return client && client->headExpired();
}

}  // namespace Tarnwick
