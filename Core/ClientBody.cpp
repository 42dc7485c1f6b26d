#include "Core/ClientBody.h"

#include <algorithm>

#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerRequestImpl.h>

#include "Core/ClientSession.h"
#include "Core/MessageFraming.h"

namespace Tarnwick {

void ClientBody::begin(Poco::Net::HTTPServerRequest& client) {
  if (!_failure.empty()) throw Poco::IOException(_failure);
  if (_begun) return;
  _begun = true;
  const bool chunked = client.getChunkedTransferEncoding();
  if (client.getMethod() == Poco::Net::HTTPRequest::HTTP_CONNECT || (!chunked && !client.hasContentLength())) return;
  auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&client);
  _session = impl ? dynamic_cast<ClientSession*>(&impl->session()) : nullptr;
  if (_session == nullptr) throw Poco::IllegalStateException("The client's request body cannot be read");
  _expected = true;
  _timeout = _session->socket().getReceiveTimeout();
  if (chunked) {
    // The library's chunked reader takes a body cut short for a whole one.
    _chunks.emplace(*_session);
    _complete = false;
  } else {
    // A declared length reserves nothing: the body takes room as it comes.
    _declared = _left = client.getContentLength64();
    _complete = _left == 0;
  }
}

int ClientBody::socketFd() const { return _session->socket().impl()->sockfd(); }

bool ClientBody::buffered() const { return _session->buffered() > 0; }

void ClientBody::readSome() {
  if (_complete) return;
  if (_piece.size() < kPiece) _piece.resize(kPiece);
  try {
    size_t n;
    if (_chunks) {
      n = _chunks->read(_piece.data(), _piece.size());
      _complete = n == 0;
    } else {
      const auto want = static_cast<std::streamsize>(std::min<Poco::Int64>(_left, static_cast<Poco::Int64>(kPiece)));
      const int got = _session->read(_piece.data(), want);
      if (got <= 0) throw Poco::IOException("The client's request body ended early");
      n = static_cast<size_t>(got);
      _left -= got;
      _complete = _left == 0;
    }
    _stored.appendPiece(_piece, n);
  } catch (const Poco::Exception& e) {
    recordFailure(e);
    throw;
  }
  if (_complete) std::string().swap(_piece);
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
  std::string().swap(_piece);
}

}  // namespace Tarnwick
