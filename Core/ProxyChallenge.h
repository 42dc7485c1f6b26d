// Reading the "Proxy-Authenticate" challenges of a parent's 407.
#pragma once

#include <string>

#include <Poco/Net/HTTPResponse.h>
#include <Poco/String.h>

#include "Core/MessageHead.h"

namespace Tarnwick {

extern const std::string kProxyAuthenticate;  // "Proxy-Authenticate"

// Tests one challenge value for a scheme word (ASCII letters compare without
// regard to case; the word ends the value or is followed by white space); on
// a match with parameters it overwrites `params` with them.
bool matchChallenge(const std::string& value, const std::string& scheme, std::string& params);

// The scheme word of a challenge as a status text may show it: its text up
// to the first white space, at most 32 characters, unprintable bytes as "?".
std::string schemeWord(const std::string& challenge);

// Calls `visit` with the value of each "Proxy-Authenticate" field of
// `response` in order, until it returns false.
template <typename Visit>
void forEachChallenge(const Poco::Net::HTTPResponse& response, Visit visit) {
  for (auto it = response.find(kProxyAuthenticate);
       it != response.end() && Poco::icompare(it->first, kProxyAuthenticate) == 0; ++it) {
    if (!visit(it->second)) return;
  }
}

// Finds the first "Proxy-Authenticate" field of `response` that matches
// `scheme`; its parameters, if any, go to `params`, which is emptied first.
bool findChallenge(const Poco::Net::HTTPResponse& response, const std::string& scheme, std::string& params);

inline bool isProxyAuthRequired(const Poco::Net::HTTPResponse& response) {
  return statusCode(response) == Poco::Net::HTTPResponse::HTTP_PROXY_AUTHENTICATION_REQUIRED;
}

}  // namespace Tarnwick
