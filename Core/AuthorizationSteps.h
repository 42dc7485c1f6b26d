// The connection-bound steps of the parent-proxy authorisation: the NTLM
// handshake and the Negotiate (Kerberos) token exchange. Each leg repeats the
// request on the exchange's kept-alive connection.
#pragma once

#include <memory>
#include <string>

#include "Core/Server.h"

namespace Tarnwick {

class ExchangeLog;
class ParentExchange;

class AuthorizationSteps {
 public:
  AuthorizationSteps(ParentExchange& exchange, ExchangeLog& log);
  ~AuthorizationSteps();
  AuthorizationSteps(const AuthorizationSteps&) = delete;
  AuthorizationSteps& operator=(const AuthorizationSteps&) = delete;

  // The start of the Basic, Digest and NTLM steps: false (with its dump
  // line) without a user name, else the step's first line and principal.
  bool startPasswordStep(const ProxyAuthOptions& options, const std::string& scheme, const std::string& via);
  // A step's failure: dumped, and kept as its part of the reason of a
  // refusal; returns false.
  bool stepFailed(const std::string& reason);
  // After a step's last leg: true unless the parent answered 407 again.
  bool credentialsAccepted(const ProxyAuthOptions& options, const std::string& scheme);
  // Why the last step failed; empty when it gave no reason.
  const std::string& failure() const { return _failure; }
  // The last step sent the credentials and the parent refused them.
  bool refused() const { return _refused; }
  void clearFailure() {
    _failure.clear();
    _refused = false;
  }

  // Each is true when the parent's last answer is not 407.
  bool authorizeNtlm(const ProxyAuthOptions& options);
  // Sets the NTLM negotiate message on the request, for a first leg that
  // starts with it.
  void setNtlmNegotiate(const ProxyAuthOptions& options);
  // The NTLM handshake from the parent's challenge (its type 2 message in
  // the 407 that answered the negotiate message) on.
  bool answerNtlmChallenge(const ProxyAuthOptions& options);
  bool authorizeKerberos(const ProxyAuthOptions& options, const ProxySpec& parent);
  // Sets the first Kerberos token on the request, for a first leg that
  // starts with it; false (with the reason) when no token can be made.
  bool startKerberos(const ProxyAuthOptions& options, const ProxySpec& parent);
  // After the leg that carried the token, when the answer is not 407: true
  // when the exchange is complete (the parent proved itself with its final
  // token, or sent none). Ends the exchange.
  bool kerberosAnswered();
  // Ends a token exchange that was started (a 407 answered it).
  void dropKerberos();

 private:
  struct GssExchange;
  enum class GssOutcome { Accepted, Failed, Again };
  // After each leg of the token exchange: Again when the parent's 407
  // carried a token whose answer is now set on the request.
  GssOutcome continueKerberos();
  // One GSS step on the exchange's token; false (the exchange ended, with
  // the reason) when it fails.
  bool gssStep();
  void setGssToken();
  GssOutcome gssFailed(const std::string& reason);
  // The host part of the service name, worked out once per parent.
  std::string kerberosServiceHost(const ProxyAuthOptions& options, const ProxySpec& parent);

  ParentExchange& _exchange;
  ExchangeLog& _log;
  std::string _failure;
  bool _refused = false;
  std::unique_ptr<GssExchange> _gss;  // the token exchange in progress, if any
  std::string _kerberosHost;
  std::string _kerberosHostParent;  // the parent host _kerberosHost was worked out for
};

}  // namespace Tarnwick
