#include "Core/MessageFraming.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include <Poco/Ascii.h>
#include <Poco/Format.h>

#include "Core/FieldNames.h"

namespace Tarnwick {

POCO_IMPLEMENT_EXCEPTION(MalformedMessageException, Poco::Net::MessageException, "Malformed message")

namespace {

// Every field name of every request is checked a character at a time.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> chars{};
  for (int c = '0'; c <= '9'; ++c) chars[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) chars[c] = chars[c - 'A' + 'a'] = true;
  for (const char c : std::string_view("!#$%&'*+-.^_`|~")) chars[static_cast<unsigned char>(c)] = true;
  return chars;
}();

bool isToken(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return kTokenChars[static_cast<unsigned char>(c)]; });
}

// Control characters shown as \xNN, so that a reason text quoting the
// client's bytes stays one readable line.
std::string printable(std::string_view text) {
  // A CR comes out as the four characters \x0D. Bytes from 0x80 up pass unchanged.
  std::string result;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      result += Poco::format("\\x%02X", static_cast<unsigned>(byte));
    } else {
      result += c;
    }
  }
  return result;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Calls `use` with each element of every field named `name`, split at
// commas, trimmed, in order.
template <typename Use>
void forEachElement(const Poco::Net::NameValueCollection& fields, std::string_view name, Use&& use) {
  for (const auto& [fieldName, value] : fields) {
    if (!equalsIgnoringCase(fieldName, name)) continue;
    std::string_view rest(value);
    for (;;) {
      const size_t comma = rest.find(',');
      use(trimmed(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
}

std::vector<std::string_view> listElements(const Poco::Net::NameValueCollection& fields, std::string_view name) {
  std::vector<std::string_view> elements;
  forEachElement(fields, name, [&](std::string_view element) { elements.push_back(element); });
  return elements;
}

// The host of a CONNECT target (authority form: [user-info@]host[:port]).
std::string_view connectHost(std::string_view target) {
  // "user@[::1]:443" gives "::1". A bracket that is not closed, or a target such as ":443", gives
  // an empty host, which the caller refuses.
  const size_t at = target.rfind('@');
  if (at != std::string_view::npos) target.remove_prefix(at + 1);
  if (!target.empty() && target.front() == '[') {
    const size_t close = target.find(']');
    return close == std::string_view::npos ? std::string_view() : target.substr(1, close - 1);
  }
  return target.substr(0, target.rfind(':'));
}

RequestHeadProblem badRequest(std::string reason) { return RequestHeadProblem{400, std::move(reason)}; }

// `encoded` and `measured`: the request has Transfer-Encoding and
// Content-Length fields.
RequestHeadProblem checkFraming(const Poco::Net::HTTPRequest& request, bool encoded, bool measured) {
  if (!encoded) {
    if (!measured) return {};
    try {
      declaredContentLength(request);
    } catch (const MalformedMessageException& e) {
      return badRequest(e.message());
    }
    return {};
  }
  if (request.getVersion() == Poco::Net::HTTPMessage::HTTP_1_0)
    return badRequest("Transfer-Encoding in an HTTP/1.0 request");
  if (measured) return badRequest("Both Content-Length and Transfer-Encoding");
  const std::vector<std::string_view> codings = listElements(request, Poco::Net::HTTPMessage::TRANSFER_ENCODING);
  const auto isChunked = [](std::string_view coding) { return equalsIgnoringCase(coding, "chunked"); };
  if (!isChunked(codings.back()))
    return badRequest(Poco::format("The last transfer coding '%s' is not chunked", printable(codings.back())));
  for (size_t i = 0; i + 1 < codings.size(); ++i) {
    if (!isToken(codings[i]) || isChunked(codings[i]))
      return badRequest(Poco::format("Malformed transfer coding '%s'", printable(codings[i])));
  }
  // The body is re-framed on its way on; a coding below chunked would reach
  // the next hop without its name. Refused rather than passed on undeclared.
  if (codings.size() > 1)
    return RequestHeadProblem{501, Poco::format("Transfer coding '%s' is not supported", std::string(codings.front()))};
  return {};
}

}  // namespace

RequestHeadProblem checkRequestHead(const Poco::Net::HTTPRequest& request) {
  const std::string& version = request.getVersion();
  if (version != Poco::Net::HTTPMessage::HTTP_1_0 && version != Poco::Net::HTTPMessage::HTTP_1_1)
    return badRequest(Poco::format("Unsupported HTTP version '%s'", printable(version)));
  if (!isToken(request.getMethod()))
    return badRequest(Poco::format("Malformed method '%s'", printable(request.getMethod())));
  const std::string& target = request.getURI();
  const bool targetClean = std::none_of(target.begin(), target.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f;
  });
  if (target.empty() || !targetClean)
    return badRequest(Poco::format("Malformed request target '%s'", printable(target)));
  if (request.getMethod() == Poco::Net::HTTPRequest::HTTP_CONNECT && connectHost(target).empty())
    return badRequest("The CONNECT target names no host");

  // The fields that the checks below ask about are seen on the way.
  int hosts = 0;
  bool encoded = false;
  bool measured = false;
  for (const auto& [name, value] : request) {
    // White space before the colon, a bare CR or a NUL all end up here.
    if (!isToken(name)) return badRequest(Poco::format("Malformed header field name '%s'", printable(name)));
    if (std::any_of(value.begin(), value.end(), [](char c) { return c == '\0' || c == '\r' || c == '\n'; }))
      return badRequest(Poco::format("Malformed value of header field '%s'", name));
    if (equalsIgnoringCase(name, Poco::Net::HTTPRequest::HOST))
      ++hosts;
    else if (equalsIgnoringCase(name, Poco::Net::HTTPMessage::TRANSFER_ENCODING))
      encoded = true;
    else if (equalsIgnoringCase(name, Poco::Net::HTTPMessage::CONTENT_LENGTH))
      measured = true;
  }
  if (hosts > 1) return badRequest("More than one Host field");
  return checkFraming(request, encoded, measured);
}

std::string checkRawRequestHead(std::string_view head) {
  // Empty lines may come before the request line.
  while (!head.empty() && (head.front() == '\r' || head.front() == '\n')) head.remove_prefix(1);
  bool requestLine = true;
  while (!head.empty()) {
    const size_t end = head.find('\n');
    // Without a further LF, `end` is npos and the rest of the head is the last line. The CR is
    // optional here, so lines ending in a bare LF are split the same way.
    std::string_view line = head.substr(0, end);
    head.remove_prefix(end == std::string_view::npos ? head.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (requestLine) {
      requestLine = false;
      // method SP request-target SP version, nothing more
      const size_t first = line.find(' ');
      const size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
      // "GET /" has no second space, "GET  / HTTP/1.1" has an empty target, and "GET /a b
      // HTTP/1.1" has a third space; all three are refused.
      if (first == 0 || second == std::string_view::npos || second == first + 1 || second + 1 == line.size() ||
          line.find(' ', second + 1) != std::string_view::npos)
        return Poco::format("Malformed request line '%s'", printable(line));
      continue;
    }
    // The empty line ends the head; bytes after it belong to the body and are not looked at.
    if (line.empty()) break;
    // A line that starts with white space continues the field before it.
    if (line.front() != ' ' && line.front() != '\t' && line.find(':') == std::string_view::npos)
      return Poco::format("A header line without a colon: '%s'", printable(line));
  }
  return {};
}

int64_t declaredContentLength(const Poco::Net::NameValueCollection& fields) {
  // Asked of both heads of every exchange: no list of the elements is made.
  int64_t length = -1;
  forEachElement(fields, Poco::Net::HTTPMessage::CONTENT_LENGTH, [&](std::string_view element) {
    if (element.empty() || !std::all_of(element.begin(), element.end(), Poco::Ascii::isDigit))
      throw MalformedMessageException(Poco::format("Malformed Content-Length '%s'", printable(element)));
    int64_t value = 0;
    for (const char digit : element) {
      if (value > (INT64_MAX - (digit - '0')) / 10)
        throw MalformedMessageException(Poco::format("Content-Length '%s' is too large", std::string(element)));
      value = value * 10 + (digit - '0');
    }
    if (length >= 0 && value != length) throw MalformedMessageException("Conflicting Content-Length values");
    length = value;
  });
  return length;
}

BodyFields bodyFields(const Poco::Net::NameValueCollection& fields) {
  BodyFields body;
  bool encodingSeen = false;
  for (const auto& [name, value] : fields) {
    if (!encodingSeen && equalsIgnoringCase(name, Poco::Net::HTTPMessage::TRANSFER_ENCODING)) {
      encodingSeen = true;
      body.chunked = equalsIgnoringCase(value, Poco::Net::HTTPMessage::CHUNKED_TRANSFER_ENCODING);
    } else if (equalsIgnoringCase(name, Poco::Net::HTTPMessage::CONTENT_LENGTH)) {
      body.contentLength = true;
    }
  }
  return body;
}

void checkResponseHead(const std::string& statusLine, const Poco::Net::HTTPResponse& response) {
  // "HTTP/1.1 200 OK": three digits after the version.
  const size_t space = statusLine.find(' ');
  const std::string_view code = space == std::string::npos ? std::string_view()
                                                           : std::string_view(statusLine).substr(space + 1, 3);
  const bool digits = code.size() == 3 && std::all_of(code.begin(), code.end(), Poco::Ascii::isDigit);
  if (!digits || code < "100" || code > "599") {
    const std::string line = statusLine.substr(0, statusLine.find_first_of("\r\n"));
    throw MalformedMessageException(Poco::format("Invalid status line '%s'", printable(line)));
  }
  // A NUL is refused in requests; passed on in an answer it would reach
  // clients that end a text at it, each reading another head.
  if (statusLine.find('\0') != std::string::npos) throw MalformedMessageException("A NUL in the response head");
  declaredContentLength(response);
}

}  // namespace Tarnwick
