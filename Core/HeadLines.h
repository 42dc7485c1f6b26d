// The lines of one message head from a session's buffered reads, split as
// the library's head stream splits them for its parser: a line up to and
// including its '\n', or as much of it as fits the stream's buffer; nothing
// more after a line of two characters (the empty line); a byte 0xFF, which
// the session's get() cannot tell from the end of the stream, ends a line
// and is lost. A line is taken
// from the session's buffer in one read where the socket shows the
// session's unread bytes, instead of one call per character.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "Core/RememberedTimeouts.h"

namespace Tarnwick {

// `Session` is a library session whose buffered get(), peek(), read() and
// buffered() are public.
template <class Session>
class HeadLines {
 public:
  explicit HeadLines(Session& session)
      : _session(session), _socket(dynamic_cast<const RememberedTimeoutsSocketImpl*>(session.socket().impl())) {}

  // One line into `buffer` (room for `length` bytes): its length, 0 after
  // the empty line or at the end of the stream. Raises what the session's
  // reads raise.
  int read(char* buffer, size_t length) {
    if (_end) return 0;
    size_t n = 0;
    for (;;) {
      const std::string_view unread = unreadBytes();
      if (unread.empty()) {
        const int ch = _session.get();
        if (ch == std::char_traits<char>::eof()) return static_cast<int>(n);
        buffer[n++] = static_cast<char>(ch);
        if (ch == '\n' || n == length) break;
        continue;
      }
      const size_t scan = std::min(unread.size(), length - n);
      const auto* newlineAt = static_cast<const char*>(std::memchr(unread.data(), '\n', scan));
      const size_t end = newlineAt ? static_cast<size_t>(newlineAt - unread.data()) : scan;
      const auto* lostAt = static_cast<const char*>(std::memchr(unread.data(), kLost, end));
      const bool lost = lostAt != nullptr;
      const bool newline = !lost && newlineAt;
      const size_t take = lost ? static_cast<size_t>(lostAt - unread.data()) : newline ? end + 1 : end;
      _session.read(buffer + n, static_cast<std::streamsize>(take));
      n += take;
      if (lost) {
        // The session's get() gives this byte as the end of the stream.
        (void)_session.get();
        return static_cast<int>(n);
      }
      if (newline || n == length) break;
    }
    if (n == 2) _end = true;
    return static_cast<int>(n);
  }

 private:
  // The byte that the session's get() gives as its end-of-stream value: the
  // library's head stream drops it and ends the line there.
  static constexpr char kLost = '\xff';

  // The session's unread bytes as the socket's newest receive put them;
  // empty when there are none or the socket's view does not match.
  std::string_view unreadBytes() {
    const auto buffered = static_cast<size_t>(_session.buffered());
    if (buffered == 0 || !_socket) return {};
    const std::string_view last = _socket->lastReceived();
    if (last.size() < buffered) return {};
    const std::string_view unread = last.substr(last.size() - buffered);
    if (unread.front() != static_cast<char>(_session.peek())) return {};
    return unread;
  }

  Session& _session;
  const RememberedTimeoutsSocketImpl* _socket;
  bool _end = false;
};

}  // namespace Tarnwick
