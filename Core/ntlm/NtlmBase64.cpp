#include <openssl/evp.h>

#include <climits>

#include "Core/ntlm/NtlmMessages.h"

namespace Tarnwick {

namespace {

bool isBase64Alphabet(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

std::string ntlmBase64Encode(const void* bytes, std::size_t length) {
  if (length > INT_MAX / 4 * 3 - 3) return {};
  std::string text(4 * ((length + 2) / 3) + 1, '\0');  // EVP_EncodeBlock adds a zero
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                      static_cast<const unsigned char*>(bytes), static_cast<int>(length));
  text.resize(static_cast<std::size_t>(written));
  return text;
}

std::optional<std::string> ntlmBase64Decode(std::string_view text) {
  if (text.size() % 4 != 0 || text.size() > INT_MAX) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // EVP_DecodeBlock skips leading blanks, so the alphabet is checked first; a third '=' also fails
  // here.
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    if (!isBase64Alphabet(static_cast<unsigned char>(text[i]))) return std::nullopt;
  }
  std::string bytes(text.size() / 4 * 3, '\0');
  if (text.empty()) return bytes;
  const int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                      reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
  if (decoded < 0 || static_cast<std::size_t>(decoded) != bytes.size()) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes: "QQ==" decodes to 3 bytes, of which 1 remains.
  bytes.resize(bytes.size() - padding);
  return bytes;
}

}  // namespace Tarnwick
