// Notifications over the session bus (the tests run inside dbus-run-session):
// observers by name on the main loop, posts from any thread, the command
// line of the documentation, and the running-service name.
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "platform/DistributedNotificationCenter.h"
#include "platform/MainLoop.h"
#include "platform/RunningService.h"
#include "platform/Timer.h"
#include "tests/fixtures/MainLoopWait.h"

namespace Tarnwick {
namespace {

// One delivered notification as the observer saw it. An object of nullopt means that none came
// along, which differs from an empty string. The thread is kept to check where the observer ran.
struct Received {
  std::string name;
  std::optional<std::string> object;
  std::thread::id thread;
};

// A name of this process only: the tests share one bus.
std::string uniqueName(const std::string& verb) {
  return "org.tarnwick.Tarnwick.distributed-notifications.test" + std::to_string(getpid()) + "-" + verb;
}

// Six posts go out and four must arrive: the one under the other name and the one whose name is
// invalid UTF-8 are not delivered to this observer.
TEST(Notifications, ObserversGetTheirNameOnlyOnTheMainLoop) {
  auto& center = DistributedNotificationCenter::defaultCenter();
  ASSERT_TRUE(center.isConnected());
  const std::string wanted = uniqueName("wanted"), other = uniqueName("other");
  std::vector<Received> received;
  unsigned token = center.addObserver(wanted, [&](const std::string& name, const std::optional<std::string>& object) {
    received.push_back({name, object, std::this_thread::get_id()});
  });
  ASSERT_NE(token, 0u);
  // Posting from a second thread shows that the observers still run on the main thread. That
  // thread is joined before the loop starts.
  std::thread([&] {
    center.post(other, std::string("not for us"));
    center.post(wanted, std::string("{\"a\":1}"));
    center.post(wanted);
    center.post(wanted, std::string("bad \xff\xfe utf-8"));
    center.post(wanted + "\xff", std::string("bad name"));
    center.post(wanted, std::string("last"));
  }).join();
  Testing::runMainLoopUntil([&] { return received.size() >= 4; }, std::chrono::seconds(10));
  // An ASSERT, because the lines below index the list and would read past its end if fewer had
  // arrived.
  ASSERT_EQ(received.size(), 4u);
  EXPECT_EQ(received[0].object, std::optional<std::string>("{\"a\":1}"));
  EXPECT_EQ(received[1].object, std::nullopt);
  EXPECT_EQ(received[2].object, std::nullopt);  // invalid UTF-8 is left out, the name still arrives
  EXPECT_EQ(received[3].object, std::optional<std::string>("last"));
  for (const auto& r : received) {
    EXPECT_EQ(r.name, wanted);
    EXPECT_EQ(r.thread, std::this_thread::get_id());
  }
  center.removeObserver(token);
  center.post(wanted, std::string("after removal"));
  // Sends out what is queued, so that the notification is really on its way before the wait below
  // begins.
  center.flush();
  // That nothing arrives cannot be waited for with a condition, so the loop runs for a fixed time
  // and the count must still be 4.
  auto stop = Timer::scheduledTimer(0.3, false, [](Timer&) { MainLoop::quit(); });
  MainLoop::run();
  EXPECT_EQ(received.size(), 4u);
}

TEST(Notifications, TheDocumentedShellCommandReachesObservers) {
  auto& center = DistributedNotificationCenter::defaultCenter();
  const std::string name = uniqueName("from-shell");
  std::vector<Received> received;
  center.addObserver(name, [&](const std::string& n, const std::optional<std::string>& object) {
    received.push_back({n, object, std::this_thread::get_id()});
  });
  // std::system blocks until the command ends, so the commands run on their own thread while the
  // main thread keeps the loop going.
  std::thread shell([&] {
    const std::string emit =
        "timeout 10 gdbus emit --session --object-path /org/tarnwick/Tarnwick --signal "
        "org.tarnwick.Tarnwick.DistributedNotifications.Notification ";
    // The shell removes the double quotes and gdbus reads the single quotes as string syntax. The
    // boolean says whether there is an object: with false the empty string is ignored and the
    // observer gets nullopt.
    EXPECT_EQ(std::system((emit + "\"'" + name + "'\" false \"''\"").c_str()), 0);
    EXPECT_EQ(std::system((emit + "\"'" + name + "'\" true \"'YES'\"").c_str()), 0);
    // A signal of another shape is ignored, not a crash.
    EXPECT_EQ(std::system((emit + "\"'" + name + "'\" 42").c_str()), 0);
  });
  Testing::runMainLoopUntil([&] { return received.size() >= 2; }, std::chrono::seconds(10));
  // The wait ends after two notifications, perhaps before the third command is through; the join
  // makes sure that its exit status is checked as well.
  shell.join();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].object, std::nullopt);
  EXPECT_EQ(received[1].object, std::optional<std::string>("YES"));
}

TEST(RunningService, OwnsItsNameAndTellsItsProcess) {
  const std::string name = "org.tarnwick.Tarnwick.test" + std::to_string(getpid());
  // Nobody owns the name yet, and that is reported as nullopt.
  EXPECT_EQ(busNameOwnerProcessId(name), std::nullopt);
  std::string problem;
  EXPECT_EQ(claimBusName(name, &problem), BusNameClaim::Owned) << problem;
  // Claiming a name that this process holds already must again give Owned, not Taken.
  EXPECT_EQ(claimBusName(name, &problem), BusNameClaim::Owned) << problem;
  EXPECT_EQ(busNameOwnerProcessId(name), std::optional<uint32_t>(getpid()));
}

// A second connection of our own that owns `name`: it stands for the service
// that runs already. Nullptr (and `problem`) on failure.
GDBusConnection* otherConnectionOwning(const std::string& name, std::string* problem) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  GDBusConnection* other = address ? g_dbus_connection_new_for_address_sync(
                                         address,
                                         GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                         nullptr, nullptr, &error)
                                   : nullptr;
  g_free(address);
  GVariant* reply = other ? g_dbus_connection_call_sync(other, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                        "org.freedesktop.DBus", "RequestName",
                                                        g_variant_new("(su)", name.c_str(), 4u), G_VARIANT_TYPE("(u)"),
                                                        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error)
                          : nullptr;
  if (!reply) {
    *problem = error ? error->message : "unknown error";
    g_clear_error(&error);
    if (other) g_object_unref(other);
    return nullptr;
  }
  g_variant_unref(reply);
  return other;
}

void closeConnection(GDBusConnection* connection) {
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
}

TEST(RunningService, NameOfAnotherConnectionIsTaken) {
  const std::string name = "org.tarnwick.Tarnwick.test" + std::to_string(getpid());
  std::string problem;
  GDBusConnection* other = otherConnectionOwning(name, &problem);
  ASSERT_TRUE(other) << problem;

  EXPECT_EQ(claimBusName(name, &problem), BusNameClaim::Taken) << problem;
  EXPECT_NE(busNameOwnerProcessId(name), std::nullopt);
  closeConnection(other);
}

// The watch answers on the main loop, never from the call that makes it: no
// owner, then the owner's process, then no owner once its connection closed.
TEST(RunningService, AWatchFollowsTheOwnerOnTheMainLoop) {
  const std::string name = "org.tarnwick.Tarnwick.watched" + std::to_string(getpid());
  std::vector<std::optional<uint32_t>> seen;
  auto watch = std::make_unique<BusNameWatch>(name, [&](std::optional<uint32_t> pid) { seen.push_back(pid); });
  EXPECT_TRUE(seen.empty());
  ASSERT_TRUE(Testing::runMainLoopUntil([&] { return !seen.empty(); }));
  EXPECT_EQ(seen.back(), std::nullopt);

  std::string problem;
  GDBusConnection* other = otherConnectionOwning(name, &problem);
  ASSERT_TRUE(other) << problem;
  ASSERT_TRUE(Testing::runMainLoopUntil([&] { return seen.back() == std::optional<uint32_t>(getpid()); }));
  closeConnection(other);
  ASSERT_TRUE(Testing::runMainLoopUntil([&] { return !seen.back(); }));

  // A watch that has gone says nothing more: by the time a newer watch has
  // seen the next owner, the old one would have been told too.
  watch.reset();
  const size_t before = seen.size();
  other = otherConnectionOwning(name, &problem);
  ASSERT_TRUE(other) << problem;
  std::optional<uint32_t> newer;
  BusNameWatch next(name, [&](std::optional<uint32_t> pid) { newer = pid; });
  ASSERT_TRUE(Testing::runMainLoopUntil([&] { return newer.has_value(); }));
  EXPECT_EQ(seen.size(), before);
  closeConnection(other);
}

// The owner changes while the watch's question for the old owner's process
// is in flight: the old owner's connection closes and another takes the
// name. The answer about the old owner (an error by then) is dropped: the
// watch tells "no owner" once, for the old owner leaving, then the new
// owner's process, and nothing stale after or between.
TEST(RunningService, AWatchDropsTheAnswerAboutAnOwnerThatHasLeft) {
  const std::string name = "org.tarnwick.Tarnwick.moving" + std::to_string(getpid());
  std::string problem;
  GDBusConnection* first = otherConnectionOwning(name, &problem);
  ASSERT_TRUE(first) << problem;
  std::vector<std::optional<uint32_t>> seen;
  BusNameWatch watch(name, [&](std::optional<uint32_t> pid) { seen.push_back(pid); });
  // The bus answers in order: once this has, it has told the watch (still
  // unread, the loop has not run) that the first connection owns the name.
  ASSERT_NE(busNameOwnerProcessId(name), std::nullopt);
  closeConnection(first);
  GDBusConnection* second = otherConnectionOwning(name, &problem);
  ASSERT_TRUE(second) << problem;
  ASSERT_TRUE(Testing::runMainLoopUntil([&] { return !seen.empty() && seen.back().has_value(); }));
  // Whatever was on its way to the watch has arrived once a signal sent
  // after it has.
  auto& center = DistributedNotificationCenter::defaultCenter();
  const std::string marker = uniqueName("marker");
  bool marked = false;
  unsigned token = center.addObserver(marker,
                                      [&](const std::string&, const std::optional<std::string>&) { marked = true; });
  center.post(marker);
  ASSERT_TRUE(Testing::runMainLoopUntil([&] { return marked; }));
  center.removeObserver(token);
  const std::vector<std::optional<uint32_t>> expected{std::nullopt, uint32_t(getpid())};
  EXPECT_EQ(seen, expected);
  closeConnection(second);
}

}  // namespace
}  // namespace Tarnwick
