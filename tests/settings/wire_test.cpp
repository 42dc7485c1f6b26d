#include <gtest/gtest.h>

#include "settings.pb.h"

namespace Tarnwick {
namespace {

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(SettingsWire, DefaultsReadWithoutPresence) {
  LocalServerSettings server;
  EXPECT_FALSE(server.has_port());
  EXPECT_EQ(server.port(), 8079u);
  EXPECT_FLOAT_EQ(server.http_session_timeout(), 60.0f);
  EXPECT_TRUE(server.connect_localhost_directly());
  EXPECT_FALSE(server.test_connectivity_on_start());
  EXPECT_EQ(server.max_connections(), 100u);
  EXPECT_EQ(server.SerializeAsString(), "");
}

TEST(SettingsWire, PresentDefaultIsEncoded) {
  LocalServerSettings server;
  server.set_port(8079);
  EXPECT_EQ(hex(server.SerializeAsString()), "08 8F 3F");
  LocalServerSettings timeout;
  timeout.set_http_session_timeout(60);
  EXPECT_EQ(hex(timeout.SerializeAsString()), "1D 00 00 70 42");
}

}  // namespace
}  // namespace Tarnwick
