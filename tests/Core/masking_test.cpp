// Secrets never reach a communication dump.
#include <gtest/gtest.h>

#include "Core/DumpMasking.h"

namespace Tarnwick {
namespace {

TEST(DumpMasking, HeaderValues) {
  struct Case {
    const char* name;
    const char* value;
    const char* masked;
  } cases[] = {
      {"Proxy-Authorization", "Basic YWxhZGRpbjpvcGVuc2VzYW1l", "Basic ********"},
      {"proxy-authorization", "basic\tYWxhZGRpbjpvcGVuc2VzYW1l", "basic ********"},
      {"Authorization", "Digest username=\"a\", response=\"0123\"", "Digest ********"},
      {"Proxy-Authorization", "NTLM TlRMTVNTUAABAAAA", "NTLM ********"},
      {"Proxy-Authorization", "Negotiate YIIGhgYJKoZIhvcSAQICAQBuggZ1", "Negotiate ********"},
      {"AUTHORIZATION", "Bearer abc.def.ghi", "Bearer ********"},
      {"Proxy-Authorization", "Basic", "Basic"},  // a scheme alone carries nothing
      {"Proxy-Authorization", "Basic   ", "Basic   "},
      {"Cookie", "a=1; b=2", "********"},
      {"set-cookie", "id=42; HttpOnly", "********"},
      {"Accept", "text/html", "text/html"},
      {"Proxy-Authenticate", "NTLM TlRMTVNTUAACAAAA", "NTLM TlRMTVNTUAACAAAA"},
  };
  for (const Case& c : cases) EXPECT_EQ(maskHeaderValue(c.name, c.value), c.masked) << c.name << ": " << c.value;
}

TEST(DumpMasking, HeaderLinesKeepTheirEnd) {
  EXPECT_EQ(maskHeaderLine("Proxy-Authorization: NTLM TlRMTVNT\r"), "Proxy-Authorization: NTLM ********\r");
  EXPECT_EQ(maskHeaderLine("Cookie:a=b"), "Cookie:********");
  EXPECT_EQ(maskHeaderLine("Host: example.com\r"), "Host: example.com\r");
  EXPECT_EQ(maskHeaderLine("GET / HTTP/1.1\r"), "GET / HTTP/1.1\r");
}

}  // namespace
}  // namespace Tarnwick
