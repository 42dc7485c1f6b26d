// The service's event listener: request dumps and log lines in the logger
// "full_requests", channel swaps under writes, the latest-requests ring and
// its posts while the logging pane keeps pinging (on a private bus).
#include <atomic>
#include <thread>

#include <Poco/Channel.h>
#include <Poco/Exception.h>
#include <Poco/Message.h>
#include <gtest/gtest.h>

#include "platform/DistributedNotificationCenter.h"
#include "platform/MainLoop.h"
#include "platform/Timer.h"
#include "service/TWTarnwickServiceAppDelegate.h"
#include "service/TarnwickDelegate.h"
#include "shared/Constants.h"
#include "shared/LatestRequestsRing.h"
#include "tests/fixtures/ServiceSession.h"

namespace Tarnwick {
namespace {

const std::string kSeparator(65, '-');

class CapturingChannel : public Poco::Channel {
 public:
  void log(const Poco::Message& message) override {
    std::lock_guard<std::mutex> lock(_mutex);
    EXPECT_EQ(message.getPriority(), Poco::Message::PRIO_CRITICAL);
    EXPECT_EQ(message.getSource(), "full_requests");
    _lines.push_back(message.getText());
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _lines;
  }

 private:
  std::mutex _mutex;
  std::vector<std::string> _lines;
};

class FailingChannel : public Poco::Channel {
 public:
  void log(const Poco::Message&) override { throw Poco::WriteFileException("disk full"); }
};

FinishedRequestInfo finished(int resultType, const std::string& dump, uint32_t serial = 0) {
  FinishedRequestInfo info;
  info.set_result_type(static_cast<RequestLogLevel::Enum>(resultType));
  info.set_communication_dump(dump);
  info.set_serial_number(serial);
  return info;
}

std::shared_ptr<TarnwickDelegate> makeListener(TarnwickDelegate::Clock clock = std::chrono::steady_clock::now) {
  Poco::Logger& logger = Poco::Logger::get("full_requests");
  logger.setLevel(Poco::Message::PRIO_WARNING);
  return std::make_shared<TarnwickDelegate>(kMinimumDumpedResultType, &logger,
                                            std::weak_ptr<TWTarnwickServiceAppDelegate>(), std::move(clock));
}

TEST(RequestLog, DumpsFromTheThresholdOneLinePerMessage) {
  auto listener = makeListener();
  Poco::AutoPtr<CapturingChannel> channel(new CapturingChannel);
  listener->setChannel(channel);
  listener->requestFinished(finished(RequestLogLevel::HTTP_4xx, "not dumped"));
  listener->requestFinished(finished(RequestLogLevel::HTTP_5xx, "a\nb\n"));
  listener->requestFinished(finished(RequestLogLevel::ALWAYS, "c\n\nd"));
  listener->requestFinished(finished(RequestLogLevel::COMMUNICATION_FAILURE, ""));
  listener->log("a line");
  EXPECT_EQ(channel->lines(), (std::vector<std::string>{kSeparator, "a", "b", kSeparator, "c", "", "d", kSeparator,
                                                        kSeparator, "a line"}));
  // Without a channel (KeepErrorLog off) everything is dropped, quietly.
  listener->setChannel(nullptr);
  listener->log("dropped");
  listener->requestFinished(finished(RequestLogLevel::BUG, "dropped"));
  EXPECT_EQ(channel->lines().size(), 10u);
}

TEST(RequestLog, ConcurrentEntriesStayWholeWhileTheChannelIsSwapped) {
  auto listener = makeListener();
  Poco::AutoPtr<CapturingChannel> first(new CapturingChannel), second(new CapturingChannel);
  Poco::AutoPtr<FailingChannel> failing(new FailingChannel);
  listener->setChannel(first);
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 6; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string id = std::to_string(t) + "/" + std::to_string(i);
        EXPECT_NO_THROW(listener->requestFinished(finished(RequestLogLevel::BUG, id + "\n" + id + "\n" + id)));
        EXPECT_NO_THROW(listener->log(id));
      }
    });
  }
  // The main thread replaces the channel as reloads do, also by one that fails.
  std::thread swapper([&] {
    for (int i = 0; !done; ++i) {
      Poco::AutoPtr<Poco::Channel> next;
      switch (i % 4) {
        case 0: next = second; break;
        case 1: next = failing; break;
        case 2: next = first; break;
        default: break;
      }
      listener->setChannel(next);
    }
  });
  for (auto& writer : writers) writer.join();
  done = true;
  swapper.join();
  listener->setChannel(nullptr);
  for (auto* channel : {first.get(), second.get()}) {
    const auto lines = channel->lines();
    for (size_t i = 0; i < lines.size();) {
      ASSERT_EQ(lines[i], kSeparator) << "entry at " << i;
      ASSERT_LT(i + 1, lines.size());
      const std::string id = lines[i + 1];
      size_t n = 1;
      while (i + n < lines.size() && lines[i + n] != kSeparator) {
        EXPECT_EQ(lines[i + n], id);
        ++n;
      }
      EXPECT_TRUE(n == 2 || n == 4) << "an entry of " << n - 1 << " lines";
      i += n;
    }
  }
}

TEST(LatestRequests, RingKeepsTheLastHundred) {
  auto listener = makeListener();
  for (uint32_t serial = 1; serial <= 250; ++serial)
    listener->requestFinished(finished(RequestLogLevel::HTTP_OK, "", serial));
  LatestRequests ring = listener->latestRequests();
  ASSERT_EQ(ring.circular_buffer_size(), 100);
  EXPECT_EQ(ring.starting_index(), 50u);
  EXPECT_EQ(ring.circular_buffer(50).serial_number(), 151u);
  EXPECT_EQ(ring.circular_buffer(49).serial_number(), 250u);
}

// Counts "latest-requests" posts; a marker posted after each step tells when
// every earlier post has arrived (one connection keeps their order).
class Posts {
 public:
  Posts() {
    auto& center = DistributedNotificationCenter::defaultCenter();
    center.addObserver(kLatestRequestsNotification, [this](const std::string&, const std::optional<std::string>& o) {
      ++_count;
      _last = o.value_or("");
    });
    center.addObserver(_marker, [this](const std::string&, const std::optional<std::string>&) { MainLoop::quit(); });
  }
  // Posts seen since the previous call.
  int since() {
    DistributedNotificationCenter::defaultCenter().post(_marker);
    auto limit = Timer::scheduledTimer(10, false, [](Timer&) { MainLoop::quit(); });
    MainLoop::run();
    limit->invalidate();
    int seen = _count - _reported;
    _reported = _count;
    return seen;
  }
  const std::string& last() const { return _last; }

 private:
  const std::string _marker = "org.tarnwick.Tarnwick.distributed-notifications.test-marker";
  int _count = 0, _reported = 0;
  std::string _last;
};

TEST(LatestRequests, PostsWhileThePingIsYoungerThanTenSeconds) {
  ::Tarnwick::Testing::ServiceSession session;
  auto now = std::chrono::steady_clock::now();
  auto listener = makeListener([&] { return now; });
  Posts posts;
  listener->requestFinished(finished(RequestLogLevel::HTTP_OK, ""));
  EXPECT_EQ(posts.since(), 0) << "no ping yet";

  listener->latestRequestsPing(std::nullopt);
  EXPECT_EQ(posts.since(), 0) << "a ping without object only refreshes";
  now += std::chrono::milliseconds(9900);
  listener->requestFinished(finished(RequestLogLevel::HTTP_OK, ""));
  EXPECT_EQ(posts.since(), 1);
  now += std::chrono::milliseconds(100);
  listener->requestFinished(finished(RequestLogLevel::HTTP_OK, ""));
  EXPECT_EQ(posts.since(), 0) << "10.0 s after the ping";

  listener->latestRequestsPing(std::string("YES"));
  EXPECT_EQ(posts.since(), 1) << "YES posts at once";
  LatestRequests ring;
  ASSERT_TRUE(latestRequestsFromJson(posts.last(), ring));
  EXPECT_EQ(ring.circular_buffer_size(), 3);
  // With the error log off the ring and its posts go on.
  listener->setChannel(nullptr);
  listener->requestFinished(finished(RequestLogLevel::BUG, "x"));
  EXPECT_EQ(posts.since(), 1);
}

TEST(StatusReport, CompactJsonWithFourMembers) {
  Statistics statistics;
  statistics.serverStatus = WorkingWell;
  statistics.boundPort = 8079;
  EXPECT_EQ(statusReportJSON(statistics),
            R"({"LastExceptionText":"","LastSuccessfulAuthMethod":"","LocalPort":8079,"ServerStatus":8})");
  statistics.lastSuccessfulAuthMethod = "NTLM";
  statistics.lastExceptionText = "bad \xff byte \"quoted\"";
  EXPECT_EQ(statusReportJSON(statistics),
            "{\"LastExceptionText\":\"bad \xEF\xBF\xBD byte \\\"quoted\\\"\",\"LastSuccessfulAuthMethod\":\"NTLM\","
            "\"LocalPort\":8079,\"ServerStatus\":8}");
}

}  // namespace
}  // namespace Tarnwick
