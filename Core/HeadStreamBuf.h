// The bytes of one message head from a session's buffered reads, as the
// library's head stream gives them to its parser (line by line, ending after
// the empty line), but from a buffer of its own instead of the library's
// pool, whose every stream takes an engine-wide lock.
#pragma once

#include <algorithm>
#include <cstddef>
#include <streambuf>

namespace Tarnwick {

// `Session` is a library session whose buffered get() is public.
template <class Session>
class HeadStreamBuf : public std::streambuf {
 public:
  explicit HeadStreamBuf(Session& session) : _session(session) {
    setg(_buffer + kPutback, _buffer + kPutback, _buffer + kPutback);
  }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    // The parser puts its last character back.
    const std::ptrdiff_t putback = std::min<std::ptrdiff_t>(gptr() - eback(), kPutback);
    traits_type::move(_buffer + (kPutback - putback), gptr() - putback, static_cast<size_t>(putback));
    const int n = readLine(_buffer + kPutback, sizeof _buffer - kPutback);
    if (n <= 0) return traits_type::eof();
    setg(_buffer + (kPutback - putback), _buffer + kPutback, _buffer + kPutback + n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  static constexpr std::ptrdiff_t kPutback = 4;

  // One line, or as much of it as fits; an empty line ends the head.
  int readLine(char* buffer, size_t length) {
    if (_end) return 0;
    const int eof = traits_type::eof();
    int n = 0;
    int ch = _session.get();
    while (ch != eof && ch != '\n' && static_cast<size_t>(n) < length - 1) {
      buffer[n++] = static_cast<char>(ch);
      ch = _session.get();
    }
    if (ch != eof) {
      buffer[n++] = static_cast<char>(ch);
      if (n == 2) _end = true;
    }
    return n;
  }

  Session& _session;
  bool _end = false;
  // The library's head buffer size, so that a long line splits as it does there.
  char _buffer[4096];
};

}  // namespace Tarnwick
