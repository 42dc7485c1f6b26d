// The dumps build message heads without a stream; they must read exactly as
// the library's own writers put them on the wire.
#include <sstream>

#include <gtest/gtest.h>

#include "Core/MessageHead.h"

namespace Tarnwick {
namespace {

TEST(MessageHead, SameBytesAsTheLibraryWriters) {
  Poco::Net::HTTPRequest request("POST", "http://u:p@example.com:8080/a?b=c", Poco::Net::HTTPMessage::HTTP_1_0);
  request.add("Host", "example.com:8080");
  request.add("X-Empty", "");
  request.add("x-empty", "second of the same name");
  request.add("Proxy-Authorization", "Basic YWxhZGRpbjpvcGVuc2VzYW1l");
  std::ostringstream requestWritten;
  request.write(requestWritten);
  EXPECT_EQ(requestHead(request, request.getURI()), requestWritten.str());

  Poco::Net::HTTPRequest bare("GET", "/");
  std::ostringstream bareWritten;
  bare.write(bareWritten);
  EXPECT_EQ(requestHead(bare, "/"), bareWritten.str());

  Poco::Net::HTTPResponse response(Poco::Net::HTTPResponse::HTTP_PROXY_AUTHENTICATION_REQUIRED);
  response.add("Proxy-Authenticate", "NTLM");
  response.add("Proxy-Authenticate", "Basic realm=\"r\"");
  response.setContentLength(0);
  std::ostringstream responseWritten;
  response.write(responseWritten);
  EXPECT_EQ(responseHead(response), responseWritten.str());

  Poco::Net::HTTPResponse odd("HTTP/1.0", Poco::Net::HTTPResponse::HTTP_NO_CONTENT, "");
  std::ostringstream oddWritten;
  odd.write(oddWritten);
  EXPECT_EQ(responseHead(odd), oddWritten.str());
}

}  // namespace
}  // namespace Tarnwick
