// The service's event listener: request dumps and log lines in the logger
// "full_requests", channel swaps under writes, the latest-requests ring and
// its posts while the logging pane keeps pinging (on a private bus).
#include <algorithm>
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

// The 65 dashes that begin each entry of the listener. The tests compare whole lines with it to
// find where one entry ends and the next begins, so no dump line in them may equal it.
const std::string kSeparator(65, '-');

// Stores the text of each message and checks its priority and source on the way. The writers of
// the swap test call log() from several threads, so the list is guarded by the mutex.
class CapturingChannel : public Poco::Channel {
 public:
  void log(const Poco::Message& message) override {
    std::lock_guard<std::mutex> lock(_mutex);
    EXPECT_EQ(message.getPriority(), Poco::Message::PRIO_CRITICAL);
    EXPECT_EQ(message.getSource(), "full_requests");
    _lines.push_back(message.getText());
  }
  std::vector<std::string> lines() {
    // The return value is a copy made under the lock, so a caller can walk through it while other
    // threads go on logging.
    std::lock_guard<std::mutex> lock(_mutex);
    return _lines;
  }

 private:
  std::mutex _mutex;
  std::vector<std::string> _lines;
};

// Stands for a log that cannot be written: each message throws, and the listener has to keep that
// exception from its callers.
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

std::shared_ptr<TarnwickDelegate> makeListener(LatestRequestsPublisher::Clock clock = std::chrono::steady_clock::now) {
  Poco::Logger& logger = Poco::Logger::get("full_requests");
  logger.setLevel(Poco::Message::PRIO_WARNING);
  return std::make_shared<TarnwickDelegate>(kMinimumDumpedResultType, &logger,
                                            std::weak_ptr<TWTarnwickServiceAppDelegate>(), std::move(clock));
}

TEST(RequestLog, DumpsFromTheThresholdOneLinePerMessage) {
  auto listener = makeListener();
  // The AutoPtr takes over the reference of the new object and keeps the channel alive after
  // setChannel(nullptr), so its lines can still be read at the end.
  Poco::AutoPtr<CapturingChannel> channel(new CapturingChannel);
  listener->setChannel(channel);
  listener->requestFinished(finished(RequestLogLevel::HTTP_4xx, "not dumped"));
  listener->requestFinished(finished(RequestLogLevel::HTTP_5xx, "a\nb\n"));
  listener->requestFinished(finished(RequestLogLevel::ALWAYS, "c\n\nd"));
  listener->requestFinished(finished(RequestLogLevel::COMMUNICATION_FAILURE, ""));
  listener->log("a line");
  // A newline at the end of a dump adds no empty line ("a\nb\n" gives two lines), an empty line in
  // the middle stays, and an empty dump leaves the separator alone. The 4xx request lies below the
  // threshold and leaves nothing.
  EXPECT_EQ(channel->lines(), (std::vector<std::string>{kSeparator, "a", "b", kSeparator, "c", "", "d", kSeparator,
                                                        kSeparator, "a line"}));
  // Without a channel (KeepErrorLog off) everything is dropped, quietly.
  listener->setChannel(nullptr);
  listener->log("dropped");
  listener->requestFinished(finished(RequestLogLevel::BUG, "dropped"));
  // Still the lines from before: 3 for "a" and "b", 4 for "c" to "d", 1 for the empty dump and 2
  // for the log line, separators included.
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
        // Thread and round make the id unique, as in "3/17", so a line that strayed in from
        // another entry shows up as a different id.
        const std::string id = std::to_string(t) + "/" + std::to_string(i);
        // While the failing channel is installed, each message throws inside the listener. Nothing
        // of that may reach the thread that reports a request.
        EXPECT_NO_THROW(listener->requestFinished(finished(RequestLogLevel::BUG, id + "\n" + id + "\n" + id)));
        EXPECT_NO_THROW(listener->log(id));
      }
    });
  }
  // The main thread replaces the channel as reloads do, also by one that fails.
  std::thread swapper([&] {
    // Goes round through four states: second, failing, first and no channel at all. Entries that
    // meet the failing or the null channel are lost, so the checks below look at the shape of the
    // entries and not at their number.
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
  // Set only when the writers are done, so the swapping covers all their writes. The swapper must
  // be joined before the channel is taken away, or it could install one again.
  done = true;
  swapper.join();
  listener->setChannel(nullptr);
  for (auto* channel : {first.get(), second.get()}) {
    const auto lines = channel->lines();
    for (size_t i = 0; i < lines.size();) {
      ASSERT_EQ(lines[i], kSeparator) << "entry at " << i;
      ASSERT_LT(i + 1, lines.size());
      const std::string id = lines[i + 1];
      // Counts the lines of the entry with its separator. The loop stops at the next separator or
      // at the end, and i then moves on by n to the next entry.
      size_t n = 1;
      while (i + n < lines.size() && lines[i + n] != kSeparator) {
        EXPECT_EQ(lines[i + n], id);
        ++n;
      }
      // A log() entry has 2 lines and a dump of three ids has 4. A count of 3 would mean a dump
      // torn apart by a channel swap.
      EXPECT_TRUE(n == 2 || n == 4) << "an entry of " << n - 1 << " lines";
      i += n;
    }
  }
}

TEST(LatestRequests, RingKeepsTheLastHundred) {
  auto listener = makeListener();
  for (uint32_t serial = 1; serial <= 250; ++serial)
    listener->requestFinished(finished(RequestLogLevel::HTTP_OK, "", serial));
  LatestRequests ring = listener->latestRequests().ring();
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
    center.addObserver(_marker, [](const std::string&, const std::optional<std::string>&) { MainLoop::quit(); });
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
  // _reported is the value of _count at the last since(), which returns the difference.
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

  listener->latestRequests().ping(std::nullopt);
  EXPECT_EQ(posts.since(), 0) << "a ping without object only refreshes";
  now += std::chrono::milliseconds(9900);
  listener->requestFinished(finished(RequestLogLevel::HTTP_OK, ""));
  EXPECT_EQ(posts.since(), 1);
  now += std::chrono::milliseconds(100);
  listener->requestFinished(finished(RequestLogLevel::HTTP_OK, ""));
  EXPECT_EQ(posts.since(), 0) << "10.0 s after the ping";

  listener->latestRequests().ping(std::string("YES"));
  EXPECT_EQ(posts.since(), 1) << "YES posts at once";
  LatestRequests ring;
  ASSERT_TRUE(latestRequestsFromJson(posts.last(), ring));
  EXPECT_EQ(ring.circular_buffer_size(), 3);
  // With the error log off the ring and its posts go on.
  listener->setChannel(nullptr);
  now += kLatestRequestsPostGap;
  listener->requestFinished(finished(RequestLogLevel::BUG, "x"));
  EXPECT_EQ(posts.since(), 1);
}

TEST(LatestRequests, ABurstGivesFewPostsAndTheLastCarriesTheLatestRing) {
  ::Tarnwick::Testing::ServiceSession session;
  auto listener = makeListener();
  Posts posts;
  listener->latestRequests().ping(std::string("YES"));
  EXPECT_EQ(posts.since(), 1) << "the answer to YES goes at once";

  const auto started = std::chrono::steady_clock::now();
  std::atomic<uint32_t> serial{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < 250; ++i) {
        listener->requestFinished(finished(RequestLogLevel::HTTP_OK, std::string(2000, 'd'), ++serial));
        if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  // The main loop runs meanwhile: the posts at the ends of the gaps are its timers.
  std::thread waiter([&] {
    for (auto& worker : workers) worker.join();
    MainLoop::postToMainThread([] { MainLoop::quit(); });
  });
  MainLoop::run();
  waiter.join();
  const auto burst = std::chrono::steady_clock::now() - started;
  auto settle = Timer::scheduledTimer(std::chrono::duration<double>(kLatestRequestsPostGap * 3).count(), false,
                                      [](Timer&) { MainLoop::quit(); });
  MainLoop::run();
  const int seen = posts.since();
  // One per gap, and one at the end of the last gap.
  const int bound = static_cast<int>(burst / kLatestRequestsPostGap) + 2;
  EXPECT_GE(seen, 1);
  EXPECT_LE(seen, bound) << "1000 requests in " << std::chrono::duration<double>(burst).count() << " s";
  EXPECT_EQ(posts.last(), latestRequestsToJson(listener->latestRequests().ring()))
      << "the last post carries the latest ring";
  LatestRequests ring;
  ASSERT_TRUE(latestRequestsFromJson(posts.last(), ring));
  uint32_t newest = 0;
  for (const FinishedRequestInfo* record : ringOrder(ring)) newest = std::max(newest, record->serial_number());
  EXPECT_EQ(newest, 1000u);
}

// The engine builds a request's dump only for the error log, and for every
// request while the logging pane keeps pinging.
TEST(LatestRequests, DumpsWantedForTheErrorLogAndWhileThePaneWatches) {
  auto now = std::chrono::steady_clock::now();
  auto listener = makeListener([&] { return now; });
  EXPECT_FALSE(listener->wantsDump(finished(RequestLogLevel::HTTP_4xx, "")));
  EXPECT_TRUE(listener->wantsDump(finished(RequestLogLevel::HTTP_5xx, "")));
  listener->latestRequests().ping(std::nullopt);
  EXPECT_TRUE(listener->wantsDump(finished(RequestLogLevel::HTTP_OK, "")));
  now += kLatestRequestsPingWindow;
  EXPECT_FALSE(listener->wantsDump(finished(RequestLogLevel::HTTP_OK, ""))) << "the pings stopped";
  EXPECT_TRUE(listener->wantsDump(finished(RequestLogLevel::COMMUNICATION_FAILURE, "")));
}

TEST(LatestRequests, LongDumpsAreCutInTheRingAndWholeInTheErrorLog) {
  auto listener = makeListener();
  Poco::AutoPtr<CapturingChannel> channel(new CapturingChannel);
  listener->setChannel(channel);
  const std::string line(999, 'h');
  std::string dump;
  for (int i = 0; i < 720; ++i) dump += line + "\n";  // 720 KB of header lines
  dump += "\xc3\xa9";                                 // a character that must not be split
  listener->requestFinished(finished(RequestLogLevel::HTTP_5xx, dump, 7));
  listener->requestFinished(finished(RequestLogLevel::HTTP_OK, "short\ndump", 8));
  const LatestRequests ring = listener->latestRequests().ring();
  const std::string& kept = ring.circular_buffer(0).communication_dump();
  EXPECT_EQ(kept.substr(0, kLatestRequestsDumpBytes), dump.substr(0, kLatestRequestsDumpBytes));
  EXPECT_EQ(kept.substr(kLatestRequestsDumpBytes),
            "\n[dump cut here: " + std::to_string(dump.size() - kLatestRequestsDumpBytes) + " more bytes]");
  EXPECT_EQ(ring.circular_buffer(1).communication_dump(), "short\ndump");
  // The error log has every line.
  const auto lines = channel->lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 720);
  EXPECT_EQ(lines.back(), "\xc3\xa9");
  listener->setChannel(nullptr);

  // A cut never splits a character.
  std::string accents;
  while (accents.size() < kLatestRequestsDumpBytes + 10) accents += "\xc3\xa9";
  accents = "x" + accents;  // the limit falls inside a character
  listener->requestFinished(finished(RequestLogLevel::HTTP_OK, accents, 9));
  const std::string cut = listener->latestRequests().ring().circular_buffer(2).communication_dump();
  EXPECT_EQ(cut.substr(0, cut.find('\n')), accents.substr(0, kLatestRequestsDumpBytes - 1));
}

TEST(StatusReport, CompactJsonWithFourMembers) {
  Statistics statistics;
  statistics.serverStatus = WorkingWell;
  statistics.boundPort = 8079;
  EXPECT_EQ(statusReportJSON(statistics),
            R"({"LastExceptionText":"","LastSuccessfulAuthMethod":"","LocalPort":8079,"ServerStatus":8})");
  statistics.lastSuccessfulAuthMethod = "NTLM";
  // A lone 0xff is not valid UTF-8, which both JSON and D-Bus strings require. It comes out as the
  // replacement character U+FFFD, the bytes EF BF BD, and the quotes are escaped.
  statistics.lastExceptionText = "bad \xff byte \"quoted\"";
  EXPECT_EQ(statusReportJSON(statistics),
            "{\"LastExceptionText\":\"bad \xEF\xBF\xBD byte \\\"quoted\\\"\",\"LastSuccessfulAuthMethod\":\"NTLM\","
            "\"LocalPort\":8079,\"ServerStatus\":8}");
}

}  // namespace
}  // namespace Tarnwick
