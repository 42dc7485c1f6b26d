#include "Core/ClientBody.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Timestamp.h>

#include "Core/ClientSession.h"
#include "Core/MessageFraming.h"

namespace Tarnwick {

void ClientBody::begin(ClientExchange& client, bool kept, const BodyPace& pace) {
  if (!_failure.empty()) throw Poco::IOException(_failure);
  if (_begun) return;
  _begun = true;
  const Poco::Net::HTTPServerRequest& request = client.request;
  const BodyFields framing = bodyFields(request);
  const bool chunked = framing.chunked;
  if (request.getMethod() == Poco::Net::HTTPRequest::HTTP_CONNECT || (!chunked && !framing.contentLength)) return;
  _session = &client.session;
  _expected = true;
  _timeout = _session->socket().getReceiveTimeout();
  _pace = pace;
  _credit = pace.grace;
  if (chunked) {
    // The library's chunked reader takes a body cut short for a whole one.
    _chunks.emplace(_pacedReads);
    _complete = false;
  } else {
    // A declared length reserves nothing: the body takes room as it comes.
    _declared = _left = request.getContentLength64();
    _complete = _left == 0;
    _stored.reserve(kept ? _declared : std::min<Poco::Int64>(_declared, static_cast<Poco::Int64>(kPiece)));
  }
}

int ClientBody::socketFd() const { return _session->socket().impl()->sockfd(); }

bool ClientBody::buffered() const { return _session->buffered() > 0; }

Poco::Timespan ClientBody::waitLeft() const {
  Poco::Timespan left = _credit;
  if (_timeout.totalMicroseconds() > 0 && left > _timeout) left = _timeout;
  return left.totalMicroseconds() > 0 ? left : Poco::Timespan(0);
}

void ClientBody::waited(Poco::Timespan elapsed) {
  _credit -= elapsed;
  if (_credit.totalMicroseconds() > 0) return;
  const Poco::TimeoutException e(
      Poco::format("The client's request body came slower than %z bytes/s", _pace.minBytesPerSecond));
  recordFailure(e);
  throw e;
}

void ClientBody::received(size_t bytes) {
  if (_pace.minBytesPerSecond == 0) return;
  _credit += Poco::Timespan(static_cast<Poco::Timespan::TimeDiff>(bytes) * Poco::Timespan::SECONDS /
                            static_cast<Poco::Timespan::TimeDiff>(_pace.minBytesPerSecond));
  if (_credit > _pace.grace) _credit = _pace.grace;
}

void ClientBody::waitForClient() {
  if (_session->buffered() > 0) return;
  for (;;) {
    const Poco::Timespan left = waitLeft();
    pollfd entry{socketFd(), POLLIN, 0};
    const Poco::Timestamp started;
    const int ready = ::poll(&entry, 1,
                             static_cast<int>(std::max<Poco::Timespan::TimeDiff>(left.totalMilliseconds(), 1)));
    if (ready == 0 && left == _timeout && _timeout.totalMicroseconds() > 0) timedOut();
    // Waiting for bytes that came counts as much as waiting in vain.
    waited(Poco::Timespan(started.elapsed()));
    if (ready > 0 || (ready < 0 && errno != EINTR)) return;  // a failure is the read's to tell
  }
}

int ClientBody::PacedReads::get() {
  body.waitForClient();
  return body._session->get();
}

int ClientBody::PacedReads::read(char* buffer, std::streamsize length) {
  body.waitForClient();
  return body._session->read(buffer, length);
}

void ClientBody::readSome() {
  if (_complete) return;
  try {
    if (!_chunks) waitForClient();
    const Poco::Int64 before = _stored.size();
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
    received(static_cast<size_t>(_stored.size() - before));
  } catch (const Poco::Exception& e) {
    // A failure of the pace is recorded where it is raised.
    if (!failed()) recordFailure(e);
    throw;
  }
}

bool ClientBody::passThroughPipe() {
  if (!_pipeDecided && _expected && !_chunks && !_complete && _session->buffered() == 0) {
    _pipeDecided = true;
    auto pipe = std::make_unique<BodyPipe>();
    if (pipe->valid()) _pipe = std::move(pipe);
  }
  return _pipe != nullptr;
}

size_t ClientBody::passSome() {
  if (_complete || _pipe->room() == 0) return 0;
  try {
    const long n = _pipe->fillFrom(socketFd(), static_cast<size_t>(std::min<Poco::Int64>(_left, BodyPipe::kCapacity)));
    if (n == 0) throw Poco::IOException("The client's request body ended early");
    if (n < 0) return 0;  // nothing now: the pipe is full, or the client had nothing after all
    _left -= n;
    _complete = _left == 0;
    received(static_cast<size_t>(n));
    return static_cast<size_t>(n);
  } catch (const Poco::Exception& e) {
    if (!failed()) recordFailure(e);
    throw;
  }
}

void ClientBody::readUpTo(Poco::Int64 bytes) {
  while (!_complete && (bytes < 0 || _stored.size() < bytes)) readSome();
}

void ClientBody::discardRest() {
  _pipe.reset();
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
  _pipe.reset();
}

}  // namespace Tarnwick
