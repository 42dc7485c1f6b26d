// The server side of one client connection: the library's session, with the
// head check of the engine's own socket and public access to the session's
// buffered reads, which readers need that must stop exactly at a message's
// end (a strict chunked body reader), so that a pipelined request stays in
// the session.
#pragma once

#include <chrono>
#include <string>

#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/StreamSocket.h>

#include "Core/ConnectionTable.h"

namespace Tarnwick {

class ClientSocketImpl;

class ClientSession : public Poco::Net::HTTPServerSession {
 public:
  ClientSession(const Poco::Net::StreamSocket& socket, Poco::Net::HTTPServerParams::Ptr params);

  using Poco::Net::HTTPSession::buffered;
  using Poco::Net::HTTPSession::get;
  using Poco::Net::HTTPSession::peek;
  using Poco::Net::HTTPSession::read;

  // Brackets the parsing of one request head, which must be complete within
  // `deadline` (none when zero); endHead checks the head's bytes as they
  // came and keeps the outcome for rawHeadProblem. REQUIRES: with nothing
  // buffered, the socket was just found readable.
  void startHead(std::chrono::milliseconds deadline);
  void endHead();
  // True when the last head failed to arrive within its deadline.
  bool headExpired();
  // Why the last head's request line was refused as it came (the library
  // sees only a failed read); empty when it was not.
  std::string lineRefusal();
  // The connection's slot in the engine's table, for a handler that turns
  // it into a tunnel; null when the connection has none.
  void setSlot(ConnectionTable* table, ConnectionTable::Handle handle) {
    _table = table;
    _slot = handle;
  }
  ConnectionTable* table() const { return _table; }
  ConnectionTable::Handle slot() const { return _slot; }

  // What the raw check found wrong with the last head; empty when nothing.
  const std::string& rawHeadProblem() const { return _rawHeadProblem; }

 private:
  ClientSocketImpl* clientSocket();

  std::string _rawHeadProblem;
  ConnectionTable* _table = nullptr;
  ConnectionTable::Handle _slot = nullptr;
};

}  // namespace Tarnwick
