#pragma once

#include <gssapi/gssapi.h>

#include <compare>
#include <cstddef>
#include <iosfwd>
#include <string>

namespace Tarnwick {

// A GSS-API buffer that owns its bytes. It has the layout of
// gss_buffer_desc, so it is passed wherever the GSS-API takes or fills a
// buffer. Storage comes from malloc and is always released with
// gss_release_buffer. An empty buffer has length 0 and no value.
class GSSBuffer : public gss_buffer_desc {
 public:
  GSSBuffer();
  GSSBuffer(const GSSBuffer& other);
  GSSBuffer(GSSBuffer&& other) noexcept;
  explicit GSSBuffer(const gss_buffer_desc& other);
  // size bytes, zeroed, for the caller to write.
  explicit GSSBuffer(std::size_t size);
  explicit GSSBuffer(const char* text);  // without the terminating zero
  GSSBuffer(const void* bytes, std::size_t size);
  explicit GSSBuffer(const std::string& bytes);
  // size bytes from the stream; bytes it does not deliver are zero.
  GSSBuffer(std::istream& in, std::size_t size);
  ~GSSBuffer();

  // Every assignment fills new storage, exchanges it with the old one and
  // then releases the old one.
  GSSBuffer& operator=(const GSSBuffer& other);
  GSSBuffer& operator=(GSSBuffer&& other) noexcept;
  GSSBuffer& operator=(const gss_buffer_desc& other);
  GSSBuffer& operator=(const char* text);
  GSSBuffer& operator=(const std::string& bytes);
  GSSBuffer& assign(const void* bytes, std::size_t size);
  GSSBuffer& assign(std::istream& in, std::size_t size);

  void swap(GSSBuffer& other) noexcept;
  void swap(gss_buffer_desc& other) noexcept;
  // New storage of newSize bytes holding the first min(length, newSize).
  void resize(std::size_t newSize);
  GSSBuffer& operator+=(const gss_buffer_desc& other);

  bool empty() const { return length == 0; }
  std::size_t size() const { return length; }
  const unsigned char* data() const { return static_cast<const unsigned char*>(value); }
  unsigned char* data() { return static_cast<unsigned char*>(value); }
  std::string str() const;
};

// Equal means same length and same bytes; the order compares lengths
// first and only equal lengths by their bytes as unsigned values.
std::strong_ordering compare(const gss_buffer_desc& a, const gss_buffer_desc& b);

inline bool operator==(const GSSBuffer& a, const GSSBuffer& b) { return compare(a, b) == 0; }
inline bool operator==(const GSSBuffer& a, const gss_buffer_desc& b) { return compare(a, b) == 0; }
inline std::strong_ordering operator<=>(const GSSBuffer& a, const GSSBuffer& b) { return compare(a, b); }
inline std::strong_ordering operator<=>(const GSSBuffer& a, const gss_buffer_desc& b) { return compare(a, b); }

std::ostream& operator<<(std::ostream& out, const GSSBuffer& buffer);
// Reads one whitespace-delimited word, as into a std::string.
std::istream& operator>>(std::istream& in, GSSBuffer& buffer);

}  // namespace Tarnwick
