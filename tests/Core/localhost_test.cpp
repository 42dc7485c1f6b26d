// The machine's own names, the self-test's host names and the cutting of
// registered sockets.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <sstream>
#include <thread>

#include <Poco/Exception.h>
#include <Poco/Net/DNS.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/String.h>

#include "Core/AbortRegistry.h"
#include "Core/ConnectivityProbe.h"
#include "Core/LocalhostDetector.h"
#include "tests/fixtures/EngineFixture.h"

namespace Tarnwick::Testing {
namespace {

TEST(LocalhostDetector, LoopbackNamesAreKnownAtOnce) {
  LocalhostDetector detector;
  EXPECT_TRUE(detector.isLocalhost("127.0.0.1"));
  EXPECT_TRUE(detector.isLocalhost("::1"));
  EXPECT_TRUE(detector.isLocalhost("LocalHost"));
  EXPECT_FALSE(detector.isLocalhost(""));
  EXPECT_FALSE(detector.isLocalhost("example.invalid"));
}

TEST(LocalhostDetector, MachineNameIsFoundInAnyCase) {
  const std::string name = Poco::Net::DNS::hostName();
  LocalhostDetector detector;
  bool found = false;
  for (int i = 0; i < 2000 && !found; ++i) {
    found = detector.isLocalhost(Poco::toUpper(name));
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(found) << name;
  EXPECT_FALSE(detector.isLocalhost(""));
}

TEST(LocalhostDetector, EachDistinctErrorIsLoggedOncePerRun) {
  LocalhostDetector detector;
  auto listener = std::make_shared<RecordingListener>();
  Poco::Net::HostEntry entry;
  auto fail = [](const std::string& text) {
    return [text]() -> Poco::Net::HostEntry { throw Poco::Net::HostNotFoundException(text); };
  };
  auto succeed = [] { return Poco::Net::HostEntry(); };

  // Without a listener nothing is logged nor remembered.
  detector.LogAndDiscardExceptions("Resolving x", &entry, fail("x"));
  detector.setEventListener(listener);
  detector.LogAndDiscardExceptions("Resolving x", &entry, fail("x"));
  detector.LogAndDiscardExceptions("Resolving x", &entry, fail("x"));
  detector.LogAndDiscardExceptions("Resolving x", &entry, fail("y"));
  detector.LogAndDiscardExceptions("Resolving x", &entry, succeed);
  detector.LogAndDiscardExceptions("Resolving x", &entry, fail("y"));
  detector.LogAndDiscardExceptions("", &entry, fail("silent"));
  detector.LogAndDiscardExceptions("Resolving z", &entry, []() -> Poco::Net::HostEntry { throw 42; });

  std::vector<std::string> mine;
  for (const std::string& line : listener->logs())
    if (line.rfind("Resolving x", 0) == 0 || line.rfind("Resolving z", 0) == 0 ||
        line.find("silent") != std::string::npos)
      mine.push_back(line);
  EXPECT_EQ(mine, (std::vector<std::string>{
                      "Resolving x: Host not found: x",
                      "Resolving x: Host not found: y",
                      "Resolving x: Host not found: y",
                      "Resolving z: unknown C++ exception",
                  }));
}

// The detector's own cycle runs while others call the step: what it
// remembers must survive callers on several threads.
TEST(LocalhostDetector, StepsFromSeveralThreadsAtOnce) {
  LocalhostDetector detector;
  auto listener = std::make_shared<RecordingListener>();
  detector.setEventListener(listener);
  constexpr int kSteps = 3000;
  auto caller = [&detector](const std::string& name) {
    Poco::Net::HostEntry entry;
    for (int i = 0; i < kSteps; ++i) {
      const std::string description = "Resolving " + name + std::to_string(i);
      detector.LogAndDiscardExceptions(description, &entry,
                                       [&]() -> Poco::Net::HostEntry { throw Poco::Net::HostNotFoundException(name); });
    }
  };
  std::thread first(caller, "a");
  std::thread second(caller, "b");
  first.join();
  second.join();
  size_t mine = 0;
  for (const std::string& line : listener->logs())
    if (line.rfind("Resolving a", 0) == 0 || line.rfind("Resolving b", 0) == 0) ++mine;
  EXPECT_EQ(mine, 2u * kSteps);
}

// "%x%x%x%x.address.invalid": 4 to 32 lower-case hexadecimal digits.
bool isProbeHost(const std::string& host) {
  const std::string suffix = ".address.invalid";
  if (host.size() <= suffix.size() || host.compare(host.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  const std::string digits = host.substr(0, host.size() - suffix.size());
  return digits.size() >= 4 && digits.size() <= 32 && digits.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(ConnectivityProbe, HostIsRandomPerRequest) {
  const std::string first = randomProbeHost();
  const std::string second = randomProbeHost();
  EXPECT_TRUE(isProbeHost(first)) << first;
  EXPECT_TRUE(isProbeHost(second)) << second;
  EXPECT_NE(first, second);
}

// Records the head of the one request it serves.
class HeadRecorder : public ExchangeHandler {
 public:
  explicit HeadRecorder(std::promise<std::string>* head) : _head(head) {}
  void handleExchange(ClientExchange& exchange) override {
    std::ostringstream text;
    exchange.request.write(text);
    exchange.response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_BAD_GATEWAY);
    exchange.response.send();
    _head->set_value(text.str());
  }

 private:
  std::promise<std::string>* _head;
};

TEST(ConnectivityProbe, SendsTheMarkedHeadRequestThroughTheProxy) {
  std::promise<std::string> head;
  HandlerHarness proxy(Settings(), [&head](std::shared_ptr<ServerContext>, std::shared_ptr<const Settings>) {
    return new HeadRecorder(&head);
  });
  startConnectivityProbe("127.0.0.1", proxy.port());
  auto received = head.get_future();
  ASSERT_EQ(received.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const std::string text = received.get();
  const std::string::size_type hostStart = text.find("http://") + 7;
  const std::string::size_type hostEnd = text.find_first_of(":/", hostStart);
  EXPECT_EQ(text.rfind("HEAD http://", 0), 0u) << text;
  EXPECT_TRUE(isProbeHost(text.substr(hostStart, hostEnd - hostStart))) << text;
  EXPECT_NE(text.find(" HTTP/1.0\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\nX-Tarnwick-What: " + std::string(kSelfTestHeaderValue) + "\r\n"), std::string::npos);
  EXPECT_EQ(text.find("Proxy-Authorization"), std::string::npos) << text;
}

TEST(AbortRegistry, AbortCutsBlockedReadsOfRegisteredSockets) {
  Poco::Net::ServerSocket server(Poco::Net::SocketAddress("127.0.0.1", 0));
  Poco::Net::StreamSocket client(server.address());
  Poco::Net::StreamSocket accepted = server.acceptConnection();
  AbortRegistry registry;
  auto reader = std::async(std::launch::async, [&] {
    AbortRegistration registration(registry, accepted);
    char byte;
    return accepted.receiveBytes(&byte, 1);
  });
  // The reader is blocked until the registry cuts its socket (it may have
  // registered a moment after this first call, hence the repetition).
  std::future_status status = std::future_status::timeout;
  for (int i = 0; i < 400 && status != std::future_status::ready; ++i) {
    registry.abortAll();
    status = reader.wait_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(status, std::future_status::ready);
  EXPECT_EQ(reader.get(), 0);
}

}  // namespace
}  // namespace Tarnwick::Testing
