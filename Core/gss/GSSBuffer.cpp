#include "Core/gss/GSSBuffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <new>
#include <ostream>

namespace Tarnwick {

namespace {

// Storage that gss_release_buffer may free: from malloc, zeroed.
void* allocate(std::size_t size) {
  // Keeps the rule that an empty buffer has no value pointer.
  if (size == 0) return nullptr;
  void* p = std::calloc(size, 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void release(gss_buffer_desc& buffer) {
  OM_uint32 minor = 0;
  gss_release_buffer(&minor, &buffer);
  buffer.length = 0;
  buffer.value = nullptr;
}

}  // namespace

GSSBuffer::GSSBuffer() : gss_buffer_desc{0, nullptr} {}

GSSBuffer::GSSBuffer(const GSSBuffer& other) : GSSBuffer(other.value, other.length) {}

// Starts empty and swaps, so the source is left as a valid empty buffer.
GSSBuffer::GSSBuffer(GSSBuffer&& other) noexcept : GSSBuffer() { swap(other); }

GSSBuffer::GSSBuffer(const gss_buffer_desc& other) : GSSBuffer(other.value, other.length) {}

GSSBuffer::GSSBuffer(std::size_t size) : gss_buffer_desc{size, allocate(size)} {}

GSSBuffer::GSSBuffer(const char* text) : GSSBuffer(text, text == nullptr ? 0 : std::strlen(text)) {}

// A null pointer gives an empty buffer whatever size says, which is why the copy below tests
// length and not size.
GSSBuffer::GSSBuffer(const void* bytes, std::size_t size) : GSSBuffer(bytes == nullptr ? 0 : size) {
  if (length > 0) std::memcpy(value, bytes, length);
}

GSSBuffer::GSSBuffer(const std::string& bytes) : GSSBuffer(bytes.data(), bytes.size()) {}

GSSBuffer::GSSBuffer(std::istream& in, std::size_t size) : GSSBuffer(size) {
  if (size > 0) in.read(static_cast<char*>(value), static_cast<std::streamsize>(size));
}

GSSBuffer::~GSSBuffer() { release(*this); }

GSSBuffer& GSSBuffer::operator=(const GSSBuffer& other) { return assign(other.value, other.length); }

GSSBuffer& GSSBuffer::operator=(GSSBuffer&& other) noexcept {
  // Going through a temporary makes self-move harmless: old takes the bytes, this becomes empty,
  // and the swap brings them back.
  GSSBuffer old(std::move(other));
  swap(old);
  return *this;
}

GSSBuffer& GSSBuffer::operator=(const gss_buffer_desc& other) { return assign(other.value, other.length); }

GSSBuffer& GSSBuffer::operator=(const char* text) {
  GSSBuffer fresh(text);
  swap(fresh);
  return *this;
}

GSSBuffer& GSSBuffer::operator=(const std::string& bytes) { return assign(bytes.data(), bytes.size()); }

GSSBuffer& GSSBuffer::assign(const void* bytes, std::size_t size) {
  // The bytes are copied before the old storage goes, so they may point into this very buffer.
  GSSBuffer fresh(bytes, size);
  swap(fresh);
  return *this;
}

GSSBuffer& GSSBuffer::assign(std::istream& in, std::size_t size) {
  GSSBuffer fresh(in, size);
  swap(fresh);
  return *this;
}

void GSSBuffer::swap(GSSBuffer& other) noexcept { swap(static_cast<gss_buffer_desc&>(other)); }

// The other side may be a plain struct, which has no destructor; its owner must then release the
// bytes it receives.
void GSSBuffer::swap(gss_buffer_desc& other) noexcept {
  std::swap(length, other.length);
  std::swap(value, other.value);
}

void GSSBuffer::resize(std::size_t newSize) {
  GSSBuffer fresh(newSize);
  const std::size_t kept = std::min(length, newSize);
  if (kept > 0) std::memcpy(fresh.value, value, kept);
  swap(fresh);
}

GSSBuffer& GSSBuffer::operator+=(const gss_buffer_desc& other) {
  // Both parts are copied before the swap, so appending a buffer to itself works: 3 bytes become
  // 6.
  GSSBuffer joined(length + other.length);
  if (length > 0) std::memcpy(joined.value, value, length);
  if (other.length > 0) std::memcpy(joined.data() + length, other.value, other.length);
  swap(joined);
  return *this;
}

std::string GSSBuffer::str() const {
  return length == 0 ? std::string() : std::string(static_cast<const char*>(value), length);
}

std::strong_ordering compare(const gss_buffer_desc& a, const gss_buffer_desc& b) {
  // Length decides before content, so "b" sorts before "aa", unlike std::string order.
  if (a.length != b.length) return a.length <=> b.length;
  // Empty buffers may hold null pointers, which must not reach memcmp.
  if (a.length == 0) return std::strong_ordering::equal;
  return std::memcmp(a.value, b.value, a.length) <=> 0;  // memcmp compares unsigned bytes
}

std::ostream& operator<<(std::ostream& out, const GSSBuffer& buffer) {
  if (buffer.length > 0) out.write(static_cast<const char*>(buffer.value), static_cast<std::streamsize>(buffer.length));
  return out;
}

std::istream& operator>>(std::istream& in, GSSBuffer& buffer) {
  std::string word;
  // When no word can be read, the buffer keeps its old contents.
  if (in >> word) buffer = word;
  return in;
}

}  // namespace Tarnwick
