#include "service/RouteCheck.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <thread>

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/NullStream.h>
#include <Poco/StreamCopier.h>
#include <Poco/URI.h>

#include "Core/ConnectivityProbe.h"
#include "Core/DumpMasking.h"
#include "platform/DefaultsSuite.h"
#include "platform/MainLoop.h"
#include "platform/sync/CondVar.h"
#include "platform/sync/Mutex.h"
#include "service/CommandLine.h"
#include "service/PacAnswerer.h"
#include "service/ParentCredentials.h"
#include "service/SettingsBridge.h"
#include "service/SettingsFromDefaults.h"
#include "shared/TarnwickModel.h"

namespace Tarnwick {

namespace {

// After the answer, the engine delivers the record as the exchange ends.
constexpr std::chrono::seconds kRecordWait{10};

const char* statusName(int status) {
  static const char* const names[] = {
      "Unknown",           "Stopped",     "BindFailed",  "NoRequests", "PACDownloadProblem", "PACExecuteProblem",
      "ConnectionFailing", "AuthFailing", "WorkingWell", "Restarting", "ConnectingDirectly"};
  return status >= 0 && status <= ConnectingDirectly ? names[status] : "?";
}

const char* schemeName(AuthType::Enum type) {
  switch (type) {
    case AuthType::BASIC: return "Basic";
    case AuthType::DIGEST: return "Digest";
    case AuthType::NTLM: return "NTLM";
    case AuthType::KERBEROS: return "Kerberos";
    case AuthType::NONE: return "none asked for";
    case AuthType::UNKNOWN: break;
  }
  return "unknown";
}

void say(const std::string& line) { std::printf("%s\n", line.c_str()); }

// The engine's side of the check: its lines are printed as they come, its
// record is kept for the summary, its PAC questions answered as the service does.
class CheckListener final : public EventListener, public ProxyAutoConfigurationDelegate {
 public:
  CheckListener() : _pac([](const std::string& line) { say("  log: " + line); }) {}

  void log(const std::string& line) override { say("  log: " + line); }
  void requestFinished(const FinishedRequestInfo& info) override {
    MutexLock lock(_mutex);
    _record = info;
    _recorded.notifyAll();
  }
  void statusChanged(uint32_t) override {}
  void executeProxyAutoConfiguration(const std::string& pacURL, const std::string& targetURL,
                                     std::vector<ProxySpec>* proxies, int* error) override {
    const PacAnswer answer = _pac.answer(pacURL, targetURL, proxies);
    if (answer != PacAnswer::Proxies && error) *error = pacErrorCode(answer);
  }

  void setOwnPort(uint16_t port) { _pac.setOwnPort(port); }
  std::optional<FinishedRequestInfo> waitForRecord() EXCLUDES(_mutex) {
    MutexLock lock(_mutex);
    const auto deadline = std::chrono::steady_clock::now() + kRecordWait;
    while (!_record && std::chrono::steady_clock::now() < deadline) _recorded.waitUntil(_mutex, deadline);
    return _record;
  }

 private:
  PacAnswerer _pac;
  Mutex _mutex;
  CondVar _recorded;
  std::optional<FinishedRequestInfo> _record GUARDED_BY(_mutex);
};

struct Answer {
  int status = 0;  // 0: none
  std::string reason;
  std::string failure;  // why no answer came
};

// One request for `target` through the engine at 127.0.0.1:`port`; the body
// of the answer is read and dropped.
Answer sendThrough(uint16_t port, const Poco::URI& target) {
  Answer answer;
  try {
    Poco::Net::HTTPClientSession session("127.0.0.1", port);
    session.setTimeout(Poco::Timespan(120, 0));
    const bool tunnel = target.getScheme() == "https";
    const std::string authority = target.getHost() + ":" + std::to_string(target.getPort());
    Poco::Net::HTTPRequest request(tunnel ? Poco::Net::HTTPRequest::HTTP_CONNECT : Poco::Net::HTTPRequest::HTTP_GET,
                                   tunnel ? authority : target.toString(), Poco::Net::HTTPMessage::HTTP_1_1);
    request.setHost(tunnel ? authority : target.getAuthority());
    request.set("User-Agent", "TarnwickService-check");
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::istream& body = session.receiveResponse(response);
    answer.status = response.getStatus();
    answer.reason = response.getReason();
    if (!tunnel) {
      Poco::NullOutputStream drop;
      Poco::StreamCopier::copyStream(body, drop);
    }
    session.reset();
  } catch (const Poco::Exception& e) {
    answer.failure = e.displayText();
  }
  return answer;
}

}  // namespace

int runRouteCheck(const std::optional<std::string>& url) {
  const bool probe = !url;
  const std::string target = url ? *url : "http://" + randomProbeHost() + "/";
  Poco::URI uri;
  try {
    uri = Poco::URI(target);
  } catch (const Poco::Exception&) {
  }
  if (!isValidURL(target) || (uri.getScheme() != "http" && uri.getScheme() != "https") || uri.getHost().empty()) {
    std::fprintf(stderr, "TarnwickService: --check takes an http:// or https:// URL, not '%s'\n",
                 maskUserInfo(target).c_str());
    return kUsageExitStatus;
  }

  TWTarnwickModel::registerAppGroupDefaults();
  DefaultsSuite defaults = DefaultsSuite::applicationGroupSuite();
  say("Settings file: " + defaults.filePath());
  if (const std::optional<std::string> problem = settingsFileProblem(defaults))
    say("  it cannot be used (the service keeps or starts without it): " + *problem);
  const ParentCredentials found = findParentCredentials();
  say(describeCredentials(found));
  if (!found.credentials.problem.empty()) say("  keyring: " + found.credentials.problem);
  if (!found.systemdProblem.empty()) say("  systemd: " + found.systemdProblem);
  Settings settings = buildSettings(defaults, found.credentials, 100,
                                    [](const std::string& line) { say("Settings: " + line); });
  for (const std::string& line : unmatchableBypassPatterns(defaults)) say("Settings: " + line);
  // A port of the system's choosing on loopback: the configured one may be
  // the running service's, and nothing else is to reach this engine.
  settings.mutable_server()->set_port(0);
  settings.mutable_server()->set_test_connectivity_on_start(false);
  say(describeRoute(settings));
  say(std::string("Request: ") + (uri.getScheme() == "https" ? "CONNECT " : "GET ") + maskUserInfo(target) +
      (probe ? " (a host that cannot exist, as the self-test uses)" : ""));

  auto listener = std::make_shared<CheckListener>();
  std::unique_ptr<Server> server(CreateServer());
  server->setEventListener(listener);
  server->setProxyAutoConfigurationDelegate(listener);
  server->SetSettings(settings);
  server->Start();
  const Statistics started = server->GetStatistics();
  if (started.serverStatus == BindFailed) {
    std::fprintf(stderr, "TarnwickService: check failed: no loopback port for the check (%s)\n",
                 started.ipv4Error.c_str());
    return 1;
  }
  listener->setOwnPort(started.boundPort);

  // PAC scripts run on the main loop, so the request goes from a thread of its own.
  Answer answer;
  std::optional<FinishedRequestInfo> record;
  Statistics statistics;
  std::thread worker([&] {
    answer = sendThrough(started.boundPort, uri);
    record = listener->waitForRecord();
    statistics = server->GetStatistics();
    server->Stop();
    MainLoop::postToMainThread([] { MainLoop::quit(); });
  });
  MainLoop::run();
  worker.join();

  if (record) {
    say("Exchange:");
    std::istringstream dump(record->communication_dump());
    for (std::string line; std::getline(dump, line);) say("  | " + line);
    if (record->parent_proxy_type() == ProxyType::HTTP)
      say("Parent proxy: " + record->parent_proxy_address() + ":" + std::to_string(record->parent_proxy_port()));
    else
      say("Parent proxy: none (direct)");
    if (record->has_auth_type())
      say(std::string("Scheme used: ") + schemeName(record->auth_type()) +
          (record->auth_principal().empty() ? "" : " as '" + record->auth_principal() + "'"));
  }
  if (answer.status)
    say("Answer: " + std::to_string(answer.status) + " " + answer.reason);
  else
    say("Answer: none (" + answer.failure + ")");
  say("Status: " + std::to_string(statistics.serverStatus) + " " + statusName(statistics.serverStatus) +
      (statistics.lastExceptionText.empty() ? "" : ": " + statistics.lastExceptionText));

  const bool routeWorked = statistics.serverStatus == WorkingWell || statistics.serverStatus == ConnectingDirectly;
  const bool fromTarget = record && record->result_type() <= RequestLogLevel::HTTP_5xx;
  if (answer.status && routeWorked && (probe || fromTarget)) {
    say(probe ? "Result: the route works; the parent answered (the probe's host does not exist)."
              : "Result: the target answered.");
    return 0;
  }
  std::string why = !statistics.lastExceptionText.empty() ? statistics.lastExceptionText
                    : !answer.failure.empty()             ? answer.failure
                                                          : std::string("the answer did not come from the target");
  if (probe && record && record->parent_proxy_type() != ProxyType::HTTP)
    why += " (the route is direct: give a URL to check it)";
  std::fprintf(stderr, "TarnwickService: check failed: %s\n", why.c_str());
  return 1;
}

}  // namespace Tarnwick
