// The wrapper's own rules, without a KDC: buffers, exception texts, OIDs,
// OID sets and names.

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <stdexcept>

#include "Core/gss/GSS.h"

namespace Tarnwick {
namespace {

GSSBuffer bytes(const char* s, std::size_t n) { return GSSBuffer(s, n); }

TEST(GSSBuffer, OrderComparesLengthFirstThenUnsignedBytes) {
  EXPECT_LT(bytes("\xff\xff", 2), bytes("\0\0\0", 3));
  EXPECT_GT(bytes("\0\0\0", 3), bytes("\xff\xff", 2));
  EXPECT_LT(bytes("\x7f", 1), bytes("\x80", 1));
  EXPECT_LE(bytes("ab", 2), bytes("ab", 2));
  EXPECT_EQ(bytes("ab", 2), bytes("ab", 2));
  EXPECT_NE(bytes("ab", 2), bytes("ac", 2));
  EXPECT_EQ(GSSBuffer(), GSSBuffer(""));

  // Against a plain GSS-API buffer, in either order.
  char raw[] = "ab";
  const gss_buffer_desc plain{2, raw};
  EXPECT_TRUE(bytes("ab", 2) == plain);
  EXPECT_TRUE(plain == bytes("ab", 2));
  EXPECT_TRUE(plain < bytes("abc", 3));
  EXPECT_TRUE(bytes("a", 1) < plain);
}

TEST(GSSBuffer, CopiesAreDeepAndAssignmentsReplace) {
  GSSBuffer a("secret");
  GSSBuffer b(a);
  EXPECT_NE(a.value, b.value);
  EXPECT_EQ(b.str(), "secret");
  b = "x";
  EXPECT_EQ(a.str(), "secret");
  EXPECT_EQ(b.str(), "x");
  b.assign("pq", 2);
  EXPECT_EQ(b.str(), "pq");
  b = std::string("longer text");
  EXPECT_EQ(b.size(), 11u);
  b = a;
  EXPECT_EQ(b, a);

  const GSSBuffer empty{std::string()};
  EXPECT_EQ(empty.length, 0u);
  EXPECT_EQ(empty.value, nullptr);

  gss_buffer_desc plain = GSS_C_EMPTY_BUFFER;
  a.swap(plain);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(plain.length, 6u);
  a.swap(plain);
  EXPECT_EQ(a.str(), "secret");
}

TEST(GSSBuffer, ResizeAndAppend) {
  GSSBuffer b("abcd");
  b.resize(2);
  EXPECT_EQ(b.str(), "ab");
  b.resize(4);
  EXPECT_EQ(b.str(), std::string("ab\0\0", 4));
  b.resize(0);
  EXPECT_TRUE(b.empty());

  GSSBuffer c("ab");
  c += GSSBuffer("cd");
  EXPECT_EQ(c.str(), "abcd");
  c += c;
  EXPECT_EQ(c.str(), "abcdabcd");
  c += GSSBuffer();
  EXPECT_EQ(c.size(), 8u);
}

TEST(GSSBuffer, Streams) {
  std::istringstream shortStream("xyz");
  const GSSBuffer fromStream(shortStream, 5);
  EXPECT_EQ(fromStream.str(), std::string("xyz\0\0", 5));

  std::istringstream words("  first second");
  GSSBuffer word;
  words >> word;
  EXPECT_EQ(word.str(), "first");
  words >> word;
  EXPECT_EQ(word.str(), "second");

  std::ostringstream out;
  out << bytes("a\0b", 3);
  EXPECT_EQ(out.str(), std::string("a\0b", 3));
}

TEST(GSSException, Texts) {
  const GSSException plain(GSS_S_BAD_NAME, 0, "gss_import_name");
  EXPECT_STREQ(plain.majorText(), "An invalid name was supplied");
  EXPECT_STREQ(plain.what(), plain.majorText());
  EXPECT_STREQ(plain.function(), "gss_import_name");

  // Two messages run together without a separator.
  const GSSException two(GSS_S_CALL_INACCESSIBLE_READ | GSS_S_BAD_NAME, 0, "f");
  EXPECT_EQ(std::string(two.majorText()),
            std::string(GSSException(GSS_S_CALL_INACCESSIBLE_READ, 0, "f").majorText()) + plain.majorText());

  // Longer texts keep 127 characters; function names 63.
  const GSSException many(0xffffffff, 0, std::string(70, 'f').c_str());
  EXPECT_EQ(std::strlen(many.majorText()), 127u);
  EXPECT_EQ(std::string(many.function()), std::string(63, 'f'));
}

TEST(GSSException, DisplayFailureTakesTheTextsOfASecondException) {
  // A minor status that no mechanism produced cannot be displayed.
  const GSSException e(GSS_S_FAILURE, 12345, "gss_init_sec_context");
  EXPECT_EQ(e.major(), GSS_S_FAILURE);
  EXPECT_EQ(e.minor(), 12345u);
  EXPECT_STREQ(e.function(), "gss_display_status");
  EXPECT_STREQ(e.majorText(), "An invalid status code was supplied");
  EXPECT_STREQ(e.what(), e.minorText());
  EXPECT_GT(std::strlen(e.minorText()), 0u);
}

TEST(GSSOid, TextFormListsTheEncodedBytes) {
  EXPECT_EQ(oidToString(gss_mech_krb5), "42.134.72.134.247.18.1.2.2");
  gss_OID_desc empty{0, nullptr};
  EXPECT_EQ(oidToString(&empty), "");
  std::ostringstream out;
  out << *gss_mech_krb5;
  EXPECT_EQ(out.str(), "42.134.72.134.247.18.1.2.2");
}

TEST(GSSOIDSet, MembersAndIndexing) {
  GSSOIDSet set;
  EXPECT_EQ(set.size(), 0u);
  EXPECT_FALSE(set.contains(gss_mech_krb5));
  set.add(gss_mech_krb5).add(GSS_C_NT_USER_NAME);
  ASSERT_EQ(set.size(), 2u);
  EXPECT_TRUE(set.contains(gss_mech_krb5));
  EXPECT_TRUE(gss_oid_equal(&set.at(0), gss_mech_krb5));
  EXPECT_TRUE(gss_oid_equal(&set[1], GSS_C_NT_USER_NAME));
  try {
    set.at(2);
    FAIL() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "index out of range");
  }

  GSSOIDSet mechanisms;
  mechanisms.insert(GSS_C_NT_USER_NAME);
  mechanisms.indicateMechs();
  EXPECT_TRUE(mechanisms.contains(gss_mech_krb5));
  EXPECT_FALSE(mechanisms.contains(GSS_C_NT_USER_NAME));
}

TEST(GSSName, DisplayReportsTheNameType) {
  const struct {
    GSSNameType type;
    const char* text;
  } cases[] = {
      {GSSNameType::None, "alice"},
      {GSSNameType::UserName, "alice"},
      {GSSNameType::HostbasedService, "HTTP@proxy.example"},
      {GSSNameType::KerberosPrincipal, "alice@TARNWICK.TEST"},
  };
  for (const auto& c : cases) {
    const GSSName name(c.text, c.type);
    GSSNameType shown = GSSNameType::Anonymous;
    EXPECT_EQ(name.display(&shown), c.text);
    EXPECT_EQ(shown, c.type) << c.text;
  }

  // A type outside the table leaves the caller's value alone.
  gss_OID_desc other{3, const_cast<char*>("\x2a\x03\x04")};
  OM_uint32 minor = 0;
  gss_name_t raw = GSS_C_NO_NAME;
  gss_buffer_desc text{5, const_cast<char*>("alice")};
  ASSERT_EQ(gss_import_name(&minor, &text, &other, &raw), GSS_S_COMPLETE);
  const GSSName foreign(raw, true);
  GSSNameType shown = GSSNameType::Anonymous;
  EXPECT_EQ(foreign.display(&shown), "alice");
  EXPECT_EQ(shown, GSSNameType::Anonymous);
}

TEST(GSSName, CopiesAndComparisons) {
  GSSName a("HTTP@localhost", GSSNameType::HostbasedService);
  const GSSName b(a);
  EXPECT_NE(a.handle(), b.handle());
  EXPECT_TRUE(a == b);
  EXPECT_TRUE(a == "HTTP@localhost");
  EXPECT_TRUE(std::string("HTTP@localhost") == a);
  EXPECT_TRUE(a != "HTTP@otherhost");
  // A text that cannot be imported is never equal.
  EXPECT_FALSE(a == "");
  EXPECT_TRUE("" != a);
  EXPECT_FALSE(GSSName() == GSSName());

  a.assign("HTTP@otherhost", GSSNameType::HostbasedService);
  EXPECT_TRUE(a != b);
  // A failed assignment keeps the old name.
  EXPECT_THROW(a.assign("", GSSNameType::HostbasedService), GSSException);
  EXPECT_EQ(a.display(), "HTTP@otherhost");
  try {
    GSSName bad("", GSSNameType::HostbasedService);
    FAIL() << "no exception";
  } catch (const GSSException& e) {
    EXPECT_STREQ(e.function(), "gss_import_name");
    EXPECT_EQ(e.major(), GSS_S_BAD_NAME);
  }
  std::ostringstream out;
  out << b;
  EXPECT_EQ(out.str(), "HTTP@localhost");
}

TEST(GSSName, ExportForAMechanism) {
  const GSSName user("alice@TARNWICK.TEST", GSSNameType::KerberosPrincipal);
  const GSSName canonical = user.canonicalize(gss_mech_krb5);
  EXPECT_EQ(canonical.display(), "alice@TARNWICK.TEST");
  const GSSBuffer exported = user.exportName(gss_mech_krb5);
  ASSERT_GT(exported.size(), 2u);
  EXPECT_EQ(exported.data()[0], 0x04);  // the export token's identifier
  EXPECT_EQ(exported.data()[1], 0x01);
  EXPECT_TRUE(GSSName(exported, GSSNameType::ExportName) == user);
}

}  // namespace
}  // namespace Tarnwick
