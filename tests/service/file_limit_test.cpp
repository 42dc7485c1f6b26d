// Raising the open-file limit and the connection estimate, over stand-ins
// for getrlimit, setrlimit and the system's per-process maximum.
#include <gtest/gtest.h>

#include "service/OpenFileLimit.h"

namespace Tarnwick {
namespace {

// Answers with the values a test sets and records what it is asked to do. A successful set does
// not change `limit`, so reading again would still give the starting values.
struct FakeSystem {
  bool readable = true;
  // The soft limit comes first, then the hard one. The table test replaces the hard limit for each
  // case and leaves the soft one at 256.
  rlimit limit{256, 200};
  std::optional<int32_t> maxFiles;
  int failingSets = 0;  // the first N setrlimit calls fail with EPERM
  std::vector<rlim_t> setSoftLimits;

  // The returned functions hold `this`, so the FakeSystem must outlive them and stay where it is.
  FileLimitCalls calls() {
    return {[this](rlimit& out) {
              out = limit;
              return readable;
            },
            [this](const rlimit& in, int& error) {
              // Recorded before the outcome is decided, so refused attempts are in the list too.
              setSoftLimits.push_back(in.rlim_cur);
              EXPECT_EQ(in.rlim_max, limit.rlim_max) << "the hard limit never changes";
              // Counts down with each call: with 1, the first call is refused and the second
              // succeeds.
              if (failingSets-- > 0) {
                error = EPERM;
                return false;
              }
              return true;
            },
            [this] { return maxFiles; }};
  }
};

TEST(OpenFileLimit, EstimatesAndLines) {
  // clang-format off
  struct Case {
    const char* what;
    rlim_t hard;
    std::optional<int32_t> maxFiles;
    int failingSets;
    // In the order tried: first the smaller of the hard limit and the system maximum, with 10240
    // standing in when there is no maximum, then 10240 if that was refused.
    std::vector<rlim_t> softLimitsTried;
    // The expected numbers fit (soft limit - 100) / 2 with a floor of 100: 24576 gives 12238 and
    // 10240 gives 5070, while 200 would give 50 and 40 a negative number, so both expect 100. If
    // no limit could be set it is 0.
    int64_t estimate;
    const char* line;
  } cases[] = {
      {"hard 200, no system maximum (Linux)", 200, std::nullopt, 0, {200}, 100,
       "Estimated max simultaneous connections: 100 (according to the open-file limit RLIMIT_NOFILE=200)"},
      {"unlimited hard limit", RLIM_INFINITY, 24576, 0, {24576}, 12238,
       "Estimated max simultaneous connections: 12238 (according to the open-file limit RLIMIT_NOFILE=24576)"},
      {"first attempt refused", RLIM_INFINITY, 24576, 1, {24576, 10240}, 5070,
       "Estimated max simultaneous connections: 5070 (according to the open-file limit RLIMIT_NOFILE=10240)"},
      {"both attempts refused", RLIM_INFINITY, 24576, 2, {24576, 10240}, 0, "setrlimit failed, arg=10240 errno=1"},
      {"hard 40 stays small but signed", 40, std::nullopt, 0, {40}, 100,
       "Estimated max simultaneous connections: 100 (according to the open-file limit RLIMIT_NOFILE=40)"},
      {"hard limit above the maximum", 1048576, std::nullopt, 0, {10240}, 5070,
       "Estimated max simultaneous connections: 5070 (according to the open-file limit RLIMIT_NOFILE=10240)"},
  };
  // clang-format on
  for (const Case& c : cases) {
    FakeSystem system;
    system.limit.rlim_max = c.hard;
    system.maxFiles = c.maxFiles;
    system.failingSets = c.failingSets;
    ConnectionEstimate estimate = raiseOpenFileLimit(system.calls());
    EXPECT_EQ(estimate.maxConnections, c.estimate) << c.what;
    EXPECT_EQ(estimate.line, c.line) << c.what;
    EXPECT_EQ(system.setSoftLimits, c.softLimitsTried) << c.what;
  }
}

TEST(OpenFileLimit, UnreadableLimitsChangeNothing) {
  FakeSystem system;
  system.readable = false;
  ConnectionEstimate estimate = raiseOpenFileLimit(system.calls());
  EXPECT_EQ(estimate.maxConnections, 0);
  EXPECT_EQ(estimate.line, "");
  EXPECT_TRUE(system.setSoftLimits.empty());
}

}  // namespace
}  // namespace Tarnwick
