#include "Core/HopByHop.h"

#include <Poco/Ascii.h>
#include <Poco/Net/HTTPMessage.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "Core/FieldNames.h"

namespace Tarnwick {

namespace {

constexpr std::array<std::string_view, 8> kHopByHopNames = {"Connection",         "Keep-Alive", "Proxy-Connection",
                                                            "Proxy-Authenticate", "TE",         "Trailer",
                                                            "Transfer-Encoding",  "Upgrade"};

// The lengths of the fixed names, one bit each: most names are told from
// all of them by their length alone.
constexpr uint64_t kHopByHopLengths = [] {
  uint64_t lengths = 0;
  for (const std::string_view name : kHopByHopNames) lengths |= uint64_t{1} << name.size();
  return lengths;
}();

using Names = std::pmr::vector<std::string_view>;

// One of the fixed hop-by-hop names, or one of the others.
bool isLeftOut(std::string_view name, std::initializer_list<std::string_view> alsoLeftOut, const Names& listed) {
  const auto named = [&](std::string_view other) { return equalsIgnoringCase(name, other); };
  const bool fixedLength = name.size() < 64 && ((kHopByHopLengths >> name.size()) & 1) != 0;
  return (fixedLength && std::any_of(kHopByHopNames.begin(), kHopByHopNames.end(), named)) ||
         std::any_of(alsoLeftOut.begin(), alsoLeftOut.end(), named) || std::any_of(listed.begin(), listed.end(), named);
}

// The names listed in the Connection fields, trimmed, the empty ones left
// out. Views into `fields`.
void addConnectionTokens(const Poco::Net::NameValueCollection& fields, Names& names) {
  for (const auto& [name, value] : fields) {
    if (!equalsIgnoringCase(name, Poco::Net::HTTPMessage::CONNECTION)) continue;
    std::string_view rest(value);
    for (;;) {
      const size_t comma = rest.find(',');
      std::string_view token = rest.substr(0, comma);
      while (!token.empty() && Poco::Ascii::isSpace(token.front())) token.remove_prefix(1);
      while (!token.empty() && Poco::Ascii::isSpace(token.back())) token.remove_suffix(1);
      if (!token.empty()) names.push_back(token);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
}

// Length of the scheme of "scheme://authority" at the start of `target`,
// 0 when there is none. Every request's target is read this way twice, a
// character at a time.
size_t schemeLength(const std::string& target) {
  size_t colon = 0;
  while (colon < target.size()) {
    const char c = target[colon];
    if (!Poco::Ascii::isAlphaNumeric(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') break;
    ++colon;
  }
  return colon > 0 && target.compare(colon, 3, "://") == 0 ? colon : 0;
}

// Length of "scheme://authority" at the start of `target`, 0 when there is none.
size_t schemeAndAuthorityLength(const std::string& target) {
  const size_t scheme = schemeLength(target);
  if (scheme == 0) return 0;
  size_t end = scheme + 3;
  while (end < target.size() && target[end] != '/' && target[end] != '?' && target[end] != '#') ++end;
  return end;
}

// Room on the stack for the names a copy of the end-to-end fields works
// with: those listed by Connection and those it erases, a few at most.
class NameRoom {
 public:
  std::pmr::memory_resource* resource() { return &_memory; }

 private:
  std::array<std::byte, 512> _room;
  std::pmr::monotonic_buffer_resource _memory{_room.data(), _room.size()};
};

using Blocks = std::pmr::vector<const std::string*>;

// What copyEndToEndFields leaves out of `from`: the first name of each
// block of fields to erase, in order.
CopiedFields findLeftOut(const Poco::Net::NameValueCollection& from,
                         std::initializer_list<std::string_view> alsoLeftOut, Blocks& erased) {
  Names listed(erased.get_allocator());
  addConnectionTokens(from, listed);
  CopiedFields copied;
  bool encodingSeen = false;
  const std::string* previous = nullptr;
  bool previousLeftOut = false;
  for (const auto& [name, value] : from) {
    // The rest of a block erased already is gone with its first field.
    const bool erasedBlock = previousLeftOut && equalsIgnoringCase(name, *previous);
    previous = &name;
    previousLeftOut = erasedBlock || isLeftOut(name, alsoLeftOut, listed);
    if (!previousLeftOut) {
      copied.contentLength = copied.contentLength || equalsIgnoringCase(name, Poco::Net::HTTPMessage::CONTENT_LENGTH);
      continue;
    }
    if (!erasedBlock) erased.push_back(&name);
    // Transfer-Encoding is one of the fixed names.
    if (!encodingSeen && equalsIgnoringCase(name, Poco::Net::HTTPMessage::TRANSFER_ENCODING)) {
      encodingSeen = true;
      copied.chunked = equalsIgnoringCase(value, Poco::Net::HTTPMessage::CHUNKED_TRANSFER_ENCODING);
    }
  }
  return copied;
}

}  // namespace

CopiedFields copyEndToEndFields(const Poco::Net::NameValueCollection& from, Poco::Net::NameValueCollection& to,
                                std::initializer_list<std::string_view> alsoLeftOut) {
  // Every request copies two heads. A field list keeps the fields of one
  // name together (adding one puts it behind the others of its name, in
  // any letter case), so the copy is the list itself without a few blocks
  // of it: taken whole and those blocks erased, it reads as the fields
  // added one by one would, without a search of the list for every field.
  NameRoom room;
  Blocks erased(room.resource());
  const CopiedFields copied = findLeftOut(from, alsoLeftOut, erased);
  to = from;
  for (const std::string* name : erased) to.erase(*name);
  return copied;
}

CopiedFields takeEndToEndFields(Poco::Net::NameValueCollection& from, Poco::Net::NameValueCollection& to) {
  NameRoom room;
  Blocks erased(room.resource());
  const CopiedFields copied = findLeftOut(from, {}, erased);
  // Erasing a block moves the fields behind it, not those before: the
  // last block goes first, each by a copy of its name, which is one of
  // the fields erased.
  for (auto name = erased.rbegin(); name != erased.rend(); ++name) from.erase(std::string(**name));
  to = std::move(from);
  from.clear();
  return copied;
}

namespace {

// What HTTPMessage::getKeepAlive makes of the first Connection field's
// value (nullptr: none).
bool keepsAliveBy(const std::string* connection, const Poco::Net::HTTPMessage& message) {
  return connection != nullptr && !connection->empty()
             ? !equalsIgnoringCase(*connection, Poco::Net::HTTPMessage::CONNECTION_CLOSE)
             : message.getVersion() == Poco::Net::HTTPMessage::HTTP_1_1;
}

}  // namespace

bool keepsAlive(const Poco::Net::HTTPMessage& message) {
  return keepsAliveBy(firstField(message, Poco::Net::HTTPMessage::CONNECTION), message);
}

bool closesConnection(const Poco::Net::HTTPMessage& message) {
  // Asked of both heads of every exchange that may keep its connection:
  // one pass answers for both fields.
  const std::string* connection = nullptr;
  const std::string* proxyConnection = nullptr;
  for (const auto& [name, value] : message) {
    if (connection == nullptr && equalsIgnoringCase(name, Poco::Net::HTTPMessage::CONNECTION))
      connection = &value;
    else if (proxyConnection == nullptr && equalsIgnoringCase(name, "Proxy-Connection"))
      proxyConnection = &value;
  }
  return !keepsAliveBy(connection, message) ||
         (proxyConnection != nullptr && equalsIgnoringCase(*proxyConnection, "close"));
}

void removeProxyHeaders(Poco::Net::NameValueCollection& headers) {
  static const std::string prefix = "Proxy-";
  std::vector<std::string> names;
  for (const auto& field : headers)
    if (field.first.compare(0, prefix.size(), prefix) == 0) names.push_back(field.first);
  for (const std::string& name : names) headers.erase(name);
}

std::string originForm(const std::string& target) {
  size_t prefix = schemeAndAuthorityLength(target);
  if (prefix == 0) return target;
  size_t fragment = target.find('#', prefix);
  std::string rest = target.substr(prefix, fragment == std::string::npos ? std::string::npos : fragment - prefix);
  if (rest.empty() || rest[0] != '/') rest.insert(0, "/");
  return rest;
}

std::string withoutUserInfo(const std::string& target) {
  const size_t prefix = schemeAndAuthorityLength(target);
  size_t start = 0;
  size_t end = target.size();
  if (prefix > 0) {
    start = schemeLength(target) + 3;
    end = prefix;
  } else if (target.find('/') != std::string::npos) {
    return target;
  }
  const size_t at = target.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < start) return target;
  return target.substr(0, start) + target.substr(at + 1);
}

std::string absoluteFormWithPath(const std::string& target) {
  size_t prefix = schemeAndAuthorityLength(target);
  if (prefix == 0 || (prefix < target.size() && target[prefix] == '/')) return target;
  std::string result = target;
  result.insert(prefix, "/");
  return result;
}

bool isIdempotentMethod(const std::string& method) {
  static const std::set<std::string> kIdempotent = {"GET", "HEAD", "PUT", "DELETE", "OPTIONS", "TRACE"};
  return kIdempotent.count(method) != 0;
}

}  // namespace Tarnwick
