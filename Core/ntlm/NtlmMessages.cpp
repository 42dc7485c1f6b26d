#include "Core/ntlm/NtlmMessages.h"

#include <cstring>
#include <limits>

#include "Core/ntlm/NtlmResponses.h"

namespace Tarnwick {

namespace {

constexpr unsigned char kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
constexpr std::size_t kNegotiateHeaderSize = 40;
constexpr std::size_t kAuthenticateHeaderSize = 96;
// The 24-byte LM slot sits inside the fixed header, from 72 up to 96, and the variable data starts
// right after it.
constexpr std::size_t kLmSlotOffset = 72;
constexpr std::size_t kMaxFieldLength = std::numeric_limits<std::uint16_t>::max();

std::uint32_t variantFlags(NtlmResponseVariant variant) {
  switch (variant) {
    case 1: return 0x8207;
    case 2:
    case 3: return 0x88207;
    default: return 0;
  }
}

// Little-endian whatever the host: 0x1234 is stored as 34 12.
void putU16(NtlmSecretBytes& message, std::size_t offset, std::uint16_t value) {
  message[offset] = static_cast<unsigned char>(value);
  message[offset + 1] = static_cast<unsigned char>(value >> 8);
}

void putU32(NtlmSecretBytes& message, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) message[offset + i] = static_cast<unsigned char>(value >> (8 * i));
}

// Security buffer: length, maximum length (the same) and offset.
// REQUIRES: length <= kMaxFieldLength and offset fits 32 bits.
void putSecurityBuffer(NtlmSecretBytes& message, std::size_t at, std::size_t length, std::size_t offset) {
  putU16(message, at, static_cast<std::uint16_t>(length));
  putU16(message, at + 2, static_cast<std::uint16_t>(length));
  putU32(message, at + 4, static_cast<std::uint32_t>(offset));
}

template <typename Bytes>
void putBytes(NtlmSecretBytes& message, std::size_t offset, const Bytes& bytes) {
  // An empty vector may have a null data(), which memcpy must not get even for zero bytes.
  if (!bytes.empty()) std::memcpy(message.data() + offset, bytes.data(), bytes.size());
}

NtlmSecretBytes messageHeader(std::size_t size, std::uint32_t type) {
  NtlmSecretBytes message(size, 0);
  std::memcpy(message.data(), kSignature, sizeof kSignature);
  putU32(message, 8, type);
  return message;
}

std::string encode(const NtlmSecretBytes& message) { return ntlmBase64Encode(message.data(), message.size()); }

// Follows the encoding announced by the challenge: "Al" becomes 41 00 6C 00 or stays 41 6C.
NtlmSecretBytes asWritten(std::string_view text, bool unicode) {
  return unicode ? ntlmWiden(text) : NtlmSecretBytes(text.begin(), text.end());
}

}  // namespace

NtlmChallenge::NtlmChallenge(std::string bytes) : _bytes(std::move(bytes)) {}

std::uint16_t NtlmChallenge::readU16(std::size_t offset) const {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(_bytes[offset]) |
                                    static_cast<unsigned char>(_bytes[offset + 1]) << 8);
}

std::uint32_t NtlmChallenge::readU32(std::size_t offset) const {
  std::uint32_t value = 0;
  // Goes from the highest byte down: 07 82 00 00 yields 0x8207.
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(_bytes[offset + i]);
  return value;
}

std::optional<std::string_view> NtlmChallenge::targetInfo() const {
  const std::uint64_t offset = targetInfoOffset();
  const std::uint64_t length = targetInfoLength();
  // The sum is taken in 64 bits and so cannot wrap; offset 48 with length 20 needs 68 decoded
  // bytes. Past this check, substr cannot throw.
  if (offset + length > _bytes.size()) return std::nullopt;
  return std::string_view(_bytes).substr(offset, length);
}

std::optional<NtlmChallenge> parseNtlmChallenge(std::string_view challengeText) {
  std::optional<std::string> bytes = ntlmBase64Decode(challengeText);
  // Meets the constructor's precondition: the furthest fixed field, the offset at 44, ends at byte
  // 48.
  if (!bytes || bytes->size() < NtlmChallenge::kHeaderSize) return std::nullopt;
  return NtlmChallenge(std::move(*bytes));
}

std::string buildNtlmNegotiate(const std::string& domain, const std::string& workstation, NtlmResponseVariant variant) {
  const std::uint32_t flags = variantFlags(variant);
  if (flags == 0) return {};
  const NtlmSecretBytes upperDomain = ntlmUpperCase(domain);
  const NtlmSecretBytes upperWorkstation = ntlmUpperCase(workstation);
  const std::size_t d = upperDomain.size(), w = upperWorkstation.size();
  if (d > kMaxFieldLength || w > kMaxFieldLength) return {};

  NtlmSecretBytes message = messageHeader(kNegotiateHeaderSize + d + w, 1);
  putU32(message, 12, flags);
  putSecurityBuffer(message, 16, d, kNegotiateHeaderSize);
  putSecurityBuffer(message, 24, w, kNegotiateHeaderSize + d);
  putBytes(message, kNegotiateHeaderSize, upperDomain);
  putBytes(message, kNegotiateHeaderSize + d, upperWorkstation);
  return encode(message);
}

std::string buildNtlmAuthenticate(const std::string& user, const std::string& password, const std::string& domain,
                                  const std::string& workstation, const std::string& challengeText,
                                  NtlmResponseVariant variant) {
  if (challengeText.empty()) return {};
  const std::uint32_t flags = variantFlags(variant);
  if (flags == 0) return {};
  const std::optional<NtlmChallenge> challenge = parseNtlmChallenge(challengeText);
  if (!challenge) return {};

  const bool unicode = challenge->unicode();
  const NtlmSecretBytes domainBytes = asWritten(domain, unicode);
  const NtlmSecretBytes userBytes = asWritten(user, unicode);
  const NtlmSecretBytes workstationBytes = asWritten(workstation, unicode);
  const std::size_t d = domainBytes.size(), u = userBytes.size(), w = workstationBytes.size();
  if (d > kMaxFieldLength || u > kMaxFieldLength || w > kMaxFieldLength) return {};

  const auto* serverChallenge = reinterpret_cast<const unsigned char*>(challenge->serverChallenge().data());
  NtlmResponse lmSlot{};
  std::vector<unsigned char> ntSlot;
  switch (variant) {
    case 1: {
      NtlmResponse nt{};
      if (!lmResponse(password, serverChallenge, lmSlot) || !ntlmV1Response(password, serverChallenge, nt)) return {};
      ntSlot.assign(nt.begin(), nt.end());
      break;
    }
    case 2: {
      unsigned char nonce[kNtlmChallengeSize];
      NtlmResponse nt{};
      if (!ntlmClientNonce(nonce, sizeof nonce) || !ntlm2SessionResponse(password, serverChallenge, nonce, lmSlot, nt))
        return {};
      ntSlot.assign(nt.begin(), nt.end());
      break;
    }
    default: {
      const std::optional<std::string_view> targetInfo = challenge->targetInfo();
      if (!targetInfo) return {};
      if (!lmV2Response(user, password, domain, serverChallenge, lmSlot) ||
          !ntlmV2Response(user, password, domain, serverChallenge, *targetInfo, ntSlot))
        return {};
      break;
    }
  }
  const std::size_t n = ntSlot.size();
  if (n > kMaxFieldLength) return {};

  const std::size_t domainAt = kAuthenticateHeaderSize, userAt = domainAt + d, workstationAt = userAt + u,
                    ntAt = workstationAt + w;
  NtlmSecretBytes message = messageHeader(ntAt + n, 3);
  putSecurityBuffer(message, 12, lmSlot.size(), kLmSlotOffset);
  putSecurityBuffer(message, 20, n, ntAt);
  putSecurityBuffer(message, 28, d, domainAt);
  putSecurityBuffer(message, 36, u, userAt);
  putSecurityBuffer(message, 44, w, workstationAt);
  putU32(message, 60, flags);  // the session-key buffer at 52 and the version stay zero
  putBytes(message, kLmSlotOffset, lmSlot);
  putBytes(message, domainAt, domainBytes);
  putBytes(message, userAt, userBytes);
  putBytes(message, workstationAt, workstationBytes);
  putBytes(message, ntAt, ntSlot);
  return encode(message);
}

}  // namespace Tarnwick
