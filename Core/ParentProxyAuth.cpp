// Answering a parent proxy's 407: the challenge summary, the order in which
// the schemes are tried, and the Basic and Digest steps. The connection-bound
// steps (NTLM, Negotiate) are in AuthorizationSteps.cpp.
#include <functional>

#include <Poco/Format.h>

#include <Poco/Net/HTTPAuthenticationParams.h>
#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPDigestCredentials.h>

#include "Core/ProxyChallenge.h"
#include "Core/RequestHandlerParentAuth.h"

namespace Tarnwick {

const std::string kProxyAuthenticate = "Proxy-Authenticate";

namespace {

const std::string kSchemeDigest = "Digest";
const std::string kSchemeBasic = "Basic";
const char kFailedToAuthorize[] = "Failed to authorize at parent proxy.";

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Only ASCII letters fold; bytes of 128 and above compare as they are.
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

template <typename Visit>
void forEachChallenge(const Poco::Net::HTTPResponse& response, Visit visit) {
  for (auto it = response.find(kProxyAuthenticate);
       it != response.end() && Poco::icompare(it->first, kProxyAuthenticate) == 0; ++it) {
    if (!visit(it->second)) return;
  }
}

// Adds the scheme word of a challenge (its text up to the first white
// space, at most 32 printable characters) to a list for a status text.
void appendSchemeWord(std::string& list, const std::string& challenge) {
  std::string word;
  for (char c : challenge) {
    if (isAsciiSpace(c) || word.size() == 32) break;
    word += c > ' ' && c < 127 ? c : '?';
  }
  if (word.empty()) return;
  if (!list.empty()) list += ", ";
  list += word;
}

}  // namespace

bool findChallenge(const Poco::Net::HTTPResponse& response, const std::string& scheme, std::string& params) {
  params.clear();
  bool found = false;
  forEachChallenge(response, [&](const std::string& value) {
    found = RequestHandlerParentAuth::matchChallenge(value, scheme, params);
    return !found;
  });
  return found;
}

bool RequestHandlerParentAuth::matchChallenge(const std::string& value, const std::string& scheme,
                                              std::string& params) {
  const size_t n = scheme.size();
  if (value.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (asciiLower(value[i]) != asciiLower(scheme[i])) return false;
  }
  if (value.size() > n) {
    if (!isAsciiSpace(value[n])) return false;
    if (value.size() > n + 1) params = value.substr(n + 1);
  }
  return true;
}

void RequestHandlerParentAuth::processRemoteProxyAuth() {
  bool hasNegotiate = false;
  bool hasNtlm = false;
  bool hasBasic = false;
  std::string digestParams;
  std::string offered;  // the scheme words, for the reason of a refusal
  forEachChallenge(_parentResponse, [&](const std::string& value) {
    appendSchemeWord(offered, value);
    std::string params;
    if (matchChallenge(value, kSchemeNegotiate, params)) {
      hasNegotiate = true;
    } else if (matchChallenge(value, kSchemeNTLM, params)) {
      hasNtlm = true;
    } else if (matchChallenge(value, kSchemeDigest, params)) {
      if (!params.empty()) digestParams = params;
    } else if (matchChallenge(value, kSchemeBasic, params)) {
      hasBasic = true;
    }
    return true;
  });

  struct Step {
    bool usable;
    std::function<bool()> run;
    const char* method;
    AuthType::Enum type;
  };
  const Step steps[] = {
      {hasNegotiate && _authOptions.enable_kerberos(), [this] { return authorizeKerberos(); }, "Kerberos",
       AuthType::KERBEROS},
      {hasNtlm && _authOptions.enable_ntlm(), [this] { return authorizeNtlm(); }, "NTLM", AuthType::NTLM},
      {!digestParams.empty() && _authOptions.enable_digest(), [&] { return authorizeDigest(digestParams); },
       "Digest", AuthType::DIGEST},
      {hasBasic && _authOptions.enable_basic(), [this] { return authorizeBasic(); }, "Basic", AuthType::BASIC},
  };
  // Why each step that ran failed; a refusal reports them all.
  std::string reasons;
  for (const Step& step : steps) {
    // A step that failed on an answer other than 407 (a parent that could not
    // prove itself) leaves nothing the next scheme could answer, and
    // repeating the request would deliver it twice.
    if (!isProxyAuthRequired(_parentResponse)) break;
    if (!step.usable) continue;
    if (!_requestBody.empty()) {
      // A parent that refused the request before reading all of its body
      // may never read the next request on that connection (squid does
      // not): each scheme starts on a fresh one.
      _session.reset();
      _parentResponseStream = nullptr;
    }
    _authStepFailure.clear();
    if (!step.run()) {
      if (!_authStepFailure.empty()) {
        // Each reason names the scheme it is about.
        if (_authStepFailure.find(step.method) == std::string::npos) _authStepFailure.insert(0, std::string(step.method) + ": ");
        reasons += (reasons.empty() ? "" : " ") + _authStepFailure;
      }
      continue;
    }
    const std::string method = step.method;
    _context->updateStatistics([&](Statistics& statistics) {
      statistics.lastSuccessfulAuthMethod = method;
      statistics.serverStatus = WorkingWell;
    });
    _requestInfo.set_auth_type(step.type);
    return;
  }

  dumpLine(1, kFailedToAuthorize);
  if (reasons.empty()) {
    reasons = offered.empty() ? std::string("The parent proxy asks for credentials but names no scheme.")
                              : Poco::format("The parent proxy offers no scheme that is enabled and can be "
                                             "answered (it offers %s).",
                                             offered);
  }
  _context->updateStatistics([&reasons](Statistics& statistics) {
    statistics.serverStatus = AuthFailing;
    statistics.lastExceptionText = reasons;
  });
  _requestInfo.set_auth_type(AuthType::UNKNOWN);
  sendResponseWithVerdict(503, RequestLogLevel::MISUSE) << kFailedToAuthorize;
}

bool RequestHandlerParentAuth::stepFailed(const std::string& reason) {
  dumpLine(1, reason);
  _authStepFailure = reason;
  return false;
}

bool RequestHandlerParentAuth::credentialsAccepted(const std::string& scheme) {
  if (!isProxyAuthRequired(_parentResponse)) return true;
  return stepFailed(
      Poco::format("The parent proxy refused the %s credentials of '%s'.", scheme, _authOptions.username()));
}

bool RequestHandlerParentAuth::startPasswordStep(const std::string& scheme, const std::string& via) {
  const std::string& username = _authOptions.username();
  if (username.empty()) return stepFailed(Poco::format("Can not use %s auth without username/password.", scheme));
  dumpFormattedLine(1, "Authorizing at parent proxy via %s as '%s'.", via, username);
  _requestInfo.set_auth_principal(username);
  return true;
}

bool RequestHandlerParentAuth::authorizeBasic() {
  if (!startPasswordStep(kSchemeBasic, "HTTP Basic")) return false;
  const Poco::Net::HTTPBasicCredentials credentials(_authOptions.username(), _authOptions.password());
  credentials.proxyAuthenticate(_outgoingRequest);
  sendAndReceive();
  return credentialsAccepted(kSchemeBasic);
}

bool RequestHandlerParentAuth::authorizeDigest(const std::string& params) {
  if (!startPasswordStep(kSchemeDigest, "HTTP Digest")) return false;
  // The digest covers _outgoingRequest's URI exactly as it goes on the
  // request line: the session has no proxy of its own, so nothing rewrites it.
  Poco::Net::HTTPDigestCredentials credentials(_authOptions.username(), _authOptions.password());
  try {
    credentials.proxyAuthenticate(_outgoingRequest, Poco::Net::HTTPAuthenticationParams(params));
  } catch (const Poco::Exception& e) {
    // Algorithms and protections the library does not know (SHA-256,
    // "-sess", auth-int) and parameters it cannot parse: nothing was sent,
    // and the challenge counts as one that cannot be answered.
    return stepFailed(Poco::format("Can not answer the parent's Digest challenge: %s.", e.displayText()));
  }
  sendAndReceive();
  return credentialsAccepted(kSchemeDigest);
}

}  // namespace Tarnwick
