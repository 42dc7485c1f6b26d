// The engine's seams towards its host: the host drives the engine through
// Server, and the engine reports back through EventListener, asks PAC
// questions through ProxyAutoConfigurationDelegate and may be gated by a
// RequestAuthorizer that sees each request through the Request view.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status/ServerStatus.h"  // Statistics::serverStatus
#include "settings.pb.h"

namespace Tarnwick {

// Values of Statistics::ipv4State and ipv6State.
enum ListenerState : int {
  NotListening = 0,
  Listening = 1,
  AddressInUse = 2,
  ListenFailed = 3,
};

// The engine's status record; a plain value, copied freely. Counters are
// unsigned and wrap.
struct Statistics {
  uint16_t boundPort = 0;
  int ipv4State = NotListening;
  std::string ipv4Error;
  int ipv6State = NotListening;
  std::string ipv6Error;
  uint32_t requestCount = 0;
  uint32_t lastSerialNumber = 0;
  uint32_t totalConnections = 0;    // filled only by Server::GetStatistics
  uint32_t currentConnections = 0;  // filled only by Server::GetStatistics
  int serverStatus = Stopped;
  std::string lastSuccessfulAuthMethod;
  std::string lastExceptionText;
};

// Implemented by the host. The engine holds it through shared references only.
class EventListener {
 public:
  // One line of text without a line end.
  virtual void log(const std::string& line) = 0;
  // Once per finished request (never for the engine's own self-test), on the
  // worker thread that handled it.
  virtual void requestFinished(const FinishedRequestInfo& info) = 0;
  // Asked just before requestFinished, on the same thread: whether the
  // record should carry its communication dump. Building the dump text
  // costs more than the rest of the record, and most hosts read the dumps
  // of few requests; declined, the record comes with an empty dump.
  virtual bool wantsDump(const FinishedRequestInfo& info) {
    (void)info;
    return true;
  }
  // Only when the code changed, never while an engine lock is held.
  virtual void statusChanged(uint32_t serverStatus) = 0;

 protected:
  ~EventListener() = default;
};

// Implemented by the host: evaluates a PAC script for one target URL.
class ProxyAutoConfigurationDelegate {
 public:
  // Appends one ProxySpec per PAC entry (HTTP with host and port, NONE for
  // DIRECT) and writes *error: 0 none, 1 unusable PAC URL, 2 unusable target
  // URL or a failure while fetching or running the script. Blocks the calling
  // worker thread until the result is known.
  virtual void executeProxyAutoConfiguration(const std::string& pacURL, const std::string& targetURL,
                                             std::vector<ProxySpec>* proxies, int* error) = 0;

 protected:
  ~ProxyAutoConfigurationDelegate() = default;
};

// The view of one client request given to a RequestAuthorizer.
class Request {
 public:
  virtual const std::string& requestMethod() const = 0;
  virtual const std::string& requestURI() const = 0;
  virtual const std::string& requestVersion() const = 0;
  // All values of the header fields named `name` (names compare without
  // regard to letter case); the views live as long as the request.
  virtual std::vector<std::string_view> headerValues(const std::string& name) const = 0;
  // Appends one line to the request's communication dump.
  virtual void dumpLine(int indent, const std::string& text) = 0;
  // Adds (never replaces) a field of the response that goes to the client.
  virtual void addResponseHeader(const std::string& name, const std::string& value) = 0;

 protected:
  ~Request() = default;
};

// Optional gate in front of every request; false makes the engine answer 407.
class RequestAuthorizer {
 public:
  virtual ~RequestAuthorizer() = default;
  virtual bool authorizeRequest(Request& request) = 0;
};

// The engine as its host sees it. All operations are called from one host
// thread; they are not synchronised against each other.
class Server {
 public:
  virtual ~Server() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual void SetSettings(const Settings& settings) = 0;
  virtual void setEventListener(std::shared_ptr<EventListener> listener) = 0;
  virtual void setRequestAuthorizer(std::shared_ptr<RequestAuthorizer> authorizer) = 0;
  virtual void setProxyAutoConfigurationDelegate(std::shared_ptr<ProxyAutoConfigurationDelegate> delegate) = 0;
  virtual Statistics GetStatistics() = 0;
};

// Makes the engine; the caller owns the result. Nothing listens until Start.
Server* CreateServer();

// Challenge scheme words that parent-proxy authorisation recognises.
extern const std::string kSchemeNegotiate;  // "Negotiate"
extern const std::string kSchemeNTLM;       // "NTLM"

}  // namespace Tarnwick
