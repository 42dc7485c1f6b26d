// Adds the leg to the parent proxy or origin server (a ParentExchange: one
// request head with its stored body per exchange), answering a parent's 407
// (ParentProxyAuth) and relaying the final answer to the client.
#pragma once

#include <string>

#include <Poco/Timespan.h>

#include "Core/ParentExchange.h"
#include "Core/ParentProxyAuth.h"
#include "Core/ProxyChallenge.h"
#include "Core/RequestHandlerBase.h"
#include "Core/ResponseRelay.h"

namespace Tarnwick {

class RequestHandlerParentAuth : public RequestHandlerBase {
 public:
  RequestHandlerParentAuth(std::shared_ptr<ServerContext> context, std::shared_ptr<const Settings> settings);

  static bool matchChallenge(const std::string& value, const std::string& scheme, std::string& params) {
    return Tarnwick::matchChallenge(value, scheme, params);
  }

 protected:
  // On return either the exchange holds the final answer of the parent or
  // origin with the client response unsent, or a verdict has been sent.
  void forwardRequestToRemote();
  // Copies the exchange's response head to the client, sends it, relays the
  // body and delivers the record.
  void relayParentResponse();
  // REQUIRES: the exchange's response is a 407 from the current parent.
  void processRemoteProxyAuth();
  // The connection, send and receive timeout of every session and connect.
  Poco::Timespan sessionTimeout() const;

  // The client's body is read whole first.
  void beforeAnswer() override;

  ParentExchange& exchange() { return _exchange; }
  ResponseRelay relay();
  // Answers 502 in place of a 101 that no request asked for.
  void refuseUnaskedUpgrade();

 private:
  ParentExchange _exchange;
  ParentProxyAuth _proxyAuth;
};

class RequestHandlerDefault : public RequestHandlerParentAuth {
 public:
  using RequestHandlerParentAuth::RequestHandlerParentAuth;
  void tryCandidate() override;
};

class RequestHandlerConnect : public RequestHandlerParentAuth {
 public:
  using RequestHandlerParentAuth::RequestHandlerParentAuth;
  void tryCandidate() override;
};

}  // namespace Tarnwick
