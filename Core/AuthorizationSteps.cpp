#include "Core/AuthorizationSteps.h"

#include <memory>
#include <sstream>

#include <Poco/Base64Decoder.h>
#include <Poco/Base64Encoder.h>
#include <Poco/Format.h>
#include <Poco/Net/DNS.h>
#include <Poco/Net/IPAddress.h>
#include <gssapi/gssapi_krb5.h>

#include "Core/ExchangeLog.h"
#include "Core/HopByHop.h"
#include "Core/ParentExchange.h"
#include "Core/ProxyChallenge.h"
#include "Core/gss/GSS.h"
#include "Core/ntlm/NtlmMessages.h"

namespace Tarnwick {

namespace {

// LMv2 and NTLMv2 responses.
constexpr int kNtlmResponseVariant = 3;
constexpr int kMaxGssSteps = 10;
constexpr OM_uint32 kGssFlags = GSS_C_MUTUAL_FLAG | GSS_C_REPLAY_FLAG;

std::string encodeToken(const GSSBuffer& token) {
  std::ostringstream out;
  Poco::Base64Encoder encoder(out);
  encoder.rdbuf()->setLineLength(0);
  encoder.write(static_cast<const char*>(token.value), static_cast<std::streamsize>(token.length));
  encoder.close();
  return out.str();
}

// Raises Poco::DataFormatException on a token that is not Base64.
std::string decodeToken(const std::string& text) {
  std::istringstream in(text);
  Poco::Base64Decoder decoder(in);
  return std::string(std::istreambuf_iterator<char>(decoder), std::istreambuf_iterator<char>());
}

// The parent's token for `scheme` in its latest answer; empty when there is none.
std::string parentToken(const Poco::Net::HTTPResponse& response, const std::string& scheme) {
  std::string params;
  if (!findChallenge(response, scheme, params) || params.empty()) return {};
  return decodeToken(params);
}

}  // namespace

bool AuthorizationSteps::stepFailed(const std::string& reason) {
  _log.line(1, reason);
  _failure = reason;
  return false;
}

bool AuthorizationSteps::credentialsAccepted(const ProxyAuthOptions& options, const std::string& scheme) {
  if (!isProxyAuthRequired(_exchange.response())) return true;
  _refused = true;
  return stepFailed(Poco::format("The parent proxy refused the %s credentials of '%s'.", scheme, options.username()));
}

bool AuthorizationSteps::startPasswordStep(const ProxyAuthOptions& options, const std::string& scheme,
                                           const std::string& via) {
  const std::string& username = options.username();
  if (username.empty()) {
    return stepFailed(Poco::format("Can not use %s auth without username/password.", scheme));
  }
  _log.formattedLine(1, "Authorizing at parent proxy via %s as '%s'.", via, username);
  _log.record().set_auth_principal(username);
  return true;
}

bool AuthorizationSteps::authorizeNtlm(const ProxyAuthOptions& options) {
  if (!startPasswordStep(options, kSchemeNTLM, kSchemeNTLM)) return false;
  setNtlmNegotiate(options);
  // Sent without the body (Content-Length 0), as browsers do: it cannot
  // authenticate anything, and a parent that answers it before reading a
  // large body (squid) would never read the authenticate message behind
  // that body.
  const bool bodyWithheld = _exchange.hasBody();
  _exchange.sendAndReceiveWithoutBody();
  if (!isProxyAuthRequired(_exchange.response())) {
    // The parent has acted on the request, so it is never repeated (another
    // scheme would deliver it twice). Its answer is final, unless it is the
    // answer to the request without its body.
    if (bodyWithheld) {
      return stepFailed("Not 407 reply, failed.");
    }
    _log.line(1, "Not 407 reply, taking it as the final answer.");
    return true;
  }
  return answerNtlmChallenge(options);
}

void AuthorizationSteps::setNtlmNegotiate(const ProxyAuthOptions& options) {
  _exchange.request().setProxyCredentials(
      kSchemeNTLM, buildNtlmNegotiate(options.domain(), options.workstation(), kNtlmResponseVariant));
}

bool AuthorizationSteps::answerNtlmChallenge(const ProxyAuthOptions& options) {
  const std::string& username = options.username();
  std::string challenge;
  if (!findChallenge(_exchange.response(), kSchemeNTLM, challenge) || challenge.empty()) {
    return stepFailed("No type 2 msg found, failed.");
  }
  const std::string authenticate = buildNtlmAuthenticate(username, options.password(), options.domain(),
                                                         options.workstation(), challenge, kNtlmResponseVariant);
  if (authenticate.empty()) {
    return stepFailed("Can not answer the type 2 msg, failed.");
  }
  _exchange.request().setProxyCredentials(kSchemeNTLM, authenticate);
  _exchange.sendAndReceive();
  return credentialsAccepted(options, kSchemeNTLM);
}

// One token exchange, from the first GSS step to the parent's last answer.
struct AuthorizationSteps::GssExchange {
  GSSCredential credential;  // none: the library's default one
  std::string serviceName;
  GSSContext context;
  // The parent's token going into a step, the next one to send coming out.
  GSSBuffer token;
  int step = 0;
  bool continueNeeded = false;
  bool userLogged = false;
};

AuthorizationSteps::AuthorizationSteps(ParentExchange& exchange, ExchangeLog& log) : _exchange(exchange), _log(log) {}

AuthorizationSteps::~AuthorizationSteps() = default;

bool AuthorizationSteps::authorizeKerberos(const ProxyAuthOptions& options, const ProxySpec& parent) {
  // Nothing of the exchange outlives the step, whichever way it ends.
  struct End {
    std::unique_ptr<GssExchange>& gss;
    ~End() { gss.reset(); }
  } end{_gss};
  if (!startKerberos(options, parent)) return false;
  for (;;) {
    _exchange.sendAndReceive();
    const GssOutcome outcome = continueKerberos();
    if (outcome != GssOutcome::Again) return outcome == GssOutcome::Accepted;
  }
}

bool AuthorizationSteps::startKerberos(const ProxyAuthOptions& options, const ProxySpec& parent) {
  _gss = std::make_unique<GssExchange>();
  const std::string& principal = options.user_principal();
  if (!principal.empty()) {
    try {
      // The mechanism set serves only this acquisition; built inside the
      // try, a library failure on it is a failed step like the others.
      GSSOIDSet mechanisms;
      mechanisms.add(gss_mech_krb5);
      _gss->credential.acquire(GSSName(principal, GSSNameType::UserName), mechanisms);
      _log.formattedLine(1, "Authorizing at parent proxy via Kerberos as '%s'.", _gss->credential.name().display());
    } catch (const GSSException& e) {
      _gss.reset();
      return stepFailed(Poco::format("Can not use Kerberos with principal '%s': %s", principal, std::string(e.what())));
    }
  } else {
    _log.line(1, "Authorizing at parent proxy via Kerberos using default ticket (if any).");
  }
  const std::string serviceType = options.service_type().empty() ? "HTTP" : options.service_type();
  _gss->serviceName = serviceType + "@" + kerberosServiceHost(options, parent);
  // MIT krb5 has no NTLM mechanism, so the service is always worth showing.
  _log.formattedLine(1, "- Service: %s", _gss->serviceName);
  if (!gssStep()) return false;
  setGssToken();
  return true;
}

void AuthorizationSteps::dropKerberos() { _gss.reset(); }

bool AuthorizationSteps::kerberosAnswered() { return _gss && continueKerberos() == GssOutcome::Accepted; }

AuthorizationSteps::GssOutcome AuthorizationSteps::continueKerberos() {
  GssExchange& gss = *_gss;
  if (!isProxyAuthRequired(_exchange.response())) {
    // A final token proves the parent's identity (mutual authentication):
    // it must complete the context, or the answer is not the parent's.
    const std::string final = gss.continueNeeded ? parentToken(_exchange.response(), kSchemeNegotiate) : std::string();
    if (!final.empty()) {
      gss.token = final;
      if (!gssStep()) return GssOutcome::Failed;
      if (gss.continueNeeded)
        return gssFailed("Authorization failed: the parent's final token does not complete the context.");
    }
    _gss.reset();
    // The parent's final token is for us, never for the client.
    removeProxyHeaders(_exchange.response());
    return GssOutcome::Accepted;
  }
  if (!gss.continueNeeded) return gssFailed("Authorization rejected (407 after GSS_S_COMPLETE).");
  if (++gss.step == kMaxGssSteps) return gssFailed("Too many GSS steps, giving up.");
  const std::string incoming = parentToken(_exchange.response(), kSchemeNegotiate);
  if (incoming.empty()) return gssFailed("Authorization rejected (token missing).");
  gss.token = incoming;
  if (!gssStep()) return GssOutcome::Failed;
  setGssToken();
  return GssOutcome::Again;
}

bool AuthorizationSteps::gssStep() {
  GssExchange& gss = *_gss;
  try {
    gss.continueNeeded = gss.context.init(gss.token, GSSName(gss.serviceName, GSSNameType::HostbasedService), kGssFlags,
                                          gss.credential, gss_mech_krb5, 0, GSS_C_NO_CHANNEL_BINDINGS);
  } catch (const GSSException& e) {
    gssFailed(Poco::format("Authorization failed: %s", std::string(e.what())));
    return false;
  }
  if (gss.userLogged) return true;
  // MIT krb5 names the initiator of a context only once it is complete;
  // until then the credential the step used (the default one when none was
  // given) names it. A failure of both is tried again after the next step.
  try {
    std::string user;
    try {
      user = gss.context.initiatorName().display();
    } catch (const GSSException&) {
      user = gss.credential.name().display();
    }
    _log.formattedLine(1, "- User: %s", user);
    _log.record().set_auth_principal(user);
    gss.userLogged = true;
  } catch (const GSSException&) {
  }
  return true;
}

void AuthorizationSteps::setGssToken() {
  const GssExchange& gss = *_gss;
  if (gss.continueNeeded) _log.line(1, "- GSS_S_CONTINUE_NEEDED.");
  _exchange.request().setProxyCredentials(kSchemeNegotiate, encodeToken(gss.token));
  if (gss.step > 0) _log.formattedLine(1, "Continue authorization, step %d.", gss.step + 1);
}

AuthorizationSteps::GssOutcome AuthorizationSteps::gssFailed(const std::string& reason) {
  _gss.reset();
  stepFailed(reason);
  return GssOutcome::Failed;
}

std::string AuthorizationSteps::kerberosServiceHost(const ProxyAuthOptions& options, const ProxySpec& parent) {
  // Worked out per parent: a later candidate is another host, while the
  // reconnect after a lost connection keeps the one it has.
  if (!_kerberosHost.empty() && _kerberosHostParent == parent.host()) return _kerberosHost;
  _kerberosHostParent = parent.host();
  _kerberosHost = options.service_principal().empty() ? parent.host() : options.service_principal();
  Poco::Net::IPAddress address;
  if (Poco::Net::IPAddress::tryParse(_kerberosHost, address)) {
    _log.formattedLine(1, "- Parent proxy '%s' is an IP address, using reverse DNS.", _kerberosHost);
    try {
      _kerberosHost = Poco::Net::DNS::hostByAddress(address).name();
    } catch (const Poco::Exception& e) {
      _log.formattedLine(1, "- Failed: %s.", e.displayText());
    }
  }
  return _kerberosHost;
}

}  // namespace Tarnwick
