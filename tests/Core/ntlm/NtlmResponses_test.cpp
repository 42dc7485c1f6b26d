#include "Core/ntlm/NtlmResponses.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "tests/fixtures/Hex.h"

namespace Tarnwick {
namespace {

using Fixtures::fromHex;
using Fixtures::toHex;

// Known answers: user "User", domain "Domain", password "Password", server
// challenge 0123456789abcdef, client challenge aa..aa, time 0.
const std::string kChallenge = fromHex("0123456789abcdef");
const std::string kClientNonce(8, '\xaa');

const unsigned char* u8(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

TEST(NtlmResponses, PublishedVersion1AndSessionVectors) {
  NtlmHash nt;
  ASSERT_TRUE(ntHash("Password", nt));
  EXPECT_EQ(toHex(nt.bytes), "a4f49c406510bdcab6824ee7c30fd852");

  NtlmResponse lm{}, ntResponse{};
  ASSERT_TRUE(lmResponse("Password", u8(kChallenge), lm));
  EXPECT_EQ(toHex(lm), "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");
  ASSERT_TRUE(ntlmV1Response("Password", u8(kChallenge), ntResponse));
  EXPECT_EQ(toHex(ntResponse), "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");

  NtlmResponse lmSlot{}, ntSlot{};
  ASSERT_TRUE(ntlm2SessionResponse("Password", u8(kChallenge), u8(kClientNonce), lmSlot, ntSlot));
  EXPECT_EQ(toHex(lmSlot), "aaaaaaaaaaaaaaaa" + std::string(32, '0'));
  EXPECT_EQ(toHex(ntSlot), "7537f803ae367128ca458204bde7caf81e97ed2683267232");
}

TEST(NtlmResponses, PublishedVersion2Vectors) {
  NtlmHash v2;
  ASSERT_TRUE(ntlmV2Hash("User", "Password", "Domain", v2));
  EXPECT_EQ(toHex(v2.bytes), "0c868a403bfd7a93a3001ef22ef02e3f");

  NtlmResponse lm{};
  ASSERT_TRUE(lmV2Response("User", "Password", "Domain", u8(kChallenge), u8(kClientNonce), lm));
  EXPECT_EQ(toHex(lm), "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");

  // The published blob ends with four zero bytes after the AV pairs; ours
  // ends with the target information. Passing the AV pairs together with
  // those four bytes as target information rebuilds the published blob
  // byte for byte, so its NTProofStr must come out exactly.
  const std::string avPairs = fromHex("02000c0044006f006d00610069006e00 01000c005300650072007600650072000000 0000");
  const std::string targetInfo = avPairs + std::string(4, '\0');
  std::vector<unsigned char> response;
  ASSERT_TRUE(ntlmV2Response("User", "Password", "Domain", u8(kChallenge), targetInfo, u8(kClientNonce), 0, response));
  ASSERT_EQ(response.size(), 44 + targetInfo.size());
  EXPECT_EQ(toHex(response.data(), 16), "68cd0ab851e51c96aabc927bebef6a1c");
  EXPECT_EQ(toHex(response.data() + 16, response.size() - 16),
            "0101000000000000"
            "0000000000000000"
            "aaaaaaaaaaaaaaaa"
            "00000000" +
                toHex(targetInfo));
}

TEST(NtlmResponses, DesKeyExpansionAndWeakKeys) {
  const unsigned char zeros[7] = {}, ones[7] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  unsigned char key[8];
  desKeySchedule56(zeros, key);
  EXPECT_EQ(toHex(key, 8), "0101010101010101");
  desKeySchedule56(ones, key);
  EXPECT_EQ(toHex(key, 8), "fefefefefefefefe");
  // The all-zero key is a DES weak key; the LM hash of an empty password
  // depends on it being accepted.
  unsigned char out[8];
  ASSERT_TRUE(desEncrypt56(zeros, reinterpret_cast<const unsigned char*>("KGS!@#$%"), out));
  EXPECT_EQ(toHex(out, 8), "aad3b435b51404ee");
}

TEST(NtlmResponses, HmacMd5KnownAnswer) {
  const std::string key(16, '\x0b');
  unsigned char out[16];
  ASSERT_TRUE(hmacMd5(key.data(), key.size(), "Hi There", 8, out, sizeof out));
  EXPECT_EQ(toHex(out, 16), "9294727a3638bb1c13f48ef8158bfc9d");
  EXPECT_FALSE(hmacMd5(key.data(), key.size(), "Hi There", 8, out, 15));
}

TEST(NtlmResponses, UpperCaseTouchesAsciiLettersOnly) {
  EXPECT_EQ(toHex(ntlmUpperCase("abc")), "414243");
  EXPECT_EQ(toHex(ntlmUpperCase("\xc3\xa9-z9")), "c3a92d5a39");
  EXPECT_TRUE(ntlmUpperCase("").empty());
}

TEST(NtlmResponses, WidenConvertsUtf8AndFallsBackToBytes) {
  const struct {
    const char* input;
    const char* utf16le;
  } cases[] = {
      {"ab", "61006200"},
      {"\xc3\xa9", "e900"},                      // é as UTF-8
      {"\xe2\x82\xac", "ac20"},                  // €
      {"\xf0\x9f\x98\x80", "3dd800de"},          // U+1F600, a surrogate pair
      {"\xe9", "e900"},                          // Latin-1 byte: widened as it is
      {"a\xc3", "6100c300"},                     // truncated sequence
      {"\xc0\xaf", "c000af00"},                  // overlong form
      {"\xed\xa0\x80", "ed00a0008000"},          // encoded surrogate
      {"\xf4\x90\x80\x80", "f400900080008000"},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(toHex(ntlmWiden(c.input)), c.utf16le) << c.input;
}

TEST(NtlmResponses, PasswordRules) {
  NtlmResponse a{}, b{};
  NtlmHash ha, hb;
  // Only the first 14 upper-cased bytes count for LM; NT takes all of it.
  ASSERT_TRUE(lmResponse("abcdefghijklmnOPQ", u8(kChallenge), a));
  ASSERT_TRUE(lmResponse("ABCDEFGHIJKLMN", u8(kChallenge), b));
  EXPECT_EQ(a, b);
  ASSERT_TRUE(ntHash("abcdefghijklmnOPQ", ha));
  ASSERT_TRUE(ntHash("abcdefghijklmn", hb));
  EXPECT_NE(ha.bytes, hb.bytes);
  // Case counts for NT only.
  ASSERT_TRUE(ntHash("password", ha));
  ASSERT_TRUE(ntHash("PASSWORD", hb));
  EXPECT_NE(ha.bytes, hb.bytes);
  // The empty password: MD4 of nothing.
  ASSERT_TRUE(ntHash("", ha));
  EXPECT_EQ(toHex(ha.bytes), "31d6cfe0d16ae931b73c59d7e0c089c0");
  // A UTF-8 password is hashed as UTF-16: é in UTF-8 and in Latin-1 agree.
  ASSERT_TRUE(ntHash("caf\xc3\xa9", ha));
  ASSERT_TRUE(ntHash("caf\xe9", hb));
  EXPECT_EQ(ha.bytes, hb.bytes);
}

TEST(NtlmResponses, Version2HashUpperCasesUserOnly) {
  NtlmHash lower, upper;
  ASSERT_TRUE(ntlmV2Hash("user", "Password", "Domain", lower));
  ASSERT_TRUE(ntlmV2Hash("USER", "Password", "Domain", upper));
  EXPECT_EQ(lower.bytes, upper.bytes);
  ASSERT_TRUE(ntlmV2Hash("User", "Password", "domain", lower));
  ASSERT_TRUE(ntlmV2Hash("User", "Password", "DOMAIN", upper));
  EXPECT_NE(lower.bytes, upper.bytes);
}

TEST(NtlmResponses, Version2ResponsesUseFreshNonces) {
  std::vector<unsigned char> first, second;
  ASSERT_TRUE(ntlmV2Response("User", "Password", "Domain", u8(kChallenge), "", first));
  ASSERT_TRUE(ntlmV2Response("User", "Password", "Domain", u8(kChallenge), "", second));
  ASSERT_EQ(first.size(), 44u);
  EXPECT_NE(first, second);
  // The blob carries the current time; rebuilding with its nonce and time
  // gives the same proof.
  std::uint64_t timestamp = 0;
  for (int i = 7; i >= 0; --i) timestamp = timestamp << 8 | first[16 + 8 + i];
  std::vector<unsigned char> again;
  ASSERT_TRUE(ntlmV2Response("User", "Password", "Domain", u8(kChallenge), "", &first[16 + 16], timestamp, again));
  EXPECT_EQ(first, again);
  EXPECT_GE(timestamp, ntlmTimestamp(1700000000));

  NtlmResponse lm{};
  ASSERT_TRUE(lmV2Response("User", "Password", "Domain", u8(kChallenge), lm));
  NtlmHash key;
  ASSERT_TRUE(ntlmV2Hash("User", "Password", "Domain", key));
  const std::string data = kChallenge + std::string(reinterpret_cast<char*>(&lm[16]), 8);
  unsigned char proof[16];
  ASSERT_TRUE(hmacMd5(key.data(), 16, data.data(), data.size(), proof, 16));
  EXPECT_EQ(toHex(proof, 16), toHex(lm.data(), 16));
}

TEST(NtlmResponses, TimestampAndNonce) {
  EXPECT_EQ(ntlmTimestamp(0), 116444736000000000ull);
  EXPECT_EQ(ntlmTimestamp(1), 116444736010000000ull);
  EXPECT_EQ(ntlmTimestamp() % 10000000, 0u);

  unsigned char nonce[8], other[8];
  ASSERT_TRUE(ntlmClientNonce(nonce, 8));
  ASSERT_TRUE(ntlmClientNonce(other, 8));
  EXPECT_NE(std::memcmp(nonce, other, 8), 0);
  unsigned char odd[5] = {1, 2, 3, 4, 5};
  EXPECT_TRUE(ntlmClientNonce(odd, 5));
  EXPECT_EQ(toHex(odd, 5), "0000000000");
}

TEST(NtlmResponses, LegacyAlgorithmsStayPrivate) {
  NtlmHash hash;
  ASSERT_TRUE(ntHash("Password", hash));
  // The rest of the process still sees OpenSSL's default configuration.
  EVP_MD* md4 = EVP_MD_fetch(nullptr, "MD4", nullptr);
  EXPECT_EQ(md4, nullptr);
  EVP_MD_free(md4);
}

}  // namespace
}  // namespace Tarnwick
