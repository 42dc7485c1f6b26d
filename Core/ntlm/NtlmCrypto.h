#pragma once

// The crypto algorithms of the NTLM code, fetched once from a library
// context of our own. MD4 and DES live in OpenSSL's legacy provider; loading
// it into our own context leaves the rest of the process untouched.

#include <openssl/evp.h>

namespace Tarnwick {

struct NtlmCrypto {
  OSSL_LIB_CTX* library;
  EVP_MD* md4;
  EVP_MD* md5;
  EVP_CIPHER* desEcb;
  EVP_MAC* hmac;
};

// Nothing when a provider or an algorithm is unavailable. Thread-safe.
const NtlmCrypto* ntlmCrypto();

}  // namespace Tarnwick
