// Credentials from the Secret Service (the test session runs an unlocked
// gnome-keyring): the oldest item of a service wins; a keyring that is
// missing or does not answer gives no credentials within the time limit.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Keychain.h"
#include "tests/fixtures/ServiceSession.h"

namespace Tarnwick {
namespace {

// Each test process its own service name: the tests share one keyring.
std::string uniqueService() { return "Tarnwick test " + std::to_string(getpid()); }

// Makes one item the way an outside tool would, with the attributes service and account. printf %s
// adds no newline, so the stored secret is exactly the password given, and a percent sign in it
// stays literal. The values stand between single quotes in the shell command: spaces are fine, a
// single quote would end the argument early.
void store(const std::string& service, const std::string& account, const std::string& password) {
  const std::string command = "printf %s '" + password + "' | timeout 20 secret-tool store --label='" + service +
                              "' service '" + service + "' account '" + account + "'";
  // The status of a pipeline is that of its last command, so a failed or timed-out secret-tool
  // shows here. ASSERT leaves this helper only; the calling test goes on.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

class KeychainItems : public ::testing::Test {
 protected:
  // Runs after a failed assertion too. Clearing by service alone matches its items whatever their
  // account, so nothing is left for the next test, which has the same service name when it runs in
  // the same process.
  void TearDown() override { std::system(("timeout 20 secret-tool clear service '" + service + "'").c_str()); }
  const std::string service = uniqueService();
};

TEST_F(KeychainItems, OldestItemOfTheServiceGivesAccountAndPassword) {
  store(service, "alice", "pw of alice");
  // Creation times have whole seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // With 1.1 s between the two, the whole seconds always differ: 10.0 and 11.1 give 10 and 11,
  // 10.95 and 12.05 give 10 and 12. Within one second "oldest" would be undecided.
  store(service, "bob", "pw of bob");
  store(service + " other", "carol", "pw of carol");
  KeychainLookup found = Keychain::firstAccount(service, std::chrono::seconds(15));
  // TearDown clears the fixture's own service name, so the item of this second service has to be
  // removed here.
  std::system(("timeout 20 secret-tool clear service '" + service + " other'").c_str());
  EXPECT_EQ(found.problem, "");
  EXPECT_EQ(found.account, std::optional<std::string>("alice"));
  EXPECT_EQ(found.password, std::optional<std::string>("pw of alice"));
}

// An empty result is not a failure: the problem stays empty while both optionals are unset. That
// is how a caller tells "no credentials" from "no keyring".
TEST_F(KeychainItems, NoItemGivesNothingAndNoProblem) {
  KeychainLookup found = Keychain::firstAccount(service, std::chrono::seconds(15));
  EXPECT_EQ(found.problem, "");
  EXPECT_EQ(found.account, std::nullopt);
  EXPECT_EQ(found.password, std::nullopt);
}

// The writes of the settings application, mixed with an item made by
// another tool: one item per account, updated in place, listed oldest first.
TEST_F(KeychainItems, StoreUpdatesInPlaceAndRemoveDeletesOneAccount) {
  store(service, "a", "pw of a");
  // The empty string means success for store and remove; any other text is the problem.
  EXPECT_EQ(Keychain::store(service, "b", "pw of b", std::chrono::seconds(15)), "");
  EXPECT_EQ(Keychain::accounts(service, std::chrono::seconds(15)).accounts, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Keychain::password(service, "b", std::chrono::seconds(15)).password, std::optional<std::string>("pw of b"));

  // The item of "a" came from secret-tool, so this store has to find an item it did not make. Had
  // it added a second one, the count below would be 3, not 2.
  EXPECT_EQ(Keychain::store(service, "a", "new pw of a", std::chrono::seconds(15)), "");
  KeychainLookup first = Keychain::firstAccount(service, std::chrono::seconds(15));
  EXPECT_EQ(first.account, std::optional<std::string>("a")) << "updated in place, so still the oldest";
  EXPECT_EQ(first.password, std::optional<std::string>("new pw of a"));
  EXPECT_EQ(Keychain::accounts(service, std::chrono::seconds(15)).accounts.size(), 2u);

  EXPECT_EQ(Keychain::store(service, "A", "", std::chrono::seconds(15)), "") << "another account: case counts";
  // An empty password is a value: the optional is set and holds "", unlike the nullopt of an
  // account without an item.
  EXPECT_EQ(Keychain::password(service, "A", std::chrono::seconds(15)).password, std::optional<std::string>(""));
  EXPECT_EQ(Keychain::remove(service, "a", std::chrono::seconds(15)), "");
  // Removing an account that has no item counts as success, so a caller need not look first.
  EXPECT_EQ(Keychain::remove(service, "nobody", std::chrono::seconds(15)), "");
  // "A" survives the removal of "a", and comes after "b" because it was stored later.
  EXPECT_EQ(Keychain::accounts(service, std::chrono::seconds(15)).accounts, (std::vector<std::string>{"b", "A"}));
  EXPECT_EQ(Keychain::password(service, "a", std::chrono::seconds(15)).account, std::nullopt);
}

TEST(Keychain, LockedKeyringGivesNoCredentialsAndNoPrompt) {
  // A keyring of our own: locking the shared one would disturb other tests.
  Testing::ServiceSession session({true, true});
  session.storeCredentials("dora", "locked away");
  // Without the lock the lookup would simply find dora, so the test stops if locking fails.
  ASSERT_TRUE(session.lockKeyring());
  // The fixture's storeCredentials takes no service name; it files its items under this one, as
  // the listing at the end of the next test confirms.
  KeychainLookup found = Keychain::firstAccount("Tarnwick (Remote Proxy Credentials)", std::chrono::seconds(15));
  EXPECT_EQ(found.problem, "the keyring is locked");
  EXPECT_EQ(found.account, std::nullopt);
  EXPECT_EQ(found.password, std::nullopt);
}

TEST(Keychain, StoreIntoALockedKeyringFailsWithinTheLimitAndKeepsTheItem) {
  Testing::ServiceSession session({true, true});
  session.storeCredentials("dora", "locked away");
  ASSERT_TRUE(session.lockKeyring());
  const std::string service = "Tarnwick (Remote Proxy Credentials)";
  const auto start = std::chrono::steady_clock::now();
  // The two stores take different paths: dora has an item that would be updated, erin would need a
  // new one. Both need the keyring unlocked.
  const std::string updated = Keychain::store(service, "dora", "new secret", std::chrono::seconds(5));
  const std::string created = Keychain::store(service, "erin", "new secret", std::chrono::seconds(5));
  // Two calls of at most 5 s each make 10 s, plus 1 s of slack.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(11));
  EXPECT_NE(updated, "");
  EXPECT_NE(created, "");
  // The problem text may end up in a log or on screen, so it must not carry the password.
  EXPECT_EQ(updated.find("new secret"), std::string::npos);
  // The list can still be read while the keyring is locked, since account names are attributes and
  // not secrets. It shows that erin was not created and dora was not lost.
  EXPECT_EQ(Keychain::accounts(service, std::chrono::seconds(15)).accounts, std::vector<std::string>{"dora"});
}

TEST(Keychain, MissingBusGivesAProblemAtOnce) {
  // This changes the environment of the whole process and is not undone. Tests that need the real
  // bus must not follow in the same process; the next test sets an address of its own.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tarnwick-test-bus", 1);
  const auto start = std::chrono::steady_clock::now();
  KeychainLookup found = Keychain::firstAccount(uniqueService(), std::chrono::seconds(10));
  // The bound lies below the 10 s limit passed in, so the problem must come from the failed
  // connection and not from the limit running out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
  EXPECT_NE(found.problem, "");
  EXPECT_EQ(found.account, std::nullopt);
  EXPECT_EQ(found.password, std::nullopt);
}

TEST(Keychain, SilentBusEndsAtTheTimeLimit) {
  // A socket that accepts connections and never says a word.
  const std::string path = "/tmp/tarnwick-silent-bus-" + std::to_string(getpid());
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  // bind fails if the path exists, as it could after a killed run with the same process id.
  unlink(path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // No accept call is needed: the kernel completes connections into the backlog. The client can
  // connect and send, then waits for the first reply of the handshake.
  ASSERT_EQ(listen(listener, 8), 0);
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);

  // The limit has to cover connecting to the bus as well: this lookup never gets as far as a
  // question to the keyring.
  KeychainLookup found = Keychain::firstAccount(uniqueService(), std::chrono::milliseconds(500));
  EXPECT_EQ(found.problem, "the keyring did not answer in time");
  EXPECT_EQ(found.account, std::nullopt);
  // The listener stays open until the lookup has returned; closed earlier, it would turn this into
  // the missing-bus case.
  close(listener);
  unlink(path.c_str());
}

}  // namespace
}  // namespace Tarnwick
