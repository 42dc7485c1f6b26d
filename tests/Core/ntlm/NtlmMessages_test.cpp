#include "Core/ntlm/NtlmMessages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Core/ntlm/NtlmResponses.h"
#include "tests/fixtures/Hex.h"

namespace Tarnwick {
namespace {

using Fixtures::fromHex;
using Fixtures::toHex;

std::uint32_t u32(const std::string& m, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(m[at + i]);
  return v;
}
std::uint16_t u16(const std::string& m, std::size_t at) { return static_cast<std::uint16_t>(u32(m, at) & 0xffff); }

void put16(std::string& m, std::size_t at, std::uint16_t v) {
  m[at] = static_cast<char>(v);
  m[at + 1] = static_cast<char>(v >> 8);
}
void put32(std::string& m, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) m[at + i] = static_cast<char>(v >> (8 * i));
}

const std::string kServerChallenge = fromHex("0123456789abcdef");

// A type-2 message with the target information right after the header,
// unless the caller moves or resizes its security buffer afterwards.
std::string challengeBytes(std::uint32_t flags, const std::string& targetInfo = "") {
  std::string m(48, '\0');
  std::memcpy(m.data(), "NTLMSSP", 8);
  put32(m, 8, 2);
  put32(m, 20, flags);
  m.replace(24, 8, kServerChallenge);
  put16(m, 40, static_cast<std::uint16_t>(targetInfo.size()));
  put16(m, 42, static_cast<std::uint16_t>(targetInfo.size()));
  put32(m, 44, 48);
  return m + targetInfo;
}

std::string encode(const std::string& bytes) { return ntlmBase64Encode(bytes.data(), bytes.size()); }
std::string decode(const std::string& text) { return ntlmBase64Decode(text).value_or(""); }

// The bytes a security buffer of the type-3 message designates.
std::string field(const std::string& m, std::size_t at) {
  EXPECT_EQ(u16(m, at), u16(m, at + 2)) << "maximum length differs at " << at;
  return m.substr(u32(m, at + 4), u16(m, at));
}

const unsigned char* u8(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

TEST(NtlmMessages, NegotiateLayout) {
  const std::string text = buildNtlmNegotiate("Dom", "Ws", 3);
  EXPECT_EQ(text.size(), 60u);
  // clang-format off
  EXPECT_EQ(toHex(decode(text)),
            "4e544c4d53535000" "01000000" "07820800" "0300030028000000" "020002002b000000"
            "0000000000000000" "444f4d5753");
  // clang-format on

  const std::string empty = decode(buildNtlmNegotiate("", "", 1));
  ASSERT_EQ(empty.size(), 40u);
  // clang-format off
  EXPECT_EQ(toHex(empty.substr(12, 20)), "07820000" "0000000028000000" "0000000028000000");
  // clang-format on
}

TEST(NtlmMessages, UnknownVariantsAndEmptyChallengeGiveNothing) {
  const std::string challenge = encode(challengeBytes(1));
  for (int variant : {0, 4, -1}) {
    EXPECT_EQ(buildNtlmNegotiate("Dom", "Ws", variant), "") << variant;
    EXPECT_EQ(buildNtlmAuthenticate("u", "p", "d", "w", challenge, variant), "") << variant;
  }
  for (int variant : {1, 2, 3}) EXPECT_EQ(buildNtlmAuthenticate("u", "p", "d", "w", "", variant), "");
}

TEST(NtlmMessages, StringsKeepCaseAndEncodingFollowsTheChallenge) {
  EXPECT_EQ(decode(buildNtlmNegotiate("dom", "", 3)).substr(40), "DOM");

  const std::string oem = decode(buildNtlmAuthenticate("\xe9va", "pw", "dom", "Ws", encode(challengeBytes(0)), 3));
  EXPECT_EQ(field(oem, 28), "dom");
  EXPECT_EQ(field(oem, 36), "\xe9va");
  EXPECT_EQ(field(oem, 44), "Ws");

  const std::string uni = decode(buildNtlmAuthenticate("\xe9va", "pw", "Dom", "Ws", encode(challengeBytes(1)), 3));
  EXPECT_EQ(toHex(field(uni, 28)), "44006f006d00");
  EXPECT_EQ(toHex(field(uni, 36)), "e90076006100");
  EXPECT_EQ(toHex(field(uni, 44)), "57007300");
}

TEST(NtlmMessages, Utf8CredentialsAreSentAsUtf16) {
  const std::string m = decode(
      buildNtlmAuthenticate("J\xc3\xbcrgen", "p\xc3\xa4ss", "Dom\xc3\xa4ne", "Ws", encode(challengeBytes(1)), 3));
  EXPECT_EQ(toHex(field(m, 36)), "4a00fc007200670065006e00");
  EXPECT_EQ(toHex(field(m, 28)), "44006f006d00e4006e006500");
  // The proof is made with the same UTF-16 forms.
  const std::string nt = field(m, 20);
  std::vector<unsigned char> expected;
  std::uint64_t timestamp = 0;
  for (int i = 7; i >= 0; --i) timestamp = timestamp << 8 | static_cast<unsigned char>(nt[24 + i]);
  ASSERT_TRUE(ntlmV2Response("J\xc3\xbcrgen", "p\xc3\xa4ss", "Dom\xc3\xa4ne", u8(kServerChallenge), "",
                             u8(nt.substr(32, 8)), timestamp, expected));
  EXPECT_EQ(toHex(nt), toHex(expected));
}

TEST(NtlmMessages, Version3Layout) {
  const std::string m = decode(buildNtlmAuthenticate("U", "pw", "D", "W", encode(challengeBytes(0xffffffff)), 3));
  ASSERT_EQ(m.size(), 146u);
  EXPECT_EQ(m.substr(0, 12), std::string("NTLMSSP\0\3\0\0\0", 12));
  EXPECT_EQ(toHex(m.substr(12, 8)), "1800180048000000");
  EXPECT_EQ(toHex(m.substr(20, 8)), "2c002c0066000000");  // 44 bytes at 102
  // clang-format off
  EXPECT_EQ(toHex(m.substr(28, 24)), "0200020060000000" "0200020062000000" "0200020064000000");
  EXPECT_EQ(toHex(m.substr(52, 20)), "0000000000000000" "07820800" "0000000000000000");
  // clang-format on

  // Both slots verify against the responses, each with its own nonce.
  const std::string lm = field(m, 12), nt = field(m, 20);
  NtlmResponse expectedLm{};
  ASSERT_TRUE(lmV2Response("U", "pw", "D", u8(kServerChallenge), u8(lm.substr(16)), expectedLm));
  EXPECT_EQ(toHex(lm), toHex(expectedLm));
  EXPECT_NE(lm.substr(16, 8), nt.substr(32, 8));
}

TEST(NtlmMessages, TargetInformationIsCopiedIntoTheBlob) {
  const std::string info = fromHex("02000c0044006f006d00610069006e0000000000");
  std::string bytes = challengeBytes(1, "padding-" + info);
  put16(bytes, 40, static_cast<std::uint16_t>(info.size()));
  put32(bytes, 44, 48 + 8);
  const std::string nt = field(decode(buildNtlmAuthenticate("User", "Password", "Domain", "", encode(bytes), 3)), 20);
  ASSERT_EQ(nt.size(), 44 + info.size());
  EXPECT_EQ(nt.substr(44), info);
}

TEST(NtlmMessages, Version1And2Slots) {
  const std::string challenge = encode(challengeBytes(1));
  const std::string v1 = decode(buildNtlmAuthenticate("User", "Password", "Domain", "", challenge, 1));
  EXPECT_EQ(toHex(field(v1, 12)), "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");
  EXPECT_EQ(toHex(field(v1, 20)), "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
  EXPECT_EQ(u32(v1, 60), 0x8207u);

  const std::string v2 = decode(buildNtlmAuthenticate("User", "Password", "Domain", "", challenge, 2));
  const std::string lm = field(v2, 12);
  EXPECT_EQ(lm.substr(8), std::string(16, '\0'));
  NtlmResponse lmSlot{}, ntSlot{};
  ASSERT_TRUE(ntlm2SessionResponse("Password", u8(kServerChallenge), u8(lm), lmSlot, ntSlot));
  EXPECT_EQ(toHex(field(v2, 20)), toHex(ntSlot));
  EXPECT_EQ(u32(v2, 60), 0x88207u);
}

TEST(NtlmMessages, ParsesTheChallengeHeader) {
  std::string bytes = challengeBytes(0x00028233, "xyz");
  put32(bytes, 8, 7);  // other signatures and types are processed all the same
  bytes[0] = 'X';
  const auto challenge = parseNtlmChallenge(encode(bytes));
  ASSERT_TRUE(challenge.has_value());
  EXPECT_EQ(challenge->flags(), 0x00028233u);
  EXPECT_TRUE(challenge->unicode());
  EXPECT_EQ(challenge->messageType(), 7u);
  EXPECT_EQ(challenge->serverChallenge(), kServerChallenge);
  EXPECT_EQ(challenge->targetInfo().value_or("?"), "xyz");
  EXPECT_NE(buildNtlmAuthenticate("u", "p", "d", "w", encode(bytes), 3), "");
}

TEST(NtlmMessages, MalformedChallengesGiveNothing) {
  const std::string good = challengeBytes(1, "abcd");
  std::string pastEnd = good, overflowing = good;
  put16(pastEnd, 40, 5);
  put32(overflowing, 44, 0xfffffffe);
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"47 bytes", encode(good.substr(0, 47))},
      {"target info past the end", encode(pastEnd)},
      {"offset plus length overflows", encode(overflowing)},
      {"characters outside the alphabet", encode(good).replace(10, 1, "*")},
      {"missing padding", encode(good.substr(0, 50)).substr(0, 67)},
      {"padding inside", encode(good).replace(8, 1, "=")},
      {"line break", encode(good).insert(40, "\n")},
      {"trailing space", encode(good) + " "},
      {"scheme word left in", "NTLM " + encode(good)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(buildNtlmAuthenticate("u", "p", "d", "w", c.text, 3), "") << c.what;
  }
  EXPECT_FALSE(parseNtlmChallenge(encode(good.substr(0, 47))));
  // Only variant 3 reads the target information.
  EXPECT_NE(buildNtlmAuthenticate("u", "p", "d", "w", encode(pastEnd), 1), "");
}

TEST(NtlmMessages, LengthsBeyondSixteenBitsAreRefused) {
  const std::string uni = encode(challengeBytes(1)), oem = encode(challengeBytes(0));
  const std::string big(40000, 'a');
  EXPECT_EQ(buildNtlmAuthenticate(big, "p", "d", "w", uni, 3), "");  // 80000 bytes widened
  EXPECT_NE(buildNtlmAuthenticate(big, "p", "d", "w", oem, 3), "");
  EXPECT_EQ(buildNtlmAuthenticate("u", "p", std::string(65536, 'd'), "w", oem, 3), "");
  EXPECT_EQ(buildNtlmNegotiate(std::string(65536, 'd'), "", 3), "");
  EXPECT_NE(buildNtlmNegotiate(std::string(65535, 'd'), "", 3), "");

  // The NT slot is 44 + T bytes: T = 65491 still fits, 65492 does not.
  EXPECT_NE(buildNtlmAuthenticate("u", "p", "d", "w", encode(challengeBytes(1, std::string(65491, 'i'))), 3), "");
  EXPECT_EQ(buildNtlmAuthenticate("u", "p", "d", "w", encode(challengeBytes(1, std::string(65492, 'i'))), 3), "");
}

TEST(NtlmMessages, BuildsOnSeveralThreadsAtOnce) {
  // The threads make the first calls of the process, so they also race to
  // set up the crypto library context.
  const std::string challenge = encode(challengeBytes(1));
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const std::string v1 = buildNtlmAuthenticate("User", "Password", "Domain", "Ws", challenge, 1);
        if (buildNtlmAuthenticate("User", "Password", "Domain", "Ws", challenge, 3).empty() ||
            (!results[t].empty() && results[t] != v1)) {
          results[t] = "mismatch";
          return;
        }
        results[t] = v1;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const std::string v1 = buildNtlmAuthenticate("User", "Password", "Domain", "Ws", challenge, 1);
  ASSERT_FALSE(v1.empty());
  EXPECT_EQ(results, std::vector<std::string>(8, v1));
}

TEST(NtlmMessages, Base64) {
  EXPECT_EQ(encode(""), "");
  EXPECT_EQ(encode("f"), "Zg==");
  EXPECT_EQ(encode("fo"), "Zm8=");
  EXPECT_EQ(encode("foo"), "Zm9v");
  EXPECT_EQ(encode(std::string(100, '\xff')).find('\n'), std::string::npos);
  EXPECT_EQ(ntlmBase64Decode("Zg==").value_or("?"), "f");
  EXPECT_EQ(ntlmBase64Decode("Zm8=").value_or("?"), "fo");
  EXPECT_EQ(ntlmBase64Decode("").value_or("?"), "");
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zg==Zg==", "Zm9v\n", " Zm9v", "Zm-v"}) {
    EXPECT_FALSE(ntlmBase64Decode(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace Tarnwick
