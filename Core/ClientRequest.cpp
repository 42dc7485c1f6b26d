#include "Core/ClientRequest.h"

#include <utility>

#include <Poco/Net/HTTPChunkedStream.h>
#include <Poco/Net/HTTPFixedLengthStream.h>
#include <Poco/Net/HTTPStream.h>

#include "Core/ClientSession.h"
#include "Core/HeadParser.h"

namespace Tarnwick {

ClientRequest::ClientRequest(Poco::Net::HTTPServerResponse& response, ClientSession& session,
                             Poco::Net::HTTPServerParams::Ptr params)
    : _response(response), _session(session), _params(std::move(params)) {
  HeadParser<ClientSession>(session).readRequest(*this);
  // The library reads a declared length as it parses the head, and a length
  // that is no number fails the head there, not its body's reader.
  if (!getChunkedTransferEncoding() && hasContentLength()) (void)getContentLength64();
}

ClientRequest::~ClientRequest() = default;

std::istream& ClientRequest::stream() {
  if (!_body) {
    // The library's choice of body stream for a request head.
    if (getChunkedTransferEncoding()) {
      _body = std::make_unique<Poco::Net::HTTPChunkedInputStream>(_session);
    } else if (hasContentLength()) {
      _body = std::make_unique<Poco::Net::HTTPFixedLengthInputStream>(_session, getContentLength64());
    } else if (getMethod() == HTTP_GET || getMethod() == HTTP_HEAD || getMethod() == HTTP_DELETE) {
      _body = std::make_unique<Poco::Net::HTTPFixedLengthInputStream>(_session, 0);
    } else {
      _body = std::make_unique<Poco::Net::HTTPInputStream>(_session);
    }
  }
  return *_body;
}

const Poco::Net::SocketAddress& ClientRequest::clientAddress() const {
  if (!_clientAddress) _clientAddress = _session.clientAddress();
  return *_clientAddress;
}

const Poco::Net::SocketAddress& ClientRequest::serverAddress() const {
  if (!_serverAddress) _serverAddress = _session.serverAddress();
  return *_serverAddress;
}

bool ClientRequest::secure() const { return _session.socket().secure(); }

Poco::Net::StreamSocket& ClientRequest::socket() { return _session.socket(); }

Poco::Net::StreamSocket ClientRequest::detachSocket() { return _session.detachSocket(); }

}  // namespace Tarnwick
