#include "Core/KeyedDigest.h"

#include <random>

#include <Poco/DigestEngine.h>
#include <Poco/HMACEngine.h>
#include <Poco/SHA2Engine.h>

namespace Tarnwick {

namespace {

class Sha256 : public Poco::SHA2Engine {
 public:
  enum { BLOCK_SIZE = 64, DIGEST_SIZE = 32 };
  Sha256() : Poco::SHA2Engine(SHA_256) {}
};

const std::string& processKey() {
  static const std::string key = [] {
    std::random_device source;
    std::string bytes(32, '\0');
    for (char& byte : bytes) byte = static_cast<char>(source());
    return bytes;
  }();
  return key;
}

}  // namespace

std::string keyedDigest(std::initializer_list<std::string_view> parts) {
  Poco::HMACEngine<Sha256> hmac(processKey());
  for (const std::string_view part : parts) {
    const std::string length = std::to_string(part.size()) + ":";
    hmac.update(length);
    hmac.update(part.data(), part.size());
  }
  return Poco::DigestEngine::digestToHex(hmac.digest());
}

}  // namespace Tarnwick
