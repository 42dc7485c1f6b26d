// The strict reader of chunked message bodies, on both legs of a forwarded
// exchange.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ios>

namespace Tarnwick {

// Reads a chunked body off a session, strictly: chunk sizes of plain hex
// digits that fit 64 bits, extensions skipped, CR LF after every line and
// every chunk's data, trailer fields read and dropped. A body that ends
// before its last chunk raises MalformedMessageException, so a cut transfer
// never passes for a complete one.
class ChunkedBodyReader {
 public:
  // `session` is one with public buffered reads (ClientSession,
  // ForwardingSession): the reader must stop exactly at the body's end, so
  // that a pipelined request or the next response stays in the session.
  template <typename Session>
  explicit ChunkedBodyReader(Session& session)
      : _nextByte([&session] { return session.get(); }),
        _readSome([&session](char* buffer, std::streamsize length) { return session.read(buffer, length); }) {}

  // Up to `size` bytes of body data; 0 once the body (trailers included) has
  // been read whole.
  size_t read(char* buffer, size_t size);
  bool finished() const { return _state == State::Done; }

 private:
  enum class State { Size, Data, DataEnd, Done };
  int next();
  void expectLineEnd(int ch);
  void readSizeLine();
  void readTrailers();

  std::function<int()> _nextByte;
  std::function<int(char*, std::streamsize)> _readSome;
  State _state = State::Size;
  uint64_t _left = 0;  // of the current chunk
};

}  // namespace Tarnwick
