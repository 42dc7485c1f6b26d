// Taking FindProxyForURL's text apart.
#include <gtest/gtest.h>

#include "platform/PacResult.h"

namespace Tarnwick {
namespace {

// Flattens the entries into one string, each as type[host]port and a trailing space, so that one
// comparison covers order, number and every field. DIRECT carries neither host nor port and shows
// as "DIRECT[]0 ".
std::string describe(const std::vector<PacProxyEntry>& entries) {
  std::string text;
  for (const auto& e : entries) text += e.type + "[" + e.host + "]" + std::to_string(e.port) + " ";
  return text;
}

TEST(PacResult, Entries) {
  struct Case {
    const char* text;
    const char* entries;
    // How many parts between semicolons are reported as malformed. An empty part, as in ";;", is
    // not counted, and a bad part does not spoil its neighbours: "PROXY a:1 b; DIRECT extra; PROXY
    // ok:2" reports 2 and still yields ok:2.
    size_t malformed;
  } cases[] = {
      {"PROXY p1:8080; DIRECT", "PROXY[p1]8080 DIRECT[]0 ", 0},
      {"  proxy  p1:3128 ;;  direct ", "PROXY[p1]3128 DIRECT[]0 ", 0},
      {"PROXY p1", "PROXY[p1]80 ", 0},
      {"HTTP h:81", "HTTP[h]81 ", 0},
      {"SOCKS s:1081; PROXY h:82", "SOCKS[s]1081 PROXY[h]82 ", 0},
      {"SOCKS5 s", "SOCKS5[s]1080 ", 0},
      {"HTTPS h", "HTTPS[h]443 ", 0},
      {"PROXY [::1]:8080; PROXY [fe80::1]", "PROXY[::1]8080 PROXY[fe80::1]80 ", 0},
      {"PROXY ::1", "PROXY[::1]80 ", 0},
      {"", "", 0},
      {"PROXY", "", 1},
      {"PROXY h:0; PROXY h:65536; PROXY h:x; PROXY h:; PROXY :80", "", 5},
      {"PROXY a:1 b; DIRECT extra; PROXY ok:2", "PROXY[ok]2 ", 2},
  };
  for (const Case& c : cases) {
    std::vector<std::string> malformed;
    EXPECT_EQ(describe(parsePacResult(c.text, &malformed)), c.entries) << c.text;
    EXPECT_EQ(malformed.size(), c.malformed) << c.text;
  }
}

}  // namespace
}  // namespace Tarnwick
