// Strict checks of HTTP/1 message heads on both legs of a forwarded
// exchange (the bodies' chunked framing is ChunkedBodyReader's). A message
// whose framing is ambiguous or malformed is refused, never guessed at: the engine re-frames every message it forwards,
// so a head or body that two parsers could read differently must not get past it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>

namespace Tarnwick {

// A message (head or body) whose framing cannot be trusted.
POCO_DECLARE_EXCEPTION(, MalformedMessageException, Poco::Net::MessageException)

// Why a client's request head is refused: the status of the answer (400, or
// 501 for a transfer coding the engine does not speak) and the reason. A
// status of 0 means the head is fine.
struct RequestHeadProblem {
  unsigned status = 0;
  std::string reason;
  explicit operator bool() const { return status != 0; }
};

// Checks a client's request head as the library parsed it: the version, the
// field names and values, Host, the CONNECT target and the body framing
// (Content-Length and Transfer-Encoding).
RequestHeadProblem checkRequestHead(const Poco::Net::HTTPRequest& request);

// Checks a request head as its bytes came, for what the library's parser
// passes over: a request line with more than three parts, a field line
// without a colon (the parser drops it). Empty when the head is fine.
std::string checkRawRequestHead(std::string_view head);

// The body length a request or response declares by Content-Length: -1 when
// it has none. Raises MalformedMessageException when a value is not plain
// digits, overflows, or the values differ ("3, 3" and two equal fields are
// one length).
int64_t declaredContentLength(const Poco::Net::NameValueCollection& fields);

// What a head's fields say of its body's framing, read in one pass: its
// first Transfer-Encoding field says "chunked" (as
// HTTPMessage::getChunkedTransferEncoding reads it), it has a
// Content-Length field.
struct BodyFields {
  bool chunked = false;
  bool contentLength = false;
};
BodyFields bodyFields(const Poco::Net::NameValueCollection& fields);

// Checks the head of a response from a parent or origin; raises
// MalformedMessageException for a status outside 100..599 or a Content-Length
// that declaredContentLength refuses. `statusLine` is the response's status
// line as the library writes it.
void checkResponseHead(const std::string& statusLine, const Poco::Net::HTTPResponse& response);

}  // namespace Tarnwick
