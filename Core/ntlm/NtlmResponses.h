#pragma once

// Challenge responses of the NTLM authenticate message and the primitives
// they share with the messages. Output goes to buffers of the caller; every
// function that can fail returns false and then leaves no usable result.
// Hashes and other password-equivalent bytes live in types that wipe their
// storage when released.

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string_view>
#include <vector>

namespace Tarnwick {

// Overwrites size bytes in a way the compiler does not optimise away.
void ntlmWipe(void* bytes, std::size_t size);

// Allocator whose storage is wiped before it is freed.
template <typename T>
struct NtlmWipingAllocator {
  using value_type = T;
  NtlmWipingAllocator() = default;
  template <typename U>
  NtlmWipingAllocator(const NtlmWipingAllocator<U>&) {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) {
    ntlmWipe(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <typename U>
  bool operator==(const NtlmWipingAllocator<U>&) const {
    return true;
  }
};

// Bytes derived from a password, wiped when released.
using NtlmSecretBytes = std::vector<unsigned char, NtlmWipingAllocator<unsigned char>>;

inline std::string_view ntlmView(const NtlmSecretBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A fixed-size secret (a hash or a key), wiped when destroyed.
template <std::size_t N>
struct NtlmSecretBlock {
  std::array<unsigned char, N> bytes{};
  NtlmSecretBlock() = default;
  NtlmSecretBlock(const NtlmSecretBlock&) = delete;
  NtlmSecretBlock& operator=(const NtlmSecretBlock&) = delete;
  ~NtlmSecretBlock() { ntlmWipe(bytes.data(), N); }
  unsigned char* data() { return bytes.data(); }
  const unsigned char* data() const { return bytes.data(); }
  static constexpr std::size_t size() { return N; }
};

using NtlmHash = NtlmSecretBlock<16>;
using NtlmResponse = std::array<unsigned char, 24>;

constexpr std::size_t kNtlmChallengeSize = 8;  // server challenge and client nonce
constexpr std::size_t kNtlmV2BlobHeaderSize = 28;

// ASCII a-z to A-Z; every other byte, 0x80-0xFF included, stays.
NtlmSecretBytes ntlmUpperCase(std::string_view text);
// UTF-16LE of UTF-8 text; text that is not valid UTF-8 is widened byte by
// byte (each byte b becomes b, 0).
NtlmSecretBytes ntlmWiden(std::string_view text);

// The 8 odd-parity DES key bytes spread from a 7-byte key.
// REQUIRES: key7 holds 7 bytes, key8 room for 8.
void desKeySchedule56(const unsigned char* key7, unsigned char* key8);
// DES-ECB of one 8-byte block under a 7-byte key; weak keys are accepted.
bool desEncrypt56(const unsigned char* key7, const unsigned char* block, unsigned char* out);
// HMAC-MD5; REQUIRES: outLength >= 16 (false otherwise).
bool hmacMd5(const void* key, std::size_t keyLength, const void* data, std::size_t dataLength, unsigned char* out,
             std::size_t outLength);

bool ntHash(std::string_view password, NtlmHash& out);
// The user upper-cased, the domain as passed.
bool ntlmV2Hash(std::string_view user, std::string_view password, std::string_view domain, NtlmHash& out);

// Server challenges and client nonces are 8 bytes each.
bool lmResponse(std::string_view password, const unsigned char* serverChallenge, NtlmResponse& out);
bool ntlmV1Response(std::string_view password, const unsigned char* serverChallenge, NtlmResponse& out);
bool ntlm2SessionResponse(std::string_view password, const unsigned char* serverChallenge,
                          const unsigned char* clientNonce, NtlmResponse& lmSlot, NtlmResponse& ntSlot);
// First 8 bytes of the MD5 of a 16-byte block.
bool ntlm2SessionHash(const unsigned char* block, unsigned char* out);

// Draw a fresh client nonce; false when the random source fails.
bool lmV2Response(std::string_view user, std::string_view password, std::string_view domain,
                  const unsigned char* serverChallenge, NtlmResponse& out);
bool ntlmV2Response(std::string_view user, std::string_view password, std::string_view domain,
                    const unsigned char* serverChallenge, std::string_view targetInfo, std::vector<unsigned char>& out);

// The same with a given client nonce (and timestamp), for known answers.
bool lmV2Response(std::string_view user, std::string_view password, std::string_view domain,
                  const unsigned char* serverChallenge, const unsigned char* clientNonce, NtlmResponse& out);
bool ntlmV2Response(std::string_view user, std::string_view password, std::string_view domain,
                    const unsigned char* serverChallenge, std::string_view targetInfo, const unsigned char* clientNonce,
                    std::uint64_t timestamp, std::vector<unsigned char>& out);

// The NTLMv2 blob: 28 bytes of header, then the target information.
std::vector<unsigned char> ntlmV2Blob(std::string_view targetInfo, const unsigned char* clientNonce,
                                      std::uint64_t timestamp);

// 100-ns intervals since 1601-01-01 UTC, in whole seconds.
std::uint64_t ntlmTimestamp();
std::uint64_t ntlmTimestamp(std::time_t unixSeconds);

// Zero-fills the buffer, then fills it from the random source when size
// is 8; false when the random source fails.
bool ntlmClientNonce(unsigned char* out, std::size_t size);

}  // namespace Tarnwick
