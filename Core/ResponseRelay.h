// Relays the response that a parent or origin gave on a ParentExchange to
// the client: its end-to-end fields under a head that frames the body for
// the client's connection, then its body as it arrives.
#pragma once

#include <ostream>

#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>
#include <Poco/Types.h>

#include "Core/ClientExchange.h"

namespace Tarnwick {

class AbortRegistry;
class ParentExchange;

class ResponseRelay {
 public:
  // `clientTimeout`: how long the client may take no byte of the answer.
  ResponseRelay(ParentExchange& exchange, ClientExchange& client, AbortRegistry& aborts, Poco::Timespan clientTimeout)
      : _exchange(exchange), _client(client), _out(client.response), _aborts(aborts), _clientTimeout(clientTimeout) {}

  // Starts the client response from the parent's head and returns its body
  // stream, with the head still buffered in it.
  std::ostream& sendHead();
  // Sends the head and streams the parent's body after it. A body that
  // cannot be relayed whole raises, its client connection cut, so that it
  // never looks complete.
  void relayBody(std::ostream& body);

 private:
  bool hasBody() const;
  // Both return the number of body bytes relayed.
  Poco::Int64 relayUnframedBody(std::ostream& body, Poco::Net::StreamSocket& client, Poco::Int64 expected);
  Poco::Int64 relayBodyThroughStreams(std::ostream& body);
  void abortClientConnection();

  ParentExchange& _exchange;
  ClientExchange& _client;
  Poco::Net::HTTPServerResponse& _out;
  AbortRegistry& _aborts;
  // The peer sent more than the body it declared.
  bool _excess = false;
  Poco::Timespan _clientTimeout;
};

}  // namespace Tarnwick
