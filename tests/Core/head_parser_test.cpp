// The engine's head parser against the library's own, on the same bytes:
// the library's parser reads through a head stream that takes one character
// at a time from the session, as the engine did before it had a parser of
// its own; both must give the same message or the same exception, and take
// the same bytes from the session.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <istream>
#include <optional>
#include <streambuf>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSession.h>
#include <Poco/Net/StreamSocket.h>

#include "Core/HeadParser.h"
#include "Core/RememberedTimeouts.h"

namespace Tarnwick {
namespace {

// A socket that hands out a script's bytes in pieces of the given size, and
// fails with a timeout once `failAt` bytes are out. Without `view` it hides
// where its receives put their bytes.
class ScriptSocketImpl : public RememberedTimeoutsSocketImpl {
 public:
  ScriptSocketImpl(std::string bytes, int piece, std::optional<size_t> failAt, bool view)
      : _bytes(std::move(bytes)), _piece(piece), _failAt(failAt), _view(view) {}

  int receiveBytes(void* buffer, int length, int) override {
    if (_failAt && _pos >= *_failAt) throw Poco::TimeoutException("scripted timeout");
    size_t n = std::min({static_cast<size_t>(length), _bytes.size() - _pos, static_cast<size_t>(_piece)});
    if (_failAt) n = std::min(n, *_failAt - _pos);
    std::memcpy(buffer, _bytes.data() + _pos, n);
    _pos += n;
    if (_view) noteReceived(buffer, static_cast<int>(n));
    return static_cast<int>(n);
  }

 private:
  std::string _bytes;
  int _piece;
  size_t _pos = 0;
  std::optional<size_t> _failAt;
  bool _view;
};

class ScriptSession : public Poco::Net::HTTPSession {
 public:
  explicit ScriptSession(ScriptSocketImpl* impl) : Poco::Net::HTTPSession(Poco::Net::StreamSocket(impl)) {}
  using Poco::Net::HTTPSession::buffered;
  using Poco::Net::HTTPSession::get;
  using Poco::Net::HTTPSession::peek;
  using Poco::Net::HTTPSession::read;
};

// The library's head stream: line by line, each line one get() per
// character, nothing after a line of two characters.
class CharwiseHeadStreamBuf : public std::streambuf {
 public:
  explicit CharwiseHeadStreamBuf(ScriptSession& session) : _session(session) {
    setg(_buffer + 4, _buffer + 4, _buffer + 4);
  }

 protected:
  int_type underflow() override {
    const std::ptrdiff_t putback = std::min<std::ptrdiff_t>(gptr() - eback(), 4);
    traits_type::move(_buffer + (4 - putback), gptr() - putback, static_cast<size_t>(putback));
    const int n = readLine(_buffer + 4, sizeof _buffer - 4);
    if (n <= 0) return traits_type::eof();
    setg(_buffer + (4 - putback), _buffer + 4, _buffer + 4 + n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  int readLine(char* buffer, int length) {
    if (_end) return 0;
    int n = 0;
    int ch = _session.get();
    while (ch != traits_type::eof() && ch != '\n' && n < length - 1) {
      buffer[n++] = static_cast<char>(ch);
      ch = _session.get();
    }
    if (ch != traits_type::eof()) {
      buffer[n++] = static_cast<char>(ch);
      if (n == 2) _end = true;
    }
    return n;
  }

  ScriptSession& _session;
  bool _end = false;
  char _buffer[4096];
};

struct Script {
  std::string bytes;
  int piece = 4096;
  std::optional<size_t> failAt;
};

// What a parse gave and what it left in the session, as text.
template <class Message, class Parse>
std::string outcome(const Script& script, bool view, Parse parse) {
  ScriptSession session(new ScriptSocketImpl(script.bytes, script.piece, script.failAt, view));
  std::string text;
  try {
    Message message;
    parse(session, message);
    if constexpr (std::is_same_v<Message, Poco::Net::HTTPRequest>)
      text = message.getMethod() + "|" + message.getURI() + "|" + message.getVersion() + "\n";
    else
      text = message.getVersion() + "|" + std::to_string(message.getStatus()) + "|" + message.getReason() + "\n";
    for (const auto& [name, value] : message) text += "[" + name + "][" + value + "]\n";
  } catch (const Poco::Exception& e) {
    text = std::string("raised ") + e.className() + ": " + e.displayText() + "\n";
  }
  if (session.networkException()) text += "network: " + session.networkException()->displayText() + "\n";
  text += "left: ";
  try {
    for (int ch = session.get(); ch != std::char_traits<char>::eof(); ch = session.get()) text += static_cast<char>(ch);
  } catch (const Poco::Exception&) {
    text += "(failed)";
  }
  return text;
}

void expectSame(const Script& script) {
  const auto library = [](ScriptSession& session, auto& message) {
    CharwiseHeadStreamBuf buffer(session);
    std::istream stream(&buffer);
    message.read(stream);
  };
  const auto request = [](ScriptSession& session, Poco::Net::HTTPRequest& message) {
    HeadParser<ScriptSession>(session).readRequest(message);
  };
  const auto response = [](ScriptSession& session, Poco::Net::HTTPResponse& message) {
    HeadParser<ScriptSession>(session).readResponse(message);
  };
  const std::string libraryRequest = outcome<Poco::Net::HTTPRequest>(script, true, library);
  const std::string libraryResponse = outcome<Poco::Net::HTTPResponse>(script, true, library);
  for (const bool view : {true, false}) {
    SCOPED_TRACE(::testing::Message() << "bytes " << ::testing::PrintToString(script.bytes) << " failAt "
                                      << (script.failAt ? static_cast<long>(*script.failAt) : -1L) << " piece "
                                      << script.piece << (view ? " (view)" : " (no view)"));
    EXPECT_EQ(outcome<Poco::Net::HTTPRequest>(script, view, request), libraryRequest);
    EXPECT_EQ(outcome<Poco::Net::HTTPResponse>(script, view, response), libraryResponse);
  }
}

std::string repeat(char ch, size_t n) { return std::string(n, ch); }

TEST(HeadParser, TrickyHeadsAsTheLibraryReadsThem) {
  std::string many;
  for (int i = 0; i < 100; ++i) many += "F" + std::to_string(i) + ": v\r\n";
  const std::vector<std::string> heads = {
      "GET / HTTP/1.1\r\nHost: a\r\n\r\nBODY",
      "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc",
      "GET / HTTP/1.1\nHost: a\nX:  spaced  \t\n\nrest",
      "HTTP/1.1 200 OK\r\nX: first\r\n  folded\r\n\tagain\r\nY: y\r\n\r\n",
      "GET / HTTP/1.1\r\nno colon here\r\nHost: a\r\n\r\n",
      "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n",
      "HTTP/1.1 200 OK\rX: a\r\n\r\n",
      "GET / HTTP/1.1\r\nEmpty:\r\nSpaces:   \r\n: nameless\r\n\r\n",
      "GET / HTTP/1.1\r\nSubject: =?utf-8?q?caf=C3=A9_au_lait?=\r\nB: =?utf-8?b?aGVsbG8=?= =?utf-8?q?x?=\r\n"
      "C: a=?b\r\nD: =?x?q\r\n\r\n",
      "GET / HTTP/1.1\r\n" + repeat('n', 255) + ": v\r\n\r\n",
      "GET / HTTP/1.1\r\n" + repeat('n', 256) + ": v\r\n\r\n",
      "GET / HTTP/1.1\r\nV: " + repeat('v', 8192) + "\r\n\r\n",
      "GET / HTTP/1.1\r\nV: " + repeat('v', 8193) + "\r\n\r\n",
      "GET / HTTP/1.1\r\nV: " + repeat('v', 8000) + "\r\n " + repeat('w', 300) + "\r\n\r\n",
      "GET / HTTP/1.1\r\nV: " + repeat('v', 5000) + "\r\n\r\n",
      "GET /" + repeat('u', 16383) + " HTTP/1.1\r\n\r\n",
      "GET /" + repeat('u', 16384) + " HTTP/1.1\r\n\r\n",
      repeat('M', 32) + " / HTTP/1.1\r\n\r\n",
      repeat('M', 33) + " / HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.10\r\n\r\n",
      "GET / HTTP/1.100\r\n\r\n",
      "GET / HTTP/1.1 trailing words\r\nHost: a\r\n\r\n",
      "GET /\r\n\r\n",
      "GET\r\n/ HTTP/1.1\r\n\r\n",
      "\r\n\r\nGET / HTTP/1.1\r\n\r\n",
      "\r\n",
      "x\nGET / HTTP/1.1\r\n\r\n",
      "",
      "   ",
      "GET / HTTP/1.1",
      "GET / HTTP/1.1 ",
      "GET / HTTP/1.1\r\nHost: a",
      "GET / HTTP/1.1\r\nHost",
      "GET / HTTP/1.1\r\na\nHost: b\r\n\r\n",
      "GET / HTTP/1.1\r\n" + many + "\r\n",
      "GET / HTTP/1.1\r\n" + many + "Extra: x\r\n\r\n",
      "HTTP/1.1 200\r\nX: y\r\n\r\n",
      "HTTP/1.1 200 \r\n\r\n",
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n",
      "HTTP/1.1 1000 Big\r\n\r\n",
      "HTTP/1.1 abc Letters\r\n\r\n",
      "HTTP/1.1 20 Short\r\n\r\n",
      "HTTP/1.1 200 " + repeat('r', 511) + "\r\n\r\n",
      "HTTP/1.1 200 " + repeat('r', 512) + "\r\n\r\n",
      "HTTP/1.1 200 " + repeat('r', 513) + "\r\n\r\n",
      "HTTP/1.1 200 OK\r\nX: y\r\n\rZ\r\n",
      "HTTP/1.1 200 OK\r\nX: y\r\n\r" + repeat('z', 5000) + "\nafter",
      "HTTP/1.1 200 OK\r\nX: \xff\x80 high\r\n\xc3\xa9: v\r\n\r\n",
      "HTTP/1.1\t200\tOK\r\nX:\ty\r\n\r\n",
      "HTTP/1.1 200 OK\r\nX: y\r\n \r\n\r\n",
      "HTTP/1.1 200 OK\r\n \r\nX: y\r\n\r\n",
      "HTTP/1.1 200 OK\r\nX: y\v\f\r\n\r\n",
      "GET / HTTP/1.1\r\n" + repeat('h', 4090) + "\r\nX: y\r\n\r\n",
      "GET / HTTP/1.1\r\nX: " + repeat('h', 4087) + "\r\nY: z\r\n\r\n",
  };
  for (const std::string& head : heads) {
    for (const int piece : {4096, 7, 1}) {
      expectSame({head, piece, std::nullopt});
      // A read that fails at the start, early, in the middle and near the end.
      for (const size_t at : {size_t{0}, size_t{1}, head.size() / 2, head.size() > 2 ? head.size() - 2 : 0})
        expectSame({head, piece, at});
    }
  }
}

// A small deterministic generator of heads from the pieces that matter.
class HeadGenerator {
 public:
  explicit HeadGenerator(uint32_t seed) : _state(seed) {}

  Script next() {
    Script script;
    std::string& text = script.bytes;
    text += pick({"", "", "", "\r\n", "\n", " "});
    if (below(2) == 0) {
      text += pick({"GET", "POST", "CONNECT", "", repeat('M', 32), repeat('M', 33), "G\xe9T"});
      text += pick({" ", " ", "  ", "\t", "\r\n"});
      text += pick({"/", "http://a.example/x?y", "", repeat('u', 16384), "/a b"});
      text += pick({" ", " ", "   ", "\r\n", ""});
      text += pick({"HTTP/1.1", "HTTP/1.0", "HTTP/1.10", "HTTP/1.100", "", "X"});
    } else {
      text += pick({"HTTP/1.1", "HTTP/1.0", "HTTP/1.100", "", "ICY"});
      text += pick({" ", " ", "  ", "\t", "\r\n"});
      text += pick({"200", "407", "100", "1000", "20", "abc", ""});
      text += pick({" ", " ", "", "\t"});
      text += pick({"OK", "", "Proxy Authentication Required", repeat('r', 512), "a\rb"});
    }
    text += pick({"\r\n", "\r\n", "\n", "\r", " \r\n", ""});
    const uint32_t count = below(8) == 0 ? 95 + below(10) : below(6);
    for (uint32_t i = 0; i < count; ++i) field(text);
    text += pick({"\r\n", "\r\n", "\n", "", "\r", "\rX\n"});
    text += pick({"", "", "body", "\r\n", " folded-looking"});
    const uint32_t pieces = below(4);
    script.piece = pieces == 0 ? 4096 : static_cast<int>(1 + below(pieces == 1 ? 8 : 300));
    if (below(4) == 0) script.failAt = below(static_cast<uint32_t>(text.size() + 1));
    return script;
  }

 private:
  void field(std::string& text) {
    text += pick({"Host", "X", "Content-Length", "", "a", repeat('n', 255), repeat('n', 256), "Sp ace", "\xc3\xa9"});
    text += pick({":", ":", ": ", ":\t ", "", " :"});
    text += pick({"v", "", "   ", "=?utf-8?q?a=20b?=", "=?iso-8859-1?q?=E9?=", "=?x", "v ", "v\t\v", repeat('v', 8192),
                  repeat('v', 8193), repeat('v', 4100), "a\rb"});
    text += pick({"\r\n", "\r\n", "\n", "\r", "\r\n "});
    if (below(5) == 0) text += pick({" ", "\t", "  "}) + pick({"more", "", "=?utf-8?q?z?="}) + "\r\n";
  }

  uint32_t below(uint32_t n) {
    _state = _state * 1103515245u + 12345u;
    return (_state >> 8) % n;
  }
  std::string pick(std::initializer_list<std::string> choices) {
    return *(choices.begin() + below(static_cast<uint32_t>(choices.size())));
  }

  uint32_t _state;
};

TEST(HeadParser, GeneratedHeadsAsTheLibraryReadsThem) {
  HeadGenerator generator(20270101);
  for (int i = 0; i < 3000 && !::testing::Test::HasFailure(); ++i) expectSame(generator.next());
}

}  // namespace
}  // namespace Tarnwick
