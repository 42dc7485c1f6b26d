// The one way statistics change, and who is told.
#include <gtest/gtest.h>

#include "Core/ServerContext.h"
#include "tests/fixtures/EngineFixture.h"

namespace Tarnwick::Testing {
namespace {

TEST(ServerContext, StatusChangesNotifyOnlyWhenTheCodeChanges) {
  ServerContext context;
  // Without a listener the change is recorded and nobody is told.
  context.updateStatistics([](Statistics& s) { s.serverStatus = NoRequests; });
  EXPECT_EQ(context.statistics().serverStatus, NoRequests);

  auto first = std::make_shared<RecordingListener>();
  context.setEventListener(first);
  context.updateStatistics([](Statistics& s) { s.serverStatus = NoRequests; });
  context.updateStatistics([](Statistics& s) { ++s.requestCount; });
  context.updateStatistics([](Statistics& s) { s.serverStatus = WorkingWell; });
  EXPECT_EQ(first->statuses(), std::vector<uint32_t>{WorkingWell});

  auto second = std::make_shared<RecordingListener>();
  context.setEventListener(second);
  context.updateStatistics([](Statistics& s) { s.serverStatus = AuthFailing; });
  EXPECT_EQ(first->statuses(), std::vector<uint32_t>{WorkingWell});
  EXPECT_EQ(second->statuses(), std::vector<uint32_t>{AuthFailing});
}

// A listener may read the statistics from inside statusChanged: the lock is
// released by then.
class ReadingListener : public RecordingListener {
 public:
  explicit ReadingListener(ServerContext* context) : _context(context) {}
  void statusChanged(uint32_t status) override {
    seen = _context->statistics().serverStatus;
    RecordingListener::statusChanged(status);
  }
  int seen = 0;

 private:
  ServerContext* _context;
};

TEST(ServerContext, NotificationRunsOutsideTheLock) {
  ServerContext context;
  auto listener = std::make_shared<ReadingListener>(&context);
  context.setEventListener(listener);
  context.updateStatistics([](Statistics& s) { s.serverStatus = ConnectionFailing; });
  EXPECT_EQ(listener->seen, ConnectionFailing);
}

}  // namespace
}  // namespace Tarnwick::Testing
