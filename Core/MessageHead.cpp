#include "Core/MessageHead.h"

#include <cstring>
#include <string_view>

namespace Tarnwick {

namespace {

// Heads are built for every request, several times: each is made in one
// allocation, its length worked out first, and its pieces copied in place.
size_t fieldLinesSize(const Poco::Net::NameValueCollection& fields) {
  size_t size = 0;
  for (const auto& [name, value] : fields) size += name.size() + value.size() + 4;
  return size;
}

char* put(char* at, std::string_view piece) {
  std::memcpy(at, piece.data(), piece.size());
  return at + piece.size();
}

// The start line's three parts, then a line per field and the empty line.
std::string head(std::string_view first, std::string_view second, std::string_view third,
                 const Poco::Net::NameValueCollection& fields, size_t room) {
  const size_t size = first.size() + second.size() + third.size() + 6 + fieldLinesSize(fields);
  std::string text;
  text.reserve(size + room);
  text.resize(size);
  char* at = text.data();
  at = put(at, first);
  *at++ = ' ';
  at = put(at, second);
  *at++ = ' ';
  at = put(at, third);
  at = put(at, "\r\n");
  for (const auto& [name, value] : fields) {
    at = put(at, name);
    at = put(at, ": ");
    at = put(at, value);
    at = put(at, "\r\n");
  }
  put(at, "\r\n");
  return text;
}

}  // namespace

std::string requestHead(const Poco::Net::HTTPRequest& request, const std::string& uri) {
  return head(request.getMethod(), uri, request.getVersion(), request, 0);
}

int statusCode(const Poco::Net::HTTPResponse& response) {
  // This file is built without the enumeration check (Core/CMakeLists.txt).
  return static_cast<int>(response.getStatus());
}

std::string responseHead(const Poco::Net::HTTPResponse& response, size_t room) {
  const std::string status = std::to_string(statusCode(response));
  return head(response.getVersion(), status, response.getReason(), response, room);
}

}  // namespace Tarnwick
