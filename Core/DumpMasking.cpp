#include "Core/DumpMasking.h"

#include <string_view>

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include "Core/FieldNames.h"

namespace Tarnwick {

namespace {

const char kMask[] = "********";
const char kWhiteSpace[] = " \t\n\v\f\r";

bool isCredentialField(std::string_view name) {
  return equalsIgnoringCase(name, "Authorization") || equalsIgnoringCase(name, "Proxy-Authorization");
}

bool isCookieField(std::string_view name) {
  return equalsIgnoringCase(name, "Cookie") || equalsIgnoringCase(name, "Set-Cookie");
}

}  // namespace

std::string maskHeaderValue(const std::string& name, const std::string& value) {
  if (isCookieField(name)) return value.empty() ? value : kMask;
  if (!isCredentialField(name)) return value;
  const std::string::size_type schemeStart = value.find_first_not_of(kWhiteSpace);
  if (schemeStart == std::string::npos) return value;
  const std::string::size_type schemeEnd = value.find_first_of(kWhiteSpace, schemeStart);
  // A scheme word alone carries no credential.
  if (schemeEnd == std::string::npos || value.find_first_not_of(kWhiteSpace, schemeEnd) == std::string::npos)
    return value;
  // Everything behind the scheme goes, however many parts it has: "Digest a=1, b=2" becomes
  // "Digest ********".
  return value.substr(0, schemeEnd) + " " + kMask;
}

std::string maskUserInfo(const std::string& text) {
  // User-info ends at an "@"; without one there is nothing to mask.
  const std::string::size_type at = text.rfind('@');
  if (at == std::string::npos) return text;
  // A CONNECT target is an authority alone: [user-info@]host:port.
  if (text.find('/') == std::string::npos) return at == 0 ? text : text.substr(0, 1) + kMask + text.substr(at);
  try {
    Poco::URI uri(text);
    const std::string& userInfo = uri.getUserInfo();
    if (userInfo.empty()) return text;
    uri.setUserInfo(userInfo.substr(0, 1) + kMask);
    return uri.toString();
  } catch (const Poco::Exception&) {
    return maskUnparsedUserInfo(text);
  }
}

std::string maskUnparsedUserInfo(const std::string& text) {
  const std::string::size_type slashes = text.find("//");
  // Only an authority counts: "//" before any other slash, "?" or "#".
  if (slashes == std::string::npos || text.find_first_of("/?#") != slashes) return text;
  const std::string::size_type authorityStart = slashes + 2;
  const std::string::size_type authorityEnd = text.find_first_of("/?#", authorityStart);
  const std::string::size_type at = text.rfind(
      '@', authorityEnd == std::string::npos ? std::string::npos : authorityEnd - 1);
  if (at == std::string::npos || at <= authorityStart) return text;
  return text.substr(0, authorityStart + 1) + kMask + text.substr(at);
}

std::string maskHeaderLine(const std::string& line) {
  const std::string::size_type colon = line.find(':');
  if (colon == std::string::npos) return line;
  // Most lines name no secret field: settle those without copying the parts.
  const std::string_view fieldName(line.data(), colon);
  if (!isCredentialField(fieldName) && !isCookieField(fieldName)) return line;
  std::string::size_type end = line.size();
  while (end > colon + 1 && (line[end - 1] == '\r' || line[end - 1] == '\n')) --end;
  std::string::size_type valueStart = colon + 1;
  while (valueStart < end && (line[valueStart] == ' ' || line[valueStart] == '\t')) ++valueStart;
  const std::string name = line.substr(0, colon);
  const std::string value = line.substr(valueStart, end - valueStart);
  const std::string masked = maskHeaderValue(name, value);
  if (masked == value) return line;
  // Only the text between the leading blanks and the line end is swapped, so a value set off by
  // two blanks keeps both.
  return line.substr(0, valueStart) + masked + line.substr(end);
}

}  // namespace Tarnwick
