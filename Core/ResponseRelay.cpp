#include "Core/ResponseRelay.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <Poco/Buffer.h>
#include <Poco/Net/NetException.h>

#include "Core/AbortRegistry.h"
#include "Core/ChunkedBodyReader.h"
#include "Core/HopByHop.h"
#include "Core/MessageFraming.h"
#include "Core/MessageHead.h"
#include "Core/ParentExchange.h"
#include "Core/Tunnel.h"

namespace Tarnwick {

namespace {

constexpr std::streamsize kRelayChunk = 64 * 1024;

void flushToClient(std::ostream& body) {
  body.flush();
  if (!body.good()) throw Poco::Net::NetException("Failed to send the response to the client");
}

}  // namespace

void ResponseRelay::prepareHead() {
  Poco::Net::HTTPServerResponse& out = _out;
  const Poco::Net::HTTPResponse& in = _exchange.response();
  const int status = statusCode(in);
  // Framing and connection handling are ours towards the client: keep the
  // server's keep-alive decision, take only the end-to-end fields.
  bool keepAlive = keepsAlive(out);
  out.setVersion(in.getVersion());
  out.setStatusAndReason(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status), in.getReason());
  const CopiedFields copied = _exchange.takeResponseFields(out);
  bool lengthKept = copied.contentLength;
  // A 204 has no body to measure; a length it names anyway would make the
  // client wait for bytes that never come.
  if (lengthKept && (copied.chunked || status == Poco::Net::HTTPResponse::HTTP_NO_CONTENT)) {
    out.erase(Poco::Net::HTTPMessage::CONTENT_LENGTH);
    lengthKept = false;
  }
  // Transfer-Encoding and Connection are hop-by-hop: none was copied, so
  // each is added behind the others.
  if (hasBody() && !lengthKept) {
    if (_client.request.getVersion() == Poco::Net::HTTPMessage::HTTP_1_1) {
      out.setVersion(Poco::Net::HTTPMessage::HTTP_1_1);  // chunked needs it, whatever the parent spoke
      out.add(Poco::Net::HTTPMessage::TRANSFER_ENCODING, Poco::Net::HTTPMessage::CHUNKED_TRANSFER_ENCODING);
      _chunkedOut = true;
    } else {
      keepAlive = false;  // an HTTP/1.0 client reads to the end of the connection
    }
  }
  out.add(Poco::Net::HTTPMessage::CONNECTION,
          keepAlive ? Poco::Net::HTTPMessage::CONNECTION_KEEP_ALIVE : Poco::Net::HTTPMessage::CONNECTION_CLOSE);
}

bool ResponseRelay::hasBody() const {
  const int status = statusCode(_exchange.response());
  return _exchange.request().getMethod() != Poco::Net::HTTPRequest::HTTP_HEAD && status >= 200 &&
         status != Poco::Net::HTTPResponse::HTTP_NO_CONTENT && status != Poco::Net::HTTPResponse::HTTP_NOT_MODIFIED;
}

void ResponseRelay::sendHeadWith(const char* body, size_t size) {
  // Written as the library's stream would write it, but without that
  // stream: its buffers come from a pool behind one lock for the whole
  // engine, and this is the path of nearly every answer.
  std::string wire = responseHead(_out, size);
  if (size > 0) wire.append(body, size);
  _client.headWritten = true;
  sendFully(_client.request.socket(), wire.data(), wire.size());
}

void ResponseRelay::answerComplete() {
  _exchange.answerReadToEnd();
  // A connection that is kept belongs to the pool alone: a stop cuts it
  // there, not here.
  _registration.reset();
  if (const std::function<void()> answerRead = std::exchange(_answerRead, nullptr)) answerRead();
}

void ResponseRelay::relayBody(std::function<void()> answerRead) {
  _answerRead = std::move(answerRead);
  if (!hasBody()) {
    answerComplete();
    sendHeadWith(nullptr, 0);
    return;
  }
  _registration.emplace(_aborts, _exchange.session().socket());
  try {
    const bool chunkedIn = _exchange.session().chunkedAnswer();
    const Poco::Int64 expected = _exchange.session().declaredAnswerLength();
    // A client that stops reading would hold its worker, its slot and the
    // upstream connection: the answer ends when it takes nothing for the
    // session timeout.
    _client.request.socket().setSendTimeout(_clientTimeout);
    Poco::Int64 relayed;
    if (!chunkedIn && !_chunkedOut) {
      relayed = relayUnframedBody(_client.request.socket(), expected);
    } else {
      std::ostream& body = _out.send();
      relayed = relayBodyThroughStreams(body);
      // What is still buffered for the client, its answer's end among it,
      // leaves only once the parent's connection is free.
      if ((chunkedIn || relayed == expected) && !_excess) answerComplete();
      flushToClient(body);
    }
    if (relayed < expected) {
      throw Poco::IOException("The connection closed before the response body was complete");
    }
    // A body that ends with its connection leaves nothing to carry on with;
    // bytes behind a body's end are no answer to any request.
    if ((chunkedIn || relayed == expected) && !_excess) answerComplete();
  } catch (...) {
    _registration.reset();
    abortClientConnection();
    throw;
  }
  _registration.reset();
}

Poco::Int64 ResponseRelay::relayUnframedBody(Poco::Net::StreamSocket& client, Poco::Int64 expected) {
  // Neither side frames the body. What the session read together with the
  // parent's head leaves with the client's head, so that a small answer
  // leaves in one piece; the rest goes socket to socket in large pieces.
  Poco::Buffer<char> early(0);
  _exchange.session().drainBuffer(early);
  Poco::Int64 relayed = static_cast<Poco::Int64>(early.size());
  if (expected >= 0 && relayed > expected) {
    _excess = true;
    relayed = expected;
  }
  const bool whole = expected >= 0 && relayed >= expected;
  // The client may send its next request the moment it has this answer, on
  // another connection: the parent's connection is free for it first.
  if (whole && !_excess) answerComplete();
  sendHeadWith(early.begin(), static_cast<size_t>(relayed));
  if (whole) return relayed;
  // A large body moves in the tunnel's largest pieces: each piece costs a
  // receive and a send, whatever its size.
  const auto buffer = std::make_unique_for_overwrite<char[]>(Tunnel::kMaxBuffer);
  const auto piece = static_cast<Poco::Int64>(Tunnel::kMaxBuffer);
  while (expected < 0 || relayed < expected) {
    const Poco::Int64 want = expected < 0 ? piece : std::min(piece, expected - relayed);
    const int n = _exchange.session().socket().receiveBytes(buffer.get(), static_cast<int>(want));
    if (n <= 0) break;
    relayed += n;
    // Its last piece too leaves only once the parent's connection is free.
    if (relayed == expected) answerComplete();
    sendFully(client, buffer.get(), static_cast<size_t>(n));
  }
  return relayed;
}

Poco::Int64 ResponseRelay::relayBodyThroughStreams(std::ostream& body) {
  std::vector<char> buffer(kRelayChunk);
  Poco::Int64 relayed = 0;
  if (_exchange.session().chunkedAnswer()) {
    // Strictly: a chunked body cut short raises, so the client never gets
    // a final chunk for it.
    ChunkedBodyReader reader(_exchange.session());
    while (const size_t n = reader.read(buffer.data(), buffer.size())) {
      body.write(buffer.data(), static_cast<std::streamsize>(n));
      flushToClient(body);
      relayed += static_cast<Poco::Int64>(n);
    }
    return relayed;
  }
  std::streambuf& in = *_exchange.responseBody().rdbuf();
  // Pass on each piece as it arrives: a slowly streamed body reaches the
  // client without waiting for a full buffer.
  while (in.sgetc() != std::char_traits<char>::eof()) {
    const std::streamsize n = in.sgetn(buffer.data(), std::min<std::streamsize>(in.in_avail(), kRelayChunk));
    body.write(buffer.data(), n);
    flushToClient(body);
    relayed += n;
  }
  return relayed;
}

void ResponseRelay::abortClientConnection() {
  _out.setKeepAlive(false);
  try {
    _client.request.socket().shutdown();
  } catch (const Poco::Exception&) {
  }
}

}  // namespace Tarnwick
