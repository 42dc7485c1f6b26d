#pragma once

// Client side of the NTLM handshake with a parent proxy: the negotiate
// (type 1) message, parsing of the proxy's challenge (type 2) and the
// authenticate (type 3) message. Every message travels as base64 text.
// Failures give an empty result; nothing here throws.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Tarnwick {

// Which responses the authenticate message carries and which flags both
// messages announce: 1 = LM + NTLMv1, 2 = NTLM2 session, 3 = LMv2 + NTLMv2.
using NtlmResponseVariant = int;

// Base64 of the negotiate message; empty for an unknown variant.
std::string buildNtlmNegotiate(const std::string& domain, const std::string& workstation, NtlmResponseVariant variant);

// Base64 of the authenticate message answering challengeText (the base64
// type-2 message without the scheme word); empty on any failure.
std::string buildNtlmAuthenticate(const std::string& user, const std::string& password, const std::string& domain,
                                  const std::string& workstation, const std::string& challengeText,
                                  NtlmResponseVariant variant);

// A decoded type-2 message. Owns the decoded bytes; the header fields are
// read from its first 48 bytes, little-endian.
class NtlmChallenge {
 public:
  static constexpr std::size_t kHeaderSize = 48;
  static constexpr std::uint32_t kNegotiateUnicode = 0x1;

  // REQUIRES: bytes.size() >= kHeaderSize.
  explicit NtlmChallenge(std::string bytes);

  std::uint32_t messageType() const { return readU32(8); }
  std::uint32_t flags() const { return readU32(20); }
  bool unicode() const { return (flags() & kNegotiateUnicode) != 0; }
  std::string_view serverChallenge() const { return std::string_view(_bytes).substr(24, 8); }
  std::uint16_t targetInfoLength() const { return readU16(40); }
  std::uint32_t targetInfoOffset() const { return readU32(44); }
  // The target information inside the decoded bytes, or nothing when the
  // security buffer does not lie wholly inside them.
  std::optional<std::string_view> targetInfo() const;
  const std::string& bytes() const { return _bytes; }

 private:
  std::uint16_t readU16(std::size_t offset) const;
  std::uint32_t readU32(std::size_t offset) const;

  std::string _bytes;
};

// Nothing when the text is not strict base64 or decodes to fewer than
// 48 bytes.
std::optional<NtlmChallenge> parseNtlmChallenge(std::string_view challengeText);

// Standard base64 (RFC 4648, "=" padding) on one line.
std::string ntlmBase64Encode(const void* bytes, std::size_t length);
// Strict decoding: length a multiple of 4, only the alphabet, padding only
// at the end. Nothing on any other input.
std::optional<std::string> ntlmBase64Decode(std::string_view text);

}  // namespace Tarnwick
