#include "Core/ntlm/NtlmCrypto.h"

#include <openssl/provider.h>

namespace Tarnwick {

namespace {

// Built once and kept for the life of the process: the fetched algorithms
// are shared read-only by every thread.
NtlmCrypto* loadCrypto() {
  OSSL_LIB_CTX* library = OSSL_LIB_CTX_new();
  if (library == nullptr) return nullptr;
  if (OSSL_PROVIDER_load(library, "legacy") == nullptr || OSSL_PROVIDER_load(library, "default") == nullptr) {
    OSSL_LIB_CTX_free(library);
    return nullptr;
  }
  auto* crypto = new NtlmCrypto{library, EVP_MD_fetch(library, "MD4", nullptr), EVP_MD_fetch(library, "MD5", nullptr),
                                EVP_CIPHER_fetch(library, "DES-ECB", nullptr), EVP_MAC_fetch(library, "HMAC", nullptr)};
  if (crypto->md4 == nullptr || crypto->md5 == nullptr || crypto->desEcb == nullptr || crypto->hmac == nullptr) {
    EVP_MD_free(crypto->md4);
    EVP_MD_free(crypto->md5);
    EVP_CIPHER_free(crypto->desEcb);
    EVP_MAC_free(crypto->hmac);
    OSSL_LIB_CTX_free(library);
    delete crypto;
    return nullptr;
  }
  return crypto;
}

}  // namespace

const NtlmCrypto* ntlmCrypto() {
  static const NtlmCrypto* const crypto = loadCrypto();
  return crypto;
}

}  // namespace Tarnwick
