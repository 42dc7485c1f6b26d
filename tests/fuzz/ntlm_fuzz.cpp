// Feeds arbitrary bytes to the NTLM challenge parser and the type-3 builder.
// Byte 0 picks the variant (0 and 4 are refused ones); the rest is used both
// as base64 text and, encoded, as a type-2 message whose first bytes double
// as user and domain. Every message built must be well-formed.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "Core/ntlm/NtlmMessages.h"

namespace {

std::uint32_t readU32(const std::string& m, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(m[at + i]);
  return v;
}

// Every security buffer of a type-3 message lies inside it.
void checkAuthenticate(const std::string& text) {
  const auto message = Tarnwick::ntlmBase64Decode(text);
  if (!message || message->size() < 96) std::abort();
  for (std::size_t at = 12; at <= 44; at += 8) {
    const std::uint64_t length = readU32(*message, at) & 0xffff;
    if (readU32(*message, at + 4) + length > message->size()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int variant = data[0] % 5;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);

  (void)Tarnwick::parseNtlmChallenge(rest);

  const std::string name = rest.substr(0, rest.empty() ? 0 : rest[0] & 0x1f);
  const std::string challenge = Tarnwick::ntlmBase64Encode(rest.data(), rest.size());
  const std::string message = Tarnwick::buildNtlmAuthenticate(name, "password", name, "WS", challenge, variant);
  if (!message.empty()) checkAuthenticate(message);
  (void)Tarnwick::buildNtlmNegotiate(name, name, variant);
  return 0;
}
