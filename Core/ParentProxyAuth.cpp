#include "Core/ParentProxyAuth.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include <Poco/Format.h>
#include <Poco/Net/HTTPAuthenticationParams.h>
#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPDigestCredentials.h>

#include "Core/AcceptedSchemes.h"
#include "Core/CredentialGuard.h"
#include "Core/ExchangeLog.h"
#include "Core/ParentExchange.h"
#include "Core/ProxyChallenge.h"
#include "Core/ServerContext.h"

namespace Tarnwick {

namespace {

const std::string kSchemeDigest = "Digest";
const std::string kSchemeBasic = "Basic";

using Scheme = AcceptedSchemes::Scheme;

const char* methodOf(Scheme scheme) {
  switch (scheme) {
    case Scheme::Basic: return "Basic";
    case Scheme::Digest: return "Digest";
    case Scheme::Ntlm: return "NTLM";
    case Scheme::Negotiate: return "Kerberos";
    case Scheme::None: break;
  }
  return "";
}

AuthType::Enum typeOf(Scheme scheme) {
  switch (scheme) {
    case Scheme::Basic: return AuthType::BASIC;
    case Scheme::Digest: return AuthType::DIGEST;
    case Scheme::Ntlm: return AuthType::NTLM;
    case Scheme::Negotiate: return AuthType::KERBEROS;
    case Scheme::None: break;
  }
  return AuthType::NONE;
}

// A Digest challenge whose nonce merely went stale: the credentials were
// right, the next request answers the new nonce.
bool staleNonce(const std::string& params) {
  try {
    return Poco::icompare(Poco::Net::HTTPAuthenticationParams(params).get("stale", ""), "true") == 0;
  } catch (const Poco::Exception&) {
    return false;
  }
}

// A step's reason for a refusal, naming the scheme it is about.
std::string namedReason(const char* method, std::string reason) {
  if (reason.find(method) == std::string::npos) reason.insert(0, std::string(method) + ": ");
  return reason;
}

}  // namespace

void ParentProxyAuth::startLeg(const ProxyAuthOptions& options, const ProxySpec& parent,
                               const ConnectionPool::Key& key) {
  _key = key;
  _started = Scheme::None;
  _admission.reset();
  _digest.reset();
  _steps.dropKerberos();
  _steps.clearFailure();
  const Scheme known = _context.acceptedSchemes().scheme(key);
  if (known == Scheme::None) return;
  const ConnectionPool::Authentication& kept = _exchange.keptAuthentication();
  // A connection that NTLM or Kerberos authenticated needs no handshake.
  if ((known == Scheme::Ntlm || known == Scheme::Negotiate) && kept.bound()) return;
  if (known == Scheme::Negotiate) {
    // Kerberos is one leg when the parent accepts the token, body and all;
    // it sends no password, so the guard has nothing to hold back.
    _log.line(1, "Starting with Kerberos, which the parent accepted before.");
    if (_steps.startKerberos(options, parent)) _started = known;
    return;
  }
  if (options.username().empty()) return;
  // A negotiate message goes without the body: the leg it goes on is
  // answered with the challenge and repeated, and a parent answers it
  // before reading a body.
  if (known == Scheme::Ntlm && _exchange.hasBody()) return;
  // Credentials the parent refused are never started with.
  _admission = _context.credentialGuard().admit(parent, options);
  if (*_admission) return;
  switch (known) {
    case Scheme::Basic:
      Poco::Net::HTTPBasicCredentials(options.username(), options.password()).proxyAuthenticate(_exchange.request());
      break;
    case Scheme::Digest:
      // Answering one nonce from several connections at once would count
      // it out of order, which the parent takes for a replay: only the
      // connection that met the challenge answers it again.
      if (!kept.digest) return;
      _digest = kept.digest;
      _digest->updateProxyAuthInfo(_exchange.request());
      break;
    case Scheme::Ntlm: _steps.setNtlmNegotiate(options); break;
    case Scheme::Negotiate:
    case Scheme::None: return;
  }
  _log.formattedLine(1, "Starting with %s, which the parent accepted before, as '%s'.", std::string(methodOf(known)),
                     options.username());
  _log.record().set_auth_principal(options.username());
  _started = known;
}

std::optional<AuthType::Enum> ParentProxyAuth::firstLegAnswered(const ProxyAuthOptions& options,
                                                                const ProxySpec& parent) {
  const Scheme started = std::exchange(_started, Scheme::None);
  if (started == Scheme::None) return AuthType::NONE;
  if (started == Scheme::Negotiate && !_steps.kerberosAnswered()) {
    // The answer does not come from the parent the token was made for.
    _log.line(1, kFailedToAuthorize);
    failed(namedReason(methodOf(started), _steps.failure()), AuthType::UNKNOWN);
    return std::nullopt;
  }
  succeeded(options, parent, methodOf(started), typeOf(started), started != Scheme::Negotiate);
  return typeOf(started);
}

void ParentProxyAuth::failed(const std::string& reasons, AuthType::Enum refused) {
  _context.acceptedSchemes().forget(_key);
  _context.noteAuthRefused(reasons);
  // The row of the request names the scheme that was refused.
  _log.record().set_auth_type(refused);
}

void ParentProxyAuth::succeeded(const ProxyAuthOptions& options, const ProxySpec& parent, const std::string& method,
                                AuthType::Enum type, bool sendsPassword) {
  if (sendsPassword) _context.credentialGuard().accepted(parent, options);
  _context.noteAuthAccepted(method);
  _log.record().set_auth_type(type);
  AcceptedSchemes& memory = _context.acceptedSchemes();
  switch (type) {
    case AuthType::BASIC: memory.accepted(_key, Scheme::Basic); break;
    case AuthType::NTLM: memory.accepted(_key, Scheme::Ntlm); break;
    case AuthType::DIGEST: memory.accepted(_key, Scheme::Digest); break;
    case AuthType::KERBEROS: memory.accepted(_key, Scheme::Negotiate); break;
    default: memory.forget(_key); break;
  }
}

const char ParentProxyAuth::kFailedToAuthorize[] = "Failed to authorize at parent proxy.";

bool ParentProxyAuth::answer(const ProxyAuthOptions& options, const ProxySpec& parent) {
  bool hasNegotiate = false;
  bool hasNtlm = false;
  bool hasBasic = false;
  std::string digestParams;
  std::string offered;  // the scheme words, for the reason of a refusal
  forEachChallenge(_exchange.response(), [&](const std::string& value) {
    if (const std::string word = schemeWord(value); !word.empty()) offered += (offered.empty() ? "" : ", ") + word;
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
    bool sendsPassword;
  };
  const Step steps[] = {
      {hasNegotiate && options.enable_kerberos(), [&] { return _steps.authorizeKerberos(options, parent); }, "Kerberos",
       AuthType::KERBEROS, false},
      {hasNtlm && options.enable_ntlm(), [&] { return _steps.authorizeNtlm(options); }, "NTLM", AuthType::NTLM, true},
      {!digestParams.empty() && options.enable_digest(), [&] { return authorizeDigest(options, digestParams); },
       "Digest", AuthType::DIGEST, true},
      {hasBasic && options.enable_basic(), [&] { return authorizeBasic(options); }, "Basic", AuthType::BASIC, true},
  };
  CredentialGuard& guard = _context.credentialGuard();
  // Asked once, before the first scheme that would send the password (by
  // the first leg, when it started with a scheme).
  std::optional<std::optional<CredentialGuard::Hold>>& hold = _admission;
  // The scheme whose password the parent refused, now or before.
  const Step* refused = nullptr;
  // Why each step that ran failed; a refusal reports them all.
  std::string reasons;
  const auto stepOf = [&steps](Scheme scheme) -> const Step& {
    for (const Step& step : steps)
      if (step.type == typeOf(scheme)) return step;
    return steps[0];
  };
  const auto noteRefusal = [&](const Step& step) {
    refused = &step;
    guard.refused(parent, options, step.method);
    if (!_steps.failure().empty()) reasons += (reasons.empty() ? "" : " ") + _steps.failure();
  };
  // The first leg started with the scheme the parent accepted before.
  if (const Scheme started = std::exchange(_started, Scheme::None); started != Scheme::None) {
    const Step& step = stepOf(started);
    std::string challenge;
    _steps.clearFailure();
    if (started == Scheme::Negotiate) {
      // Sent no password, so refused nothing: the full exchange follows,
      // Kerberos included, on a new security context.
      _steps.dropKerberos();
    } else if (started == Scheme::Ntlm) {
      // The 407 to the negotiate message carries the parent's challenge.
      if (findChallenge(_exchange.response(), kSchemeNTLM, challenge) && !challenge.empty()) {
        if (_steps.answerNtlmChallenge(options)) {
          succeeded(options, parent, step.method, step.type, true);
          return true;
        }
        if (_steps.refused()) noteRefusal(step);
      }
    } else if (started == Scheme::Basic || !staleNonce(digestParams)) {
      // The credentials the first leg sent were refused.
      _steps.credentialsAccepted(options, step.method);
      noteRefusal(step);
    }
  }
  for (const Step& step : steps) {
    // A step that failed on an answer other than 407 (a parent that could not
    // prove itself) leaves nothing the next scheme could answer, and
    // repeating the request would deliver it twice.
    if (!isProxyAuthRequired(_exchange.response())) break;
    if (!step.usable) continue;
    if (step.sendsPassword && !options.username().empty()) {
      // Each refused password is a failed logon at the user's directory:
      // after one refusal no other scheme sends it again.
      if (refused) continue;
      if (!hold) hold = guard.admit(parent, options);
      if (*hold) continue;
    }
    if (_exchange.hasBody()) {
      // A parent that refused the request before reading all of its body
      // may never read the next request on that connection (squid does
      // not): each scheme starts on a fresh one.
      _exchange.dropConnection();
    }
    _steps.clearFailure();
    if (!step.run()) {
      if (step.sendsPassword && _steps.refused()) {
        refused = &step;
        guard.refused(parent, options, step.method);
      }
      if (_steps.failure().empty()) continue;
      reasons += (reasons.empty() ? "" : " ") + namedReason(step.method, _steps.failure());
      continue;
    }
    succeeded(options, parent, step.method, step.type, step.sendsPassword);
    return true;
  }
  _log.line(1, kFailedToAuthorize);
  if (hold && *hold) {
    const CredentialGuard::Hold& held = **hold;
    for (const Step& step : steps)
      if (held.refusedScheme == step.method) refused = &step;
    const auto wait = std::chrono::duration_cast<std::chrono::seconds>(held.until - CredentialGuard::Clock::now());
    const std::string text = Poco::format(
        "The parent proxy refused the %s credentials of '%s'; Tarnwick sends them again in %d s, or as soon as they "
        "change.",
        held.refusedScheme, options.username(), static_cast<int>(std::max<std::chrono::seconds::rep>(wait.count(), 1)));
    _log.line(1, text);
    _log.record().set_auth_principal(options.username());
    reasons += (reasons.empty() ? "" : " ") + text;
  }
  if (reasons.empty()) {
    reasons = offered.empty() ? std::string("The parent proxy asks for credentials but names no scheme.")
                              : Poco::format(
                                    "The parent proxy offers no scheme that is enabled and can be "
                                    "answered (it offers %s).",
                                    offered);
  }
  failed(reasons, refused ? refused->type : AuthType::UNKNOWN);
  return false;
}

bool ParentProxyAuth::authorizeBasic(const ProxyAuthOptions& options) {
  if (!_steps.startPasswordStep(options, kSchemeBasic, "HTTP Basic")) return false;
  const Poco::Net::HTTPBasicCredentials credentials(options.username(), options.password());
  credentials.proxyAuthenticate(_exchange.request());
  _exchange.sendAndReceive();
  return _steps.credentialsAccepted(options, kSchemeBasic);
}

bool ParentProxyAuth::authorizeDigest(const ProxyAuthOptions& options, const std::string& params) {
  if (!_steps.startPasswordStep(options, kSchemeDigest, "HTTP Digest")) return false;
  // The digest covers the request's URI exactly as it goes on the
  // request line: the session has no proxy of its own, so nothing rewrites it.
  _digest = std::make_shared<Poco::Net::HTTPDigestCredentials>(options.username(), options.password());
  try {
    _digest->proxyAuthenticate(_exchange.request(), Poco::Net::HTTPAuthenticationParams(params));
  } catch (const Poco::Exception& e) {
    // Algorithms and protections the library does not know (SHA-256,
    // "-sess", auth-int) and parameters it cannot parse: nothing was sent,
    // and the challenge counts as one that cannot be answered.
    return _steps.stepFailed(Poco::format("Can not answer the parent's Digest challenge: %s.", e.displayText()));
  }
  _exchange.sendAndReceive();
  return _steps.credentialsAccepted(options, kSchemeDigest);
}

}  // namespace Tarnwick
