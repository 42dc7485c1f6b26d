#include "Core/ExchangeLog.h"

#include <memory>
#include <utility>

#include "Core/DumpMasking.h"
#include "Core/MessageHead.h"
#include "Core/ServerContext.h"

namespace Tarnwick {

thread_local std::vector<ExchangeLog::Piece> ExchangeLog::_sparePieces;

ExchangeLog::ExchangeLog() {
  _pieces.swap(_sparePieces);
  if (_pieces.capacity() < kPieces) _pieces.reserve(kPieces);
}

ExchangeLog::~ExchangeLog() {
  _pieces.clear();
  if (_sparePieces.capacity() == 0 && _pieces.capacity() <= kMostSparePieces) _pieces.swap(_sparePieces);
}

void ExchangeLog::line(int indent, const std::string& text) {
  if (_delivered) return;
  _pieces.push_back(Piece{indent, Piece::Line, false, text, nullptr, nullptr});
}

void ExchangeLog::literalLine(int indent, const char* text) {
  if (_delivered) return;
  _pieces.push_back(Piece{indent, Piece::Line, false, {}, nullptr, text});
}

void ExchangeLog::response(int indent, bool received, const Poco::Net::HTTPResponse& response) {
  if (_delivered) return;
  head(indent, received, responseHead(response));
}

void ExchangeLog::sentRequest(int indent, const Poco::Net::HTTPRequest& request, std::string head) {
  if (_delivered) return;
  // Header credentials are masked line by line when the text is built.
  // User-info ends at an "@": without one the URI is dumped as it went.
  if (request.getURI().find('@') != std::string::npos) head = requestHead(request, maskUserInfo(request.getURI()));
  this->head(indent, false, std::move(head));
}

void ExchangeLog::head(int indent, bool received, std::string head) {
  if (_delivered) return;
  _pieces.push_back(Piece{indent, Piece::Head, received, std::move(head), nullptr, nullptr});
}

std::string ExchangeLog::text() const {
  std::string text;
  for (const Piece& piece : _pieces) {
    if (piece.kind == Piece::Head)
      appendHead(text, piece.indent, piece.received, piece.text);
    else
      appendLine(text, piece.indent,
                 piece.format    ? piece.format()
                 : piece.literal ? std::string(piece.literal)
                                 : piece.text);
  }
  return text;
}

void ExchangeLog::appendLine(std::string& text, int indent, const std::string& line) {
  if (!text.empty()) text += '\n';
  for (int level = 0; level < indent; ++level) text += "    ";
  text += line;
}

void ExchangeLog::appendHead(std::string& text, int indent, bool received, const std::string& head) {
  std::string prefix;
  for (int level = 0; level < indent; ++level) prefix += "    ";
  prefix += received ? " < " : " > ";

  if (!text.empty()) text += '\n';
  // Lines end at line feeds; the carriage return stays with its line.
  bool first = true;
  for (std::string::size_type start = 0; start < head.size();) {
    std::string::size_type end = head.find('\n', start);
    if (end == std::string::npos) end = head.size();
    const std::string line = head.substr(start, end - start);
    start = end + 1;
    if (first) {
      text += prefix;
      text += line;
      first = false;
      continue;
    }
    if (line.empty() || line == "\r") continue;
    text += '\n';
    text += prefix;
    text += maskHeaderLine(line);
  }
}

void ExchangeLog::deliver(ServerContext& context) {
  if (_delivered) return;
  _delivered = true;
  _record.set_serial_number(context.nextSerialNumber());
  const std::shared_ptr<EventListener> listener = context.eventListener();
  if (!listener) return;
  if (listener->wantsDump(_record)) _record.set_communication_dump(text());
  listener->requestFinished(_record);
}

}  // namespace Tarnwick
