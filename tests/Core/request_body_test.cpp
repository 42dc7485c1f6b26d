// The buffered request body: where it is kept by size, and that every
// replay sends the same bytes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>

#include "Core/BodyPipe.h"
#include "Core/RequestBody.h"
#include "tests/fixtures/Bytes.h"
#include "tests/fixtures/ProcessStatus.h"

namespace Tarnwick {
namespace {

constexpr size_t kLimit = 1000;

// Sends the body from `from` on through a socket pair and returns what
// arrived; a send that raises fails the test.
std::string replay(RequestBody& body, Poco::Int64 from = 0) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return "socketpair failed";
  ::fcntl(pair[0], F_SETFL, O_NONBLOCK);
  auto received = std::async(std::launch::async, [fd = pair[1]] {
    std::string bytes;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<size_t>(n));
    return bytes;
  });
  try {
    for (Poco::Int64 sent = from; sent < body.size();) {
      const size_t n = body.sendSome(pair[0], sent, 100000);
      if (n == 0) ::usleep(1000);  // the reader catches up
      sent += static_cast<Poco::Int64>(n);
    }
  } catch (const Poco::Exception& e) {
    ADD_FAILURE() << e.displayText();
  }
  ::close(pair[0]);
  std::string bytes = received.get();
  ::close(pair[1]);
  return bytes;
}

TEST(RequestBody, KeptInMemoryUpToTheLimitThenInAFileAndReplayedWhole) {
  const struct {
    size_t size;
    bool inFile;
  } cases[] = {{0, false}, {kLimit, false}, {kLimit + 1, true}, {700 * 1000, true}};  // the last beyond a read window
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string bytes = Testing::pattern(0, c.size);
    RequestBody body(kLimit);
    std::istringstream in(bytes);
    body.readFrom(in);
    EXPECT_EQ(static_cast<Poco::Int64>(c.size), body.size());
    EXPECT_EQ(c.inFile, body.inFile());
    EXPECT_EQ(bytes, replay(body));
    EXPECT_EQ(bytes, replay(body));  // the next leg gets the same
  }
}

// A body that no leg sends again is sent as it comes and drops what it
// sent: the memory part refills from a later offset, and once it can grow
// no further (its limit, or the budget taken by other bodies) the file holds
// what follows it. Every offset sends the byte read for it.
TEST(RequestBody, SentAsItComesPastAReleaseAndIntoTheFile) {
  for (const bool budgetTaken : {false, true}) {
    SCOPED_TRACE(budgetTaken ? "the budget taken" : "the memory part full");
    const std::string bytes = Testing::pattern(0, 20 * 600);
    RequestBody body(budgetTaken ? RequestBody::kMemoryLimit : kLimit);
    size_t taken = 0;
    std::string arrived;
    // One piece goes out alone, then two come in before each send, so that
    // the refilled memory part grows.
    for (size_t at = 0; at < bytes.size(); at += 600) {
      ASSERT_EQ(600u, body.appendRead(600, [&](char* buffer, size_t size) {
        return bytes.copy(buffer, std::min<size_t>(size, 600), at);
      }));
      if ((at / 600) % 2 != 0) continue;
      arrived += replay(body, static_cast<Poco::Int64>(arrived.size()));
      body.release();
      if (budgetTaken && taken == 0) taken = RequestBody::takeMemory(RequestBody::kMemoryBudget);
    }
    arrived += replay(body, static_cast<Poco::Int64>(arrived.size()));
    RequestBody::giveMemory(taken);
    EXPECT_TRUE(body.inFile());
    EXPECT_TRUE(arrived == bytes);
  }
}

TEST(RequestBody, SwapAndClearLetTheFileGo) {
  const std::string dir = RequestBody::makeSpillDirectories().front();
  const size_t before = Testing::openFilesIn(dir).size();
  RequestBody body(kLimit);
  std::istringstream in(Testing::pattern(0, 5000));
  body.readFrom(in);
  EXPECT_EQ(before + 1, Testing::openFilesIn(dir).size());
  RequestBody other;
  other.swap(body);
  EXPECT_TRUE(body.empty());
  EXPECT_EQ(5000, other.size());
  other.clear();
  EXPECT_EQ(before, Testing::openFilesIn(dir).size());
}

// A cache folder that cannot hold files gives way to the runtime folder.
TEST(RequestBody, UnusableCacheFolderFallsBackToTheRuntimeFolder) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr) GTEST_SKIP() << "no runtime folder";
  const std::string notAFolder = std::string(runtime) + "/not-a-folder";
  { std::ofstream(notAFolder) << "x"; }
  const char* previous = std::getenv("XDG_CACHE_HOME");
  const std::optional<std::string> kept = previous ? std::optional<std::string>(previous) : std::nullopt;
  ::setenv("XDG_CACHE_HOME", notAFolder.c_str(), 1);
  {
    RequestBody body(kLimit);
    std::istringstream in(Testing::pattern(0, 5000));
    body.readFrom(in);
    EXPECT_TRUE(body.inFile());
    EXPECT_EQ(1u, Testing::openFilesIn(runtime).size());
  }
  EXPECT_TRUE(Testing::openFilesIn(runtime).empty());
  if (kept) {
    ::setenv("XDG_CACHE_HOME", kept->c_str(), 1);
  } else {
    ::unsetenv("XDG_CACHE_HOME");
  }
  std::filesystem::remove(notAFolder);
}

// The pipe between a client's socket and a peer's passes the bytes
// unchanged, and a client that has nothing now makes it look full only
// while bytes wait in it: not when it is empty, nor when all it had is in
// the piece that the peer's full socket has not taken yet (the engine would
// then never look at the client again, and a client that stalls would
// never be timed out).
TEST(BodyPipe, PassesTheBytesAndHasRoomWhenTheClientHasNothing) {
  int client[2];
  int peer[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, client), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, peer), 0);
  ::fcntl(client[0], F_SETFL, O_NONBLOCK);
  ::fcntl(peer[0], F_SETFL, O_NONBLOCK);
  BodyPipe pipe;
  ASSERT_TRUE(pipe.valid());
  EXPECT_EQ(pipe.fillFrom(client[0], BodyPipe::kCapacity), -1);
  EXPECT_GT(pipe.room(), 0u);
  // The peer takes nothing for now.
  const std::string filler(4096, 'f');
  size_t filled = 0;
  for (ssize_t n; (n = ::send(peer[0], filler.data(), filler.size(), MSG_NOSIGNAL)) > 0;)
    filled += static_cast<size_t>(n);
  const std::string body = Testing::pattern(0, 3000);
  ASSERT_EQ(::write(client[1], body.data(), 2000), 2000);
  EXPECT_EQ(pipe.fillFrom(client[0], BodyPipe::kCapacity), 2000);
  EXPECT_EQ(pipe.fillFrom(client[0], BodyPipe::kCapacity), -1);
  EXPECT_EQ(pipe.room(), 0u);                                // bytes wait in the pipe: it may be out of slots
  EXPECT_EQ(pipe.sendTo(peer[0], BodyPipe::kCapacity), 0u);  // the piece holds them now
  EXPECT_EQ(pipe.size(), 2000u);
  EXPECT_EQ(pipe.fillFrom(client[0], BodyPipe::kCapacity), -1);
  EXPECT_GT(pipe.room(), 0u);
  ASSERT_EQ(::write(client[1], body.data() + 2000, 1000), 1000);
  EXPECT_EQ(pipe.fillFrom(client[0], BodyPipe::kCapacity), 1000);
  auto received = std::async(std::launch::async, [fd = peer[1], total = filled + body.size()] {
    std::string bytes;
    char buffer[65536];
    for (ssize_t n; bytes.size() < total && (n = ::read(fd, buffer, sizeof buffer)) > 0;)
      bytes.append(buffer, static_cast<size_t>(n));
    return bytes;
  });
  while (pipe.size() > 0) {
    if (pipe.sendTo(peer[0], BodyPipe::kCapacity) == 0) ::usleep(1000);  // the reader catches up
  }
  const std::string bytes = received.get();
  EXPECT_EQ(bytes.substr(0, filled), std::string(filled, 'f'));
  EXPECT_TRUE(bytes.substr(filled) == body);
  for (const int fd : {client[0], client[1], peer[0], peer[1]}) ::close(fd);
}

}  // namespace
}  // namespace Tarnwick
