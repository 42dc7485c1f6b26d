/*
 * Splits the text that FindProxyForURL returned at its semicolons and reads each piece as a type
 * with an optional host and port. Pieces that do not parse are set aside for the caller, and the
 * rest keep their order. One bad piece therefore does not spoil the others.
 */
#include "platform/PacResult.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "platform/net/PortNumber.h"

namespace Tarnwick {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string trimmed(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && isBlank(text[begin])) ++begin;
  while (end > begin && isBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// Expects the type in capitals. The prefix test covers SOCKS, SOCKS4 and SOCKS5 alike; an unknown
// type gets 0 and is not refused for it.
uint16_t defaultPort(const std::string& type) {
  if (type == "PROXY" || type == "HTTP") return 80;
  if (type == "HTTPS") return 443;
  if (type.rfind("SOCKS", 0) == 0) return 1080;
  return 0;
}

std::optional<uint16_t> parsePort(const std::string& digits) {
  // At most five digits keep std::stoi within 99999, so it cannot overflow; the range is tested
  // before the value is narrowed.
  if (digits.empty() || digits.size() > 5 ||
      !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }))
    return std::nullopt;
  int port = std::stoi(digits);
  if (!isPortNumber(port)) return std::nullopt;
  return static_cast<uint16_t>(port);
}

// "host", "host:port", "[v6]", "[v6]:port"; a bare IPv6 address has no port.
bool parseHostPort(const std::string& text, PacProxyEntry& entry) {
  std::string portText;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    // A closing bracket at index 1 means "[]", an empty address.
    if (close == std::string::npos || close == 1) return false;
    entry.host = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return false;
      portText = text.substr(close + 2);
      if (portText.empty()) return false;
    }
  } else {
    size_t colon = text.find(':');
    // Exactly one colon separates a port: "a:8080" is split, while "::1" has more and is taken
    // whole as the host.
    if (colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
      entry.host = text.substr(0, colon);
      portText = text.substr(colon + 1);
      if (portText.empty()) return false;
    } else {
      entry.host = text;
    }
  }
  if (entry.host.empty()) return false;
  if (!portText.empty()) {
    auto port = parsePort(portText);
    if (!port) return false;
    entry.port = *port;
  }
  return true;
}

}  // namespace

std::vector<PacProxyEntry> parsePacResult(const std::string& text, std::vector<std::string>* malformed) {
  std::vector<PacProxyEntry> entries;
  size_t start = 0;
  // The last piece sets `start` to size + 1, which ends the loop. "PROXY a:8080; DIRECT" has 20
  // characters: the pieces end at 12 and 20, and `start` goes 0, 13, 21. The empty piece after a
  // final ";" is skipped.
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    std::string piece = trimmed(text.substr(start, end - start));
    start = end + 1;
    if (piece.empty()) continue;

    size_t gap = 0;
    while (gap < piece.size() && !isBlank(piece[gap])) ++gap;
    PacProxyEntry entry;
    entry.type = piece.substr(0, gap);
    std::transform(entry.type.begin(), entry.type.end(), entry.type.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    std::string rest = trimmed(piece.substr(gap));
    bool ok;
    if (entry.type == "DIRECT") {
      ok = rest.empty();
    } else {
      // Set before parsing, which overwrites it when a port is given: "PROXY a" keeps 80, "PROXY
      // a:8080" gets 8080.
      entry.port = defaultPort(entry.type);
      ok = !rest.empty() && std::none_of(rest.begin(), rest.end(), isBlank) && parseHostPort(rest, entry);
    }
    if (ok)
      entries.push_back(std::move(entry));
    else if (malformed)
      malformed->push_back(piece);
  }
  return entries;
}

}  // namespace Tarnwick
