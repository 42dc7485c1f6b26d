// What one request leaves behind: its record for the event listener and the
// communication dump inside it. Dump lines are separated by a single line
// feed; each indent level is four spaces. Messages are dumped with " < "
// before each line of what the engine received and " > " before what it
// sent, every credential and cookie masked.
//
// The dump text is built when the record is delivered, and only when the
// listener will read it (most hosts read the dumps of few requests): until
// then the log keeps its pieces, each line's arguments and each head's text
// as they were, and formats, masks and joins nothing. Nothing reads the dump
// once the record is delivered (a relayed answer is delivered before its
// handler says it replied): what comes after is not kept.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <Poco/Format.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>

#include "Core/Server.h"

namespace Tarnwick {

class ServerContext;

class ExchangeLog {
 public:
  ExchangeLog();
  ~ExchangeLog();
  ExchangeLog(const ExchangeLog&) = delete;
  ExchangeLog& operator=(const ExchangeLog&) = delete;

  void line(int indent, const std::string& text);
  // A literal: only its address is kept until the text is built, as most
  // lines of a request's dump are never read.
  template <size_t N>
  void line(int indent, const char (&text)[N]) {
    literalLine(indent, text);
  }
  // `format` is a literal: only its address is kept until the text is built.
  template <typename... Args>
  void formattedLine(int indent, const char* format, Args&&... args) {
    if (_delivered) return;
    _pieces.push_back(
        Piece{indent,
              Piece::Line,
              false,
              {},
              [format, ... values = std::forward<Args>(args)] { return Poco::format(std::string(format), values...); },
              nullptr});
  }
  void response(int indent, bool received, const Poco::Net::HTTPResponse& response);
  // The head of a request that went out as `head`, with the URI's
  // user-info and the credentials of its fields masked; the text is kept
  // when the URI has nothing to mask.
  void sentRequest(int indent, const Poco::Net::HTTPRequest& request, std::string head);
  // Appends a message head, one dump line per line of the head.
  void head(int indent, bool received, std::string head);

  FinishedRequestInfo& record() { return _record; }

  // The record is never delivered (the engine's own self-test).
  void withhold() { _delivered = true; }
  // Numbers the record and hands it to the context's listener, once, with
  // the dump when the listener wants it: a listener that throws does not
  // get it again.
  void deliver(ServerContext& context);

 private:
  struct Piece {
    int indent;
    // A Line's text, or what `format` makes of it; a Head's text is masked
    // and prefixed line by line.
    enum Kind { Line, Head } kind;
    bool received;
    std::string text;
    std::function<std::string()> format;
    // A Line's literal text, in place of `text`.
    const char* literal = nullptr;
  };

  void literalLine(int indent, const char* text);

  // The dump text of the pieces so far.
  std::string text() const;
  static void appendLine(std::string& text, int indent, const std::string& line);
  static void appendHead(std::string& text, int indent, bool received, const std::string& head);

  // Room for the pieces of a usual request (10 or 11 going direct, a few
  // more through a parent), so that they are not moved as they come. It is
  // more than the allocator keeps ready for each thread, and every request
  // needs it: each thread keeps the room of its last log for its next one.
  static constexpr size_t kPieces = 16;
  static constexpr size_t kMostSparePieces = 64;
  static thread_local std::vector<Piece> _sparePieces;

  std::vector<Piece> _pieces;
  FinishedRequestInfo _record;
  bool _delivered = false;
};

}  // namespace Tarnwick
