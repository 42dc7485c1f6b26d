// The buffered request body: where it is kept by size, and that every
// replay sends the same bytes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>

#include "Core/RequestBody.h"
#include "tests/fixtures/Bytes.h"
#include "tests/fixtures/ProcessStatus.h"

namespace Tarnwick {
namespace {

constexpr size_t kLimit = 1000;

// Sends the whole body through a socket pair and returns what arrived.
std::string replay(RequestBody& body) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return "socketpair failed";
  ::fcntl(pair[0], F_SETFL, O_NONBLOCK);
  auto received = std::async(std::launch::async, [fd = pair[1]] {
    std::string bytes;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<size_t>(n));
    return bytes;
  });
  for (Poco::Int64 sent = 0; sent < body.size();) {
    const size_t n = body.sendSome(pair[0], sent, 100000);
    if (n == 0) ::usleep(1000);  // the reader catches up
    sent += static_cast<Poco::Int64>(n);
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

}  // namespace
}  // namespace Tarnwick
