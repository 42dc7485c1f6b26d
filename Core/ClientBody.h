// The body of the client's request: read from the client once, while the
// first leg sends it on, and kept whole in a RequestBody, so that every later
// leg (a 407 step, the next candidate) sends it again. A body is only what a
// declared length or chunked framing says: a request with neither has none,
// and is never read to the end of the stream.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <Poco/Exception.h>
#include <Poco/Timespan.h>
#include <Poco/Types.h>

#include "Core/BodyPace.h"
#include "Core/BodyPipe.h"
#include "Core/ChunkedBodyReader.h"
#include "Core/ClientExchange.h"
#include "Core/RequestBody.h"

namespace Tarnwick {

class ClientSession;

class ClientBody {
 public:
  // What one read from the client takes at most.
  static constexpr size_t kPiece = 256 * 1024;

  ClientBody() = default;
  ClientBody(const ClientBody&) = delete;
  ClientBody& operator=(const ClientBody&) = delete;

  // Starts on the body of `client`'s request, the first time only; later
  // calls raise the failure of an earlier read again (the client's stream
  // cannot be read twice). `kept`: later legs may send the body again, so
  // the store takes room for its whole memory part at once; otherwise only
  // for the first piece, as the rest may pass through a pipe.
  void begin(ClientExchange& client, bool kept, const BodyPace& pace = {});

  // The request has a body (possibly empty).
  bool expected() const { return _expected; }
  bool chunked() const { return _chunks.has_value(); }
  bool complete() const { return _complete; }
  bool failed() const { return !_failure.empty(); }
  // The length the client declared; -1 for a chunked body.
  Poco::Int64 declaredLength() const { return _declared; }
  const RequestBody& stored() const { return _stored; }
  RequestBody& stored() { return _stored; }
  // The bytes of the body that came so far: stored, and passed on through
  // the pipe.
  Poco::Int64 taken() const { return _chunks ? _stored.size() : _declared - _left; }

  // For a body that no leg sends again: the rest of a declared length may
  // pass through a pipe (see BodyPipe) behind what is stored, instead of
  // going through the store. True when it does from now on, as decided by
  // the first call while the session holds none of its bytes (false when
  // the body is chunked or complete, or the system or the budget give no
  // pipe).
  bool passThroughPipe();
  // The pipe that the body passes through; null when it does not.
  BodyPipe* pipe() { return _pipe.get(); }
  // Moves what the client's socket holds now into the pipe, at most what
  // the pipe has room for; returns the count (0 when the pipe is full).
  // Raises like readSome. REQUIRES: passThroughPipe() and the client's
  // socket was seen readable since the last call (a splice from a
  // blocking socket waits for its bytes).
  size_t passSome();

  // For waiting on the client: its socket, whether the session holds bytes
  // already (they show on no socket), and how long a client may be silent.
  int socketFd() const;
  bool buffered() const;
  Poco::Timespan timeout() const { return _timeout; }
  // How much longer the engine may wait for the client's bytes before the
  // body falls behind its pace; at most timeout() while that is set.
  Poco::Timespan waitLeft() const;
  // The engine waited `elapsed` for the client's bytes: raises like
  // timedOut once the body has fallen behind its pace.
  void waited(Poco::Timespan elapsed);

  // One read: what the session holds, else one receive, which waits for
  // the client. Raises MalformedMessageException for a chunked body that
  // breaks its framing and Poco::IOException (or the socket's failure) for
  // a body that ends early.
  void readSome();
  // Reads until the body is complete, or at least `bytes` of it are stored.
  void readUpTo(Poco::Int64 bytes);
  void readRest() { readUpTo(-1); }
  // Reads the rest and keeps none of it, nor what is stored: for a body
  // that no leg sends again.
  void discardRest();
  // The client was silent longer than timeout(): a failure like the others.
  [[noreturn]] void timedOut();

 private:
  void recordFailure(const Poco::Exception& e);
  // Adds what `bytes` more of the body buy to the credit.
  void received(size_t bytes);
  // Waits until the client's socket is readable, within waitLeft().
  void waitForClient();

  ClientSession* _session = nullptr;
  bool _begun = false;
  bool _expected = false;
  bool _complete = true;
  Poco::Int64 _declared = -1;
  Poco::Int64 _left = 0;  // of a declared length
  // The chunked reader's source: the session's buffered reads, each
  // waiting for the client within its pace.
  struct PacedReads {
    ClientBody& body;
    int get();
    int read(char* buffer, std::streamsize length);
  };
  PacedReads _pacedReads{*this};
  std::optional<ChunkedBodyReader> _chunks;
  Poco::Timespan _timeout;
  BodyPace _pace;
  // How long the engine may still wait for the client's bytes: the pace's
  // grace at the start, less each wait, plus what each byte buys.
  Poco::Timespan _credit;
  RequestBody _stored;
  bool _pipeDecided = false;
  std::unique_ptr<BodyPipe> _pipe;
  // Why reading failed, raised again on every later begin().
  std::string _failure;
};

}  // namespace Tarnwick
