// A request or response head read from a session's lines into the library's
// message, exactly as the library's own parser reads it from its head
// stream (HTTPRequest::read, HTTPResponse::read, MessageHeader::read): the
// same fields in the same order, the same limits, the same exceptions with
// the same texts, and the same lines taken from the session. Where the
// library takes one character at a time through a stream and appends it to
// a string, this takes each run of characters within a line at once.
//
// The library reads its start line through the stream (a failed read leaves
// the stream bad, and nothing more comes from it) and its fields through
// the stream's buffer (a failed read raises); both are kept apart here.
#pragma once

#include <cstddef>
#include <string>

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/MessageHeader.h>
#include <Poco/Net/NetException.h>

#include "Core/HeadLines.h"

namespace Tarnwick {

template <class Session>
class HeadParser {
 public:
  explicit HeadParser(Session& session) : _lines(session) {}

  // What HTTPRequest::read does with the session's head.
  void readRequest(Poco::Net::HTTPRequest& request) {
    std::string method;
    std::string uri;
    std::string version;
    int ch = get();
    if (_bad) throw Poco::Net::NetException("Error reading HTTP request header");
    if (ch == kEof) throw Poco::Net::NoMessageException();
    while (isSpace(ch)) ch = get();
    if (ch == kEof) throw Poco::Net::MessageException("No HTTP request header");
    ch = takeLine<true>(method, ch, kMaxMethod, notSpace);
    if (!isSpace(ch)) throw Poco::Net::MessageException("HTTP request method invalid or too long");
    while (isSpace(ch)) ch = get();
    ch = takeLine<true>(uri, ch, kMaxUri, notSpace);
    if (!isSpace(ch)) throw Poco::Net::MessageException("HTTP request URI invalid or too long");
    while (isSpace(ch)) ch = get();
    ch = takeLine<true>(version, ch, kMaxRequestVersion, notSpace);
    if (!isSpace(ch)) throw Poco::Net::MessageException("Invalid HTTP version string");
    while (ch != '\n' && ch != kEof) ch = get();
    readFields(request);
    request.setMethod(method);
    request.setURI(uri);
    request.setVersion(version);
  }

  // What HTTPResponse::read does with the session's head.
  void readResponse(Poco::Net::HTTPResponse& response) {
    std::string version;
    std::string status;
    std::string reason;
    int ch = get();
    if (_bad) throw Poco::Net::NetException("Error reading HTTP response header");
    if (ch == kEof) throw Poco::Net::NoMessageException();
    while (isSpace(ch)) ch = get();
    if (ch == kEof) throw Poco::Net::MessageException("No HTTP response header");
    ch = takeLine<true>(version, ch, kMaxResponseVersion, notSpace);
    if (!isSpace(ch)) throw Poco::Net::MessageException("Invalid HTTP version string");
    while (isSpace(ch)) ch = get();
    ch = takeLine<true>(status, ch, kMaxStatus, notSpace);
    if (!isSpace(ch)) throw Poco::Net::MessageException("Invalid HTTP status code");
    while (isSpace(ch) && ch != '\r' && ch != '\n') ch = get();
    ch = takeLine<true>(reason, ch, kMaxReason, notLineEnd);
    if (!isSpace(ch)) throw Poco::Net::MessageException("HTTP reason string too long");
    if (ch == '\r') ch = get();
    if (ch != '\n') throw Poco::Net::MessageException("Unterminated HTTP response line");
    readFields(response);
    response.setVersion(version);
    response.setStatus(status);
    response.setReason(reason);
  }

 private:
  static constexpr int kEof = std::char_traits<char>::eof();
  // The library's limits (HTTPRequest, HTTPResponse and MessageHeader
  // keep them private).
  static constexpr size_t kMaxMethod = 32;
  static constexpr size_t kMaxUri = 16384;
  static constexpr size_t kMaxRequestVersion = 8;
  static constexpr size_t kMaxResponseVersion = 8;
  static constexpr size_t kMaxStatus = 3;
  static constexpr size_t kMaxReason = 512;
  static constexpr size_t kMaxName = 256;
  static constexpr size_t kMaxValue = 8192;

  // The library's Ascii::isSpace.
  static bool isSpace(int ch) { return ch == ' ' || (ch >= '\t' && ch <= '\r'); }
  static bool notSpace(int ch) { return !isSpace(ch); }
  static bool notLineEnd(int ch) { return ch != '\r' && ch != '\n'; }
  static bool notNameEnd(int ch) { return ch != ':' && ch != '\n'; }

  // MessageHeader::read, then the rest of the empty line as the request's
  // and response's read take it.
  void readFields(Poco::Net::MessageHeader& head) {
    const int limit = head.getFieldLimit();
    std::string name;
    std::string value;
    int fields = 0;
    int ch = bump();
    while (ch != kEof && ch != '\r' && ch != '\n') {
      if (limit > 0 && fields == limit) throw Poco::Net::MessageException("Too many header fields");
      name.clear();
      value.clear();
      ch = takeLine<false>(name, ch, kMaxName, notNameEnd);
      if (ch == '\n') {
        // A line without a colon is skipped.
        ch = bump();
        continue;
      }
      if (ch != ':') throw Poco::Net::MessageException("Field name too long/no colon found");
      ch = bump();
      while (ch != kEof && isSpace(ch) && ch != '\r' && ch != '\n') ch = bump();
      ch = takeLine<false>(value, ch, kMaxValue, notLineEnd);
      if (ch == '\r') ch = bump();
      if (ch == '\n')
        ch = bump();
      else if (ch != kEof)
        throw Poco::Net::MessageException("Field value too long/no CRLF found");
      while (ch == ' ' || ch == '\t') {
        ch = takeLine<false>(value, ch, kMaxValue, notLineEnd);
        if (ch == '\r') ch = bump();
        if (ch == '\n')
          ch = bump();
        else if (ch != kEof)
          throw Poco::Net::MessageException("Folded field value too long/no CRLF found");
      }
      size_t end = value.size();
      while (end > 0 && isSpace(static_cast<unsigned char>(value[end - 1]))) --end;
      value.erase(end);
      // Decoding leaves a value without an encoded word as it is.
      if (value.find("=?") == std::string::npos)
        head.add(name, value);
      else
        head.add(name, Poco::Net::MessageHeader::decodeWord(value));
      ++fields;
    }
    // The library puts the last character back into a stream still good
    // and reads on to the end of its line.
    if (_failed) return;
    while (ch != '\n' && ch != kEof) ch = get();
  }

  // Appends `ch` and the characters after it while `keep` holds for each
  // and `out` is shorter than `limit`, as the library's loops of one
  // character do; returns the first character not taken (taken from the
  // lines nonetheless, as there). Through the stream when `viaStream`,
  // through its buffer otherwise.
  template <bool viaStream, class Keep>
  int takeLine(std::string& out, int ch, size_t limit, Keep keep) {
    while (ch != kEof && keep(ch) && out.size() < limit) {
      out.push_back(static_cast<char>(ch));
      const char* start = _line + _pos;
      const char* p = start;
      const char* const end = _line + _size;
      const size_t room = limit - out.size();
      while (p < end && static_cast<size_t>(p - start) < room && keep(static_cast<unsigned char>(*p))) ++p;
      out.append(start, p);
      _pos = static_cast<size_t>(p - _line);
      ch = viaStream ? get() : bump();
    }
    return ch;
  }

  // The next character as the stream's buffer gives it.
  int bump() {
    if (_pos == _size) {
      const int n = _lines.read(_line, sizeof _line);
      if (n <= 0) return kEof;
      _size = static_cast<size_t>(n);
      _pos = 0;
    }
    return static_cast<unsigned char>(_line[_pos++]);
  }

  // The next character as the stream's get() gives it: after the end or a
  // failed read (which leaves the stream bad) nothing more.
  int get() {
    if (_failed) return kEof;
    int ch;
    try {
      ch = bump();
    } catch (...) {
      _failed = _bad = true;
      return kEof;
    }
    if (ch == kEof) _failed = true;
    return ch;
  }

  HeadLines<Session> _lines;
  // The line in hand, as the library's head stream buffer holds it.
  char _line[4092];
  size_t _size = 0;
  size_t _pos = 0;
  bool _failed = false;
  bool _bad = false;
};

}  // namespace Tarnwick
