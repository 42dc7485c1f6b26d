#include "Core/MessageHead.h"

namespace Tarnwick {

namespace {

// Heads are built for every request, several times: each is made in one
// allocation, its length worked out first.
size_t fieldLinesSize(const Poco::Net::NameValueCollection& fields) {
  size_t size = 0;
  for (const auto& [name, value] : fields) size += name.size() + value.size() + 4;
  return size;
}

void appendFieldLines(std::string& text, const Poco::Net::NameValueCollection& fields) {
  for (const auto& [name, value] : fields) {
    text += name;
    text += ": ";
    text += value;
    text += "\r\n";
  }
}

}  // namespace

std::string requestHead(const Poco::Net::HTTPRequest& request, const std::string& uri) {
  std::string text;
  text.reserve(request.getMethod().size() + uri.size() + request.getVersion().size() + 6 + fieldLinesSize(request));
  text += request.getMethod();
  text += ' ';
  text += uri;
  text += ' ';
  text += request.getVersion();
  text += "\r\n";
  appendFieldLines(text, request);
  text += "\r\n";
  return text;
}

int statusCode(const Poco::Net::HTTPResponse& response) {
  // This file is built without the enumeration check (Core/CMakeLists.txt).
  return static_cast<int>(response.getStatus());
}

std::string responseHead(const Poco::Net::HTTPResponse& response) {
  const std::string status = std::to_string(statusCode(response));
  std::string text;
  text.reserve(response.getVersion().size() + status.size() + response.getReason().size() + 6 +
               fieldLinesSize(response));
  text += response.getVersion();
  text += ' ';
  text += status;
  text += ' ';
  text += response.getReason();
  text += "\r\n";
  appendFieldLines(text, response);
  text += "\r\n";
  return text;
}

}  // namespace Tarnwick
