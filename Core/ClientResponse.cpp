#include "Core/ClientResponse.h"

#include <Poco/CountingStream.h>
#include <Poco/Net/HTTPFixedLengthStream.h>

#include "Core/ClientSession.h"

namespace Tarnwick {

ClientResponse::ClientResponse(ClientSession& session)
    : Poco::Net::HTTPServerResponseImpl(session), _session(session) {}

ClientResponse::~ClientResponse() = default;

std::ostream& ClientResponse::send() {
  if (!_headRequest) return Poco::Net::HTTPServerResponseImpl::send();
  // As the library answers a HEAD: the head, and a stream that takes no body.
  Poco::CountingOutputStream counter;
  write(counter);
  _headOnly = std::make_unique<Poco::Net::HTTPFixedLengthOutputStream>(_session, counter.chars());
  write(*_headOnly);
  return *_headOnly;
}

bool ClientResponse::sent() const { return _headOnly || Poco::Net::HTTPServerResponseImpl::sent(); }

}  // namespace Tarnwick
