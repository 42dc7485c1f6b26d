#include "Core/ntlm/NtlmResponses.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "Core/ntlm/NtlmCrypto.h"

namespace Tarnwick {

namespace {

const unsigned char kLmMagic[8] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF)
// to UTF-16LE; nothing when the text is not valid UTF-8.
std::optional<NtlmSecretBytes> utf8ToUtf16le(std::string_view text) {
  NtlmSecretBytes out;
  out.reserve(text.size() * 2);
  auto put = [&out](std::uint32_t unit) {
    out.push_back(static_cast<unsigned char>(unit & 0xff));
    out.push_back(static_cast<unsigned char>(unit >> 8));
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t extra;
    std::uint32_t cp, min;
    if (lead < 0x80) {
      extra = 0, cp = lead, min = 0;
    } else if ((lead & 0xe0) == 0xc0) {
      extra = 1, cp = lead & 0x1f, min = 0x80;
    } else if ((lead & 0xf0) == 0xe0) {
      extra = 2, cp = lead & 0x0f, min = 0x800;
    } else if ((lead & 0xf8) == 0xf0) {
      extra = 3, cp = lead & 0x07, min = 0x10000;
    } else {
      return std::nullopt;
    }
    // The lead byte and all its followers must still be there, or the loop below would read past
    // the end.
    if (text.size() - i <= extra) return std::nullopt;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (next & 0x3f);
    }
    // min catches overlong forms: C0 80 decodes to 0, which is below 0x80.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
    // Above U+FFFF a surrogate pair is needed: U+1F600 leaves 0xF600, giving D83D and DE00, stored
    // as 3D D8 00 DE.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(0xd800 | (cp >> 10));
      put(0xdc00 | (cp & 0x3ff));
    } else {
      put(cp);
    }
    i += extra + 1;
  }
  return out;
}

bool digest(const EVP_MD* md, const void* data, std::size_t length, unsigned char* out) {
  return EVP_Digest(data, length, out, nullptr, md, nullptr) == 1;
}

// MS-NLMP's DESL: the 16-byte hash padded with zeros to 21 bytes, three DES
// keys of 7 bytes each over the same 8-byte block.
bool desl(const NtlmHash& hash, const unsigned char* block, NtlmResponse& out) {
  NtlmSecretBlock<21> keys;
  std::memcpy(keys.data(), hash.data(), hash.size());
  return desEncrypt56(keys.data(), block, out.data()) && desEncrypt56(keys.data() + 7, block, out.data() + 8) &&
         desEncrypt56(keys.data() + 14, block, out.data() + 16);
}

bool lmHash(std::string_view password, NtlmHash& out) {
  NtlmSecretBlock<14> block;
  const NtlmSecretBytes upper = ntlmUpperCase(password);
  std::copy_n(upper.begin(), std::min<std::size_t>(upper.size(), 14), block.data());
  return desEncrypt56(block.data(), kLmMagic, out.data()) && desEncrypt56(block.data() + 7, kLmMagic, out.data() + 8);
}

void putU64(unsigned char* out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

}  // namespace

// OPENSSL_cleanse is used because a plain memset on memory about to be freed may be optimised
// away.
void ntlmWipe(void* bytes, std::size_t size) {
  if (bytes != nullptr && size > 0) OPENSSL_cleanse(bytes, size);
}

// Changes ASCII letters only; bytes from 0x80 up stay, so UTF-8 text remains valid for a later
// ntlmWiden.
NtlmSecretBytes ntlmUpperCase(std::string_view text) {
  NtlmSecretBytes out(text.begin(), text.end());
  for (auto& b : out) {
    if (b >= 'a' && b <= 'z') b = static_cast<unsigned char>(b - 'a' + 'A');
  }
  return out;
}

// The fallback covers the whole text: if one sequence is invalid UTF-8, each input byte becomes
// its own unit, so a lone E9 gives E9 00.
NtlmSecretBytes ntlmWiden(std::string_view text) {
  if (auto utf16 = utf8ToUtf16le(text)) return std::move(*utf16);
  NtlmSecretBytes out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    out.push_back(static_cast<unsigned char>(c));
    out.push_back(0);
  }
  return out;
}

// Spreads 56 key bits over 8 bytes, 7 in the upper bits of each; bits shifted out of one byte open
// the next. For 01 followed by six zero bytes, the single set bit moves to the top of k[1], and
// with parity the key is 01 80 01 01 01 01 01 01.
void desKeySchedule56(const unsigned char* b, unsigned char* k) {
  k[0] = b[0];
  k[1] = static_cast<unsigned char>((b[0] << 7) | (b[1] >> 1));
  k[2] = static_cast<unsigned char>((b[1] << 6) | (b[2] >> 2));
  k[3] = static_cast<unsigned char>((b[2] << 5) | (b[3] >> 3));
  k[4] = static_cast<unsigned char>((b[3] << 4) | (b[4] >> 4));
  k[5] = static_cast<unsigned char>((b[4] << 3) | (b[5] >> 5));
  k[6] = static_cast<unsigned char>((b[5] << 2) | (b[6] >> 6));
  k[7] = static_cast<unsigned char>(b[6] << 1);
  for (int i = 0; i < 8; ++i) {
    // The lowest bit becomes the odd-parity bit of the upper seven.
    const int ones = __builtin_popcount(k[i] & 0xfe);
    k[i] = static_cast<unsigned char>((k[i] & 0xfe) | (ones % 2 == 0 ? 1 : 0));
  }
}

bool desEncrypt56(const unsigned char* key7, const unsigned char* block, unsigned char* out) {
  const NtlmCrypto* crypto = ntlmCrypto();
  if (crypto == nullptr) return false;
  NtlmSecretBlock<8> key;
  desKeySchedule56(key7, key.data());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return false;
  int written = 0;
  const bool ok = EVP_EncryptInit_ex2(ctx, crypto->desEcb, key.data(), nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_EncryptUpdate(ctx, out, &written, block, 8) == 1 &&
                  written == 8;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

bool hmacMd5(const void* key, std::size_t keyLength, const void* data, std::size_t dataLength, unsigned char* out,
             std::size_t outLength) {
  const NtlmCrypto* crypto = ntlmCrypto();
  if (crypto == nullptr || outLength < 16) return false;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(crypto->hmac);
  if (ctx == nullptr) return false;
  char md5[] = "MD5";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, md5, 0),
                               OSSL_PARAM_construct_end()};
  std::size_t written = 0;
  const bool ok = EVP_MAC_init(ctx, static_cast<const unsigned char*>(key), keyLength, params) == 1 &&
                  EVP_MAC_update(ctx, static_cast<const unsigned char*>(data), dataLength) == 1 &&
                  EVP_MAC_final(ctx, out, &written, outLength) == 1 && written == 16;
  EVP_MAC_CTX_free(ctx);
  return ok;
}

// MD4 over the password in UTF-16LE; its case is kept, unlike in lmHash.
bool ntHash(std::string_view password, NtlmHash& out) {
  const NtlmCrypto* crypto = ntlmCrypto();
  if (crypto == nullptr) return false;
  const NtlmSecretBytes wide = ntlmWiden(password);
  return digest(crypto->md4, wide.data(), wide.size(), out.data());
}

bool ntlmV2Hash(std::string_view user, std::string_view password, std::string_view domain, NtlmHash& out) {
  NtlmHash nt;
  if (!ntHash(password, nt)) return false;
  NtlmSecretBytes data = ntlmWiden(ntlmView(ntlmUpperCase(user)));
  const NtlmSecretBytes wideDomain = ntlmWiden(domain);
  data.insert(data.end(), wideDomain.begin(), wideDomain.end());
  return hmacMd5(nt.data(), nt.size(), data.data(), data.size(), out.data(), out.size());
}

bool lmResponse(std::string_view password, const unsigned char* serverChallenge, NtlmResponse& out) {
  NtlmHash hash;
  return lmHash(password, hash) && desl(hash, serverChallenge, out);
}

bool ntlmV1Response(std::string_view password, const unsigned char* serverChallenge, NtlmResponse& out) {
  NtlmHash hash;
  return ntHash(password, hash) && desl(hash, serverChallenge, out);
}

// The digest has 16 bytes but the caller's out only 8, so it is made aside and its first half
// copied.
bool ntlm2SessionHash(const unsigned char* block, unsigned char* out) {
  const NtlmCrypto* crypto = ntlmCrypto();
  unsigned char md5[16];
  if (crypto == nullptr || !digest(crypto->md5, block, 16, md5)) return false;
  std::memcpy(out, md5, 8);
  return true;
}

bool ntlm2SessionResponse(std::string_view password, const unsigned char* serverChallenge,
                          const unsigned char* clientNonce, NtlmResponse& lmSlot, NtlmResponse& ntSlot) {
  lmSlot.fill(0);
  std::memcpy(lmSlot.data(), clientNonce, kNtlmChallengeSize);
  unsigned char block[16], sessionHash[8];
  std::memcpy(block, serverChallenge, 8);
  std::memcpy(block + 8, clientNonce, 8);
  NtlmHash hash;
  return ntlm2SessionHash(block, sessionHash) && ntHash(password, hash) && desl(hash, sessionHash, ntSlot);
}

bool lmV2Response(std::string_view user, std::string_view password, std::string_view domain,
                  const unsigned char* serverChallenge, const unsigned char* clientNonce, NtlmResponse& out) {
  NtlmHash key;
  if (!ntlmV2Hash(user, password, domain, key)) return false;
  unsigned char data[16];
  std::memcpy(data, serverChallenge, 8);
  std::memcpy(data + 8, clientNonce, 8);
  if (!hmacMd5(key.data(), key.size(), data, sizeof data, out.data(), out.size())) return false;
  std::memcpy(out.data() + 16, clientNonce, 8);
  return true;
}

bool lmV2Response(std::string_view user, std::string_view password, std::string_view domain,
                  const unsigned char* serverChallenge, NtlmResponse& out) {
  unsigned char nonce[kNtlmChallengeSize];
  return ntlmClientNonce(nonce, sizeof nonce) && lmV2Response(user, password, domain, serverChallenge, nonce, out);
}

// The timestamp fills bytes 8 to 15 and the nonce 16 to 23; header bytes not set here stay zero.
// The target information follows unchanged and may be empty.
std::vector<unsigned char> ntlmV2Blob(std::string_view targetInfo, const unsigned char* clientNonce,
                                      std::uint64_t timestamp) {
  std::vector<unsigned char> blob(kNtlmV2BlobHeaderSize + targetInfo.size(), 0);
  blob[0] = 1;  // response version
  blob[1] = 1;  // highest response version understood
  putU64(blob.data() + 8, timestamp);
  std::memcpy(blob.data() + 16, clientNonce, 8);
  std::copy(targetInfo.begin(), targetInfo.end(), blob.begin() + kNtlmV2BlobHeaderSize);
  return blob;
}

bool ntlmV2Response(std::string_view user, std::string_view password, std::string_view domain,
                    const unsigned char* serverChallenge, std::string_view targetInfo, const unsigned char* clientNonce,
                    std::uint64_t timestamp, std::vector<unsigned char>& out) {
  NtlmHash key;
  if (!ntlmV2Hash(user, password, domain, key)) return false;
  const std::vector<unsigned char> blob = ntlmV2Blob(targetInfo, clientNonce, timestamp);
  std::vector<unsigned char> data(serverChallenge, serverChallenge + 8);
  data.insert(data.end(), blob.begin(), blob.end());
  out.assign(16, 0);
  if (!hmacMd5(key.data(), key.size(), data.data(), data.size(), out.data(), out.size())) {
    out.clear();
    return false;
  }
  out.insert(out.end(), blob.begin(), blob.end());
  return true;
}

bool ntlmV2Response(std::string_view user, std::string_view password, std::string_view domain,
                    const unsigned char* serverChallenge, std::string_view targetInfo,
                    std::vector<unsigned char>& out) {
  unsigned char nonce[kNtlmChallengeSize];
  return ntlmClientNonce(nonce, sizeof nonce) &&
         ntlmV2Response(user, password, domain, serverChallenge, targetInfo, nonce, ntlmTimestamp(), out);
}

// Windows file time, counted in 100-nanosecond steps since 1601: Unix second 0 gives
// 116444736000000000 and second 1 gives 116444736010000000.
std::uint64_t ntlmTimestamp(std::time_t unixSeconds) {
  return static_cast<std::uint64_t>(unixSeconds) * 10000000ull + 116444736000000000ull;
}

std::uint64_t ntlmTimestamp() { return ntlmTimestamp(std::time(nullptr)); }

bool ntlmClientNonce(unsigned char* out, std::size_t size) {
  std::memset(out, 0, size);
  if (size != kNtlmChallengeSize) return true;
  const NtlmCrypto* crypto = ntlmCrypto();
  // Draws from the private context's generator; a failure here ends as an empty authenticate
  // message.
  return crypto != nullptr && RAND_bytes_ex(crypto->library, out, size, 0) == 1;
}

}  // namespace Tarnwick
