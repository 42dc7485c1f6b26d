#include "Core/ConnectivityProbe.h"

#include <thread>

#include <Poco/Format.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Random.h>

namespace Tarnwick {

std::string randomProbeHost() {
  Poco::Random random(256);
  // The default seed is the clock in seconds; two probes in one second would
  // ask for the same host.
  random.seed();
  const unsigned a = random.next();
  const unsigned b = random.next();
  const unsigned c = random.next();
  const unsigned d = random.next();
  return Poco::format("%x%x%x%x.address.invalid", a, b, c, d);
}

namespace {

void connectivityProbe(const std::string& proxyHost, uint16_t proxyPort) {
  try {
    Poco::Net::HTTPClientSession session(randomProbeHost(), 80);
    Poco::Net::HTTPClientSession::ProxyConfig proxy;
    proxy.host = proxyHost;
    proxy.port = proxyPort;
    // Otherwise the session sends an empty Basic credential of its own.
    proxy.authMethod = Poco::Net::HTTPClientSession::PROXY_AUTH_NONE;
    session.setProxyConfig(proxy);
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_HEAD, "/");
    request.set(kSelfTestHeader, kSelfTestHeaderValue);
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    session.receiveResponse(response);
    session.reset();
  } catch (...) {
    // The probe's only effect is what the engine's handling of it records.
  }
}

}  // namespace

void startConnectivityProbe(const std::string& proxyHost, uint16_t proxyPort) {
  std::thread(connectivityProbe, proxyHost, proxyPort).detach();
}

}  // namespace Tarnwick
