#include "Core/ClientBody.h"

#include <algorithm>

#include <Poco/Exception.h>

#include "Core/ClientSession.h"
#include "Core/MessageFraming.h"

namespace Tarnwick {

void ClientBody::begin(ClientExchange& client) {
  if (!_failure.empty()) throw Poco::IOException(_failure);
  if (_begun) return;
  _begun = true;
  const Poco::Net::HTTPServerRequest& request = client.request;
  const bool chunked = request.getChunkedTransferEncoding();
  if (request.getMethod() == Poco::Net::HTTPRequest::HTTP_CONNECT || (!chunked && !request.hasContentLength())) return;
  _session = &client.session;
  _expected = true;
  _timeout = _session->socket().getReceiveTimeout();
  if (chunked) {
    // The library's chunked reader takes a body cut short for a whole one.
    _chunks.emplace(*_session);
    _complete = false;
  } else {
    // A declared length reserves nothing: the body takes room as it comes.
    _declared = _left = request.getContentLength64();
    _complete = _left == 0;
    _stored.reserve(_declared);
  }
}

int ClientBody::socketFd() const { return _session->socket().impl()->sockfd(); }

bool ClientBody::buffered() const { return _session->buffered() > 0; }

void ClientBody::readSome() {
  if (_complete) return;
  try {
    if (_chunks) {
      _complete = _stored.appendRead(kPiece,
                                     [this](char* buffer, size_t size) { return _chunks->read(buffer, size); }) == 0;
    } else {
      const auto want = static_cast<size_t>(std::min<Poco::Int64>(_left, static_cast<Poco::Int64>(kPiece)));
      _left -= static_cast<Poco::Int64>(_stored.appendRead(want, [this](char* buffer, size_t size) {
        const int got = _session->read(buffer, static_cast<std::streamsize>(size));
        if (got <= 0) throw Poco::IOException("The client's request body ended early");
        return static_cast<size_t>(got);
      }));
      _complete = _left == 0;
    }
  } catch (const Poco::Exception& e) {
    recordFailure(e);
    throw;
  }
}

void ClientBody::readUpTo(Poco::Int64 bytes) {
  while (!_complete && (bytes < 0 || _stored.size() < bytes)) readSome();
}

void ClientBody::discardRest() {
  _stored.release();
  while (!_complete) {
    readSome();
    _stored.release();
  }
}

void ClientBody::timedOut() {
  const Poco::TimeoutException e("Timed out reading the client's request body");
  recordFailure(e);
  throw e;
}

void ClientBody::recordFailure(const Poco::Exception& e) {
  _failure = e.message().empty() ? e.displayText() : e.message();
  _stored.clear();
}

}  // namespace Tarnwick
