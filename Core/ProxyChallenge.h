// Reading the "Proxy-Authenticate" challenges of a parent's 407.
#pragma once

#include <string>

#include <Poco/Net/HTTPResponse.h>

#include "Core/MessageHead.h"

namespace Tarnwick {

extern const std::string kProxyAuthenticate;  // "Proxy-Authenticate"

// Finds the first "Proxy-Authenticate" field of `response` that matches
// `scheme` (see RequestHandlerParentAuth::matchChallenge); its parameters, if
// any, go to `params`, which is emptied first.
bool findChallenge(const Poco::Net::HTTPResponse& response, const std::string& scheme, std::string& params);

inline bool isProxyAuthRequired(const Poco::Net::HTTPResponse& response) {
  return statusCode(response) == Poco::Net::HTTPResponse::HTTP_PROXY_AUTHENTICATION_REQUIRED;
}

}  // namespace Tarnwick
