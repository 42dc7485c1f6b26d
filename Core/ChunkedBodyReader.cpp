#include "Core/ChunkedBodyReader.h"

#include <algorithm>
#include <climits>

#include <Poco/Ascii.h>

#include "Core/MessageFraming.h"

namespace Tarnwick {

namespace {

constexpr int kEof = std::char_traits<char>::eof();
// Longest chunk-size line (with its extensions) and trailer section read.
constexpr size_t kMaxChunkLine = 4096;
constexpr size_t kMaxTrailers = 64 * 1024;

}  // namespace

int ChunkedBodyReader::next() {
  const int ch = _nextByte();
  if (ch == kEof) throw MalformedMessageException("The chunked body ended before its last chunk");
  return ch;
}

void ChunkedBodyReader::expectLineEnd(int ch) {
  if (ch != '\r' || next() != '\n') throw MalformedMessageException("A chunk line does not end with CR LF");
}

void ChunkedBodyReader::readSizeLine() {
  int ch = next();
  uint64_t size = 0;
  size_t digits = 0;
  for (; Poco::Ascii::isHexDigit(ch); ch = next(), ++digits) {
    if (size > (UINT64_MAX >> 4)) throw MalformedMessageException("The chunk size overflows 64 bits");
    const int value = Poco::Ascii::isDigit(ch) ? ch - '0' : Poco::Ascii::toLower(ch) - 'a' + 10;
    size = (size << 4) | static_cast<uint64_t>(value);
  }
  if (digits == 0 || (ch != '\r' && ch != ';' && ch != ' ' && ch != '\t'))
    throw MalformedMessageException("Malformed chunk size");
  while (ch == ' ' || ch == '\t') ch = next();
  if (ch == ';') {
    // Extensions mean nothing to a proxy: skipped, but never past a line end.
    for (size_t length = digits; ch != '\r'; ch = next()) {
      if (ch == '\n' || ch == '\0' || ++length > kMaxChunkLine) throw MalformedMessageException("Malformed chunk extension");
    }
  }
  expectLineEnd(ch);
  _left = size;
  if (size > 0) {
    _state = State::Data;
  } else {
    readTrailers();
    _state = State::Done;
  }
}

void ChunkedBodyReader::readTrailers() {
  size_t total = 0;
  for (;;) {
    int ch = next();
    if (ch == '\r') {
      expectLineEnd(ch);
      return;
    }
    bool colon = false;
    for (; ch != '\r'; ch = next()) {
      if (ch == '\n' || ch == '\0' || ++total > kMaxTrailers) throw MalformedMessageException("Malformed trailer field");
      colon = colon || ch == ':';
    }
    if (!colon) throw MalformedMessageException("Malformed trailer field");
    expectLineEnd(ch);
  }
}

size_t ChunkedBodyReader::read(char* buffer, size_t size) {
  for (;;) {
    switch (_state) {
      case State::Done:
        return 0;
      case State::Size:
        readSizeLine();
        break;
      case State::DataEnd:
        expectLineEnd(next());
        _state = State::Size;
        break;
      case State::Data: {
        const auto want = static_cast<std::streamsize>(std::min<uint64_t>({_left, size, INT_MAX}));
        const int n = _readSome(buffer, want);
        if (n <= 0) throw MalformedMessageException("The chunked body ended before its last chunk");
        _left -= static_cast<uint64_t>(n);
        if (_left == 0) _state = State::DataEnd;
        return static_cast<size_t>(n);
      }
    }
  }
}

}  // namespace Tarnwick
