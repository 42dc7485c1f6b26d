#include "Core/DumpMasking.h"

#include <Poco/String.h>

namespace Tarnwick {

namespace {

const char kMask[] = "********";
const char kWhiteSpace[] = " \t\n\v\f\r";

bool isCredentialField(const std::string& name) {
  return Poco::icompare(name, "Authorization") == 0 || Poco::icompare(name, "Proxy-Authorization") == 0;
}

bool isCookieField(const std::string& name) {
  return Poco::icompare(name, "Cookie") == 0 || Poco::icompare(name, "Set-Cookie") == 0;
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
  return value.substr(0, schemeEnd) + " " + kMask;
}

std::string maskHeaderLine(const std::string& line) {
  const std::string::size_type colon = line.find(':');
  if (colon == std::string::npos) return line;
  std::string::size_type end = line.size();
  while (end > colon + 1 && (line[end - 1] == '\r' || line[end - 1] == '\n')) --end;
  std::string::size_type valueStart = colon + 1;
  while (valueStart < end && (line[valueStart] == ' ' || line[valueStart] == '\t')) ++valueStart;
  const std::string name = line.substr(0, colon);
  const std::string value = line.substr(valueStart, end - valueStart);
  const std::string masked = maskHeaderValue(name, value);
  if (masked == value) return line;
  return line.substr(0, valueStart) + masked + line.substr(end);
}

}  // namespace Tarnwick
