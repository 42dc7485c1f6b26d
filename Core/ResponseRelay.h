// Relays the response that a parent or origin gave on a ParentExchange to
// the client: its end-to-end fields under a head that frames the body for
// the client's connection, then its body as it arrives.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>

#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>
#include <Poco/Types.h>

#include "Core/AbortRegistry.h"
#include "Core/ClientExchange.h"

namespace Tarnwick {

class ParentExchange;

class ResponseRelay {
 public:
  // `clientTimeout`: how long the client may take no byte of the answer.
  ResponseRelay(ParentExchange& exchange, ClientExchange& client, AbortRegistry& aborts, Poco::Timespan clientTimeout)
      : _exchange(exchange), _client(client), _out(client.response), _aborts(aborts), _clientTimeout(clientTimeout) {}

  // Makes the client response's head from the parent's; nothing is sent.
  void prepareHead();
  // Sends the head and streams the parent's body after it. A body that
  // cannot be relayed whole raises, its client connection cut, so that it
  // never looks complete. `answerRead` runs once the parent's answer has
  // been read to its end: for an answer at hand whole, before it goes to
  // the client.
  void relayBody(std::function<void()> answerRead = nullptr);

 private:
  bool hasBody() const;
  // Both return the number of body bytes relayed.
  Poco::Int64 relayUnframedBody(Poco::Net::StreamSocket& client, Poco::Int64 expected);
  // Sends the head and the `size` body bytes that follow it in one go.
  void sendHeadWith(const char* body, size_t size);
  // Marks the parent's answer read to its end and runs `_answerRead`, once.
  void answerComplete();
  Poco::Int64 relayBodyThroughStreams(std::ostream& body);
  void abortClientConnection();

  ParentExchange& _exchange;
  ClientExchange& _client;
  Poco::Net::HTTPServerResponse& _out;
  AbortRegistry& _aborts;
  // The peer sent more than the body it declared.
  bool _excess = false;
  // prepareHead framed the client's body as chunked.
  bool _chunkedOut = false;
  std::function<void()> _answerRead;
  // The parent's connection while the body is relayed from it.
  std::optional<AbortRegistration> _registration;
  Poco::Timespan _clientTimeout;
};

}  // namespace Tarnwick
