// The lock wrappers: clang turns a broken lock rule into a compile error
// (what the clang build relies on), and a condition wait gives the mutex
// back while it waits and holds it again afterwards.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/sync/CondVar.h"
#include "platform/sync/Mutex.h"
#include "platform/sync/SharedMutex.h"

namespace Tarnwick {
namespace {

struct CompileResult {
  bool ok;
  std::string output;
};

// Compiles `body` after the wrapper headers with the clang build's checks.
CompileResult compileWithClang(const std::string& body) {
  const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                     ("tw_annotations_" + std::to_string(::getpid()) + ".cpp");
  std::ofstream(file) << "#include \"platform/sync/CondVar.h\"\n"
                         "#include \"platform/sync/Mutex.h\"\n"
                         "#include \"platform/sync/SharedMutex.h\"\n"
                         "using namespace Tarnwick;\n"
                      << body << "\n";
  const std::string command = "clang++ -std=c++20 -fsyntax-only -Wthread-safety -Werror=thread-safety -I'" +
                              std::string(TARNWICK_SOURCE_DIR) + "' '" + file.string() + "' 2>&1";
  CompileResult result{false, ""};
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, got);
  result.ok = ::pclose(pipe) == 0;
  std::filesystem::remove(file);
  return result;
}

TEST(LockAnnotations, RulesKeptCompile) {
  const CompileResult result = compileWithClang(R"(
    struct S {
      Mutex mu;
      SharedMutex rw;
      CondVar cv;
      int x GUARDED_BY(mu) = 0;
      int y GUARDED_BY(rw) = 0;
      void held() REQUIRES(mu) { ++x; }
      void takes() EXCLUDES(mu) { MutexLock lock(mu); held(); }
      int read() { ReaderLock lock(rw); return y; }
      void write() { WriterLock lock(rw); y = 1; }
      void relock() { MutexLock lock(mu); lock.unlock(); lock.lock(); x = 2; }
      void wait() { MutexLock lock(mu); while (x == 0) cv.wait(mu); }
    };
  )");
  EXPECT_TRUE(result.ok) << result.output;
}

TEST(LockAnnotations, BrokenRulesFailToCompile) {
  const struct {
    const char* rule;
    const char* body;
  } cases[] = {
      {"write without the lock", "struct S { Mutex mu; int x GUARDED_BY(mu) = 0; void f() { x = 1; } };"},
      {"read without the lock", "struct S { Mutex mu; int x GUARDED_BY(mu) = 0; int f() { return x; } };"},
      {"call without the required lock", "struct S { Mutex mu; void g() REQUIRES(mu); void f() { g(); } };"},
      {"call with an excluded lock held",
       "struct S { Mutex mu; void g() EXCLUDES(mu); void f() { MutexLock lock(mu); g(); } };"},
      {"write under a reader lock",
       "struct S { SharedMutex rw; int y GUARDED_BY(rw) = 0; void f() { ReaderLock lock(rw); y = 1; } };"},
      {"access after unlocking in the scope",
       "struct S { Mutex mu; int x GUARDED_BY(mu) = 0; void f() { MutexLock lock(mu); lock.unlock(); x = 1; } };"},
      {"wait without the lock", "struct S { Mutex mu; CondVar cv; void f() { cv.wait(mu); } };"},
      {"lock taken and not released", "struct S { Mutex mu; void f() { mu.lock(); } };"},
  };
  for (const auto& c : cases) {
    const CompileResult result = compileWithClang(c.body);
    EXPECT_FALSE(result.ok) << c.rule;
    // Failed because of the rule, not because the snippet does not parse.
    EXPECT_NE(result.output.find("-Werror,-Wthread-safety"), std::string::npos) << c.rule << "\n" << result.output;
  }
}

TEST(CondVar, WaitGivesTheMutexBackAndRetakesIt) {
  Mutex mutex;
  CondVar changed;
  bool done = false;
  MutexLock lock(mutex);
  // The helper can only take the mutex while the wait has let go of it.
  std::thread helper([&] {
    MutexLock helperLock(mutex);
    done = true;
    changed.notifyAll();
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done && changed.waitUntil(mutex, deadline)) {
  }
  EXPECT_TRUE(done);
  lock.unlock();
  helper.join();

  // A deadline that has passed: false at once.
  lock.lock();
  EXPECT_FALSE(changed.waitUntil(mutex, std::chrono::steady_clock::now() - std::chrono::seconds(1)));
}

}  // namespace
}  // namespace Tarnwick
