/*
 * Builds the text of message heads by appending to a string: a start line, the fields from
 * fieldLines, then the closing empty line, which fieldLines itself leaves out.
 */
#include "Core/MessageHead.h"

namespace Tarnwick {

// A collection without fields gives an empty string, so a head without fields is its start line
// followed directly by the empty line.
std::string fieldLines(const Poco::Net::NameValueCollection& fields) {
  std::string text;
  for (const auto& [name, value] : fields) {
    text += name;
    text += ": ";
    text += value;
    text += "\r\n";
  }
  return text;
}

std::string requestHead(const Poco::Net::HTTPRequest& request, const std::string& uri) {
  std::string text = request.getMethod();
  text += ' ';
  text += uri;
  text += ' ';
  text += request.getVersion();
  text += "\r\n";
  text += fieldLines(request);
  text += "\r\n";
  return text;
}

int statusCode(const Poco::Net::HTTPResponse& response) {
  // This file is built without the enumeration check (Core/CMakeLists.txt).
  return static_cast<int>(response.getStatus());
}

std::string responseHead(const Poco::Net::HTTPResponse& response) {
  std::string text = response.getVersion();
  text += ' ';
  text += std::to_string(statusCode(response));
  text += ' ';
  text += response.getReason();
  text += "\r\n";
  text += fieldLines(response);
  text += "\r\n";
  return text;
}

}  // namespace Tarnwick
