// A session bus that stops reading (its daemon is stopped): posts still
// return at once and the flush before an exit gives up at its time limit.
// A program of its own, because it joins a private bus before anything
// else in the process connects.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/DistributedNotificationCenter.h"
#include "platform/RunningService.h"
#include "tests/fixtures/ServiceSession.h"

namespace Tarnwick {
namespace {

using namespace std::chrono_literals;

// The parent process of `pid`, from /proc.
pid_t parentOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t end = text.rfind(')');  // after the command name, which may hold spaces
  return end == std::string::npos ? -1 : static_cast<pid_t>(std::atol(text.c_str() + end + 4));
}

// Whether `work`, run on a thread of its own, ends within `limit`. A thread
// that does not is left to end later.
bool endsWithin(std::chrono::seconds limit, std::function<void()> work) {
  auto ended = std::make_shared<std::promise<void>>();
  std::future<void> future = ended->get_future();
  std::thread([ended, work = std::move(work)] {
    work();
    ended->set_value();
  }).detach();
  return future.wait_for(limit) == std::future_status::ready;
}

TEST(StalledBus, PostsNeverWaitAndTheFlushGivesUp) {
  Testing::ServiceSession session;
  auto& center = DistributedNotificationCenter::defaultCenter();
  ASSERT_TRUE(center.isConnected());
  const std::optional<uint32_t> daemon = busNameOwnerProcessId("org.freedesktop.DBus");
  ASSERT_TRUE(daemon);
  // Only ever the private bus of this test, never the one others share.
  ASSERT_EQ(parentOf(static_cast<pid_t>(*daemon)), ::getpid());
  ASSERT_EQ(::kill(static_cast<pid_t>(*daemon), SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{static_cast<pid_t>(*daemon)};

  // Far more than the socket buffers hold, so bytes stay queued.
  const std::string big(1 << 20, 'x');
  EXPECT_TRUE(endsWithin(30s, [&center, big] {
    for (int i = 0; i < 32; ++i) center.post("org.tarnwick.Tarnwick.distributed-notifications.test-stalled", big);
  })) << "a post waited for the bus";
  EXPECT_TRUE(endsWithin(30s, [&center] { center.flush(200); })) << "the flush did not give up";
}

// A bus that takes the connection and then says nothing: connecting gives up
// instead of holding start-up for ever.
TEST(StalledBus, ABusThatNeverAnswersIsGivenUp) {
  char dir[] = "/tmp/tarnwick-mutebus.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/bus";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  // Accepts and keeps every connection open without a word.
  std::thread mute([listener] {
    std::vector<int> held;
    for (int fd; (fd = ::accept(listener, nullptr, nullptr)) >= 0;) held.push_back(fd);
    for (int fd : held) ::close(fd);
  });
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);

  auto& center = DistributedNotificationCenter::defaultCenter();
  auto connected = std::make_shared<std::atomic<bool>>(true);
  EXPECT_TRUE(endsWithin(30s, [&center, connected] { *connected = center.isConnected(); }))
      << "connecting waited for a bus that never answers";
  EXPECT_FALSE(*connected);
  ::shutdown(listener, SHUT_RDWR);
  ::close(listener);
  mute.join();
  ::unlink(path.c_str());
  ::rmdir(dir);
}

}  // namespace
}  // namespace Tarnwick
