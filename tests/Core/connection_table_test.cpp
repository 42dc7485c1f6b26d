// The table of client connections on its own: which connection gives its
// slot to a newcomer, and that the connection's owner learns it at its next
// request, whatever order the two come in; the same for a stop.
#include <gtest/gtest.h>

#include <chrono>
#include <utility>
#include <vector>

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include "Core/ConnectionTable.h"

namespace Tarnwick {
namespace {

class Table : public ::testing::Test {
 protected:
  Table() : _listener(Poco::Net::SocketAddress("127.0.0.1", 0)) {}

  // A connection admitted into `table`, as the listener admits one.
  ConnectionTable::Handle connect(ConnectionTable& table) {
    EXPECT_TRUE(table.admit());
    return enter(table);
  }
  // A connection that has its slot already starts serving.
  ConnectionTable::Handle enter(ConnectionTable& table) {
    _clients.emplace_back(_listener.address());
    _servers.push_back(_listener.acceptConnection());
    return table.enter(_servers.back());
  }
  // The first connection idle, the second busy.
  std::pair<ConnectionTable::Handle, ConnectionTable::Handle> idleAndBusy(ConnectionTable& table) {
    const ConnectionTable::Handle idle = connect(table);
    const ConnectionTable::Handle busy = connect(table);
    EXPECT_TRUE(table.setBusy(busy));
    return {idle, busy};
  }
  // The client's end of the `index`th connection sees the server close it.
  bool cutAt(size_t index) {
    char byte;
    _clients[index].setReceiveTimeout(Poco::Timespan(10, 0));
    return _clients[index].receiveBytes(&byte, 1) == 0;
  }

  Poco::Net::ServerSocket _listener;
  std::vector<Poco::Net::StreamSocket> _clients;
  std::vector<Poco::Net::StreamSocket> _servers;
};

TEST_F(Table, IdleConnectionsGiveTheirSlotsToNewcomersOldestFirst) {
  ConnectionTable table(2);
  const ConnectionTable::Handle older = connect(table);
  const ConnectionTable::Handle newer = connect(table);
  ASSERT_TRUE(table.setBusy(newer));
  ASSERT_TRUE(table.setIdle(newer));
  // Both idle: the one idle longer goes, and its owner learns it.
  EXPECT_TRUE(table.admit());
  EXPECT_TRUE(cutAt(0));
  EXPECT_FALSE(table.setBusy(older));
  table.leave(older);
  // A busy connection keeps its slot until its request has ended.
  const ConnectionTable::Handle third = enter(table);
  ASSERT_TRUE(table.setBusy(third));
  ASSERT_TRUE(table.setBusy(newer));
  EXPECT_FALSE(table.admit());
  ASSERT_TRUE(table.setIdle(newer));
  EXPECT_TRUE(table.admit());
  EXPECT_TRUE(cutAt(1));
  EXPECT_FALSE(table.setBusy(newer));
  table.leave(newer);
  table.leave(third);
}

TEST_F(Table, AStopEndsIdleConnectionsAtOnceAndBusyOnesAfterTheirRequest) {
  ConnectionTable table(3);
  const auto [idle, busy] = idleAndBusy(table);
  table.beginStop();
  EXPECT_TRUE(cutAt(0));
  EXPECT_FALSE(table.setBusy(idle));
  EXPECT_FALSE(table.admit());
  EXPECT_FALSE(table.waitUntilEmpty(std::chrono::milliseconds(0)));
  // The busy one ends when its request does; both count as gone before
  // their owners have left.
  EXPECT_FALSE(table.setIdle(busy));
  EXPECT_TRUE(cutAt(1));
  EXPECT_TRUE(table.waitUntilEmpty(std::chrono::milliseconds(0)));
  EXPECT_EQ(0u, table.abortAll());
  table.leave(idle);
  table.leave(busy);
}

TEST_F(Table, AbortCutsEveryOpenConnection) {
  ConnectionTable table(3);
  const auto [idle, busy] = idleAndBusy(table);
  EXPECT_EQ(2u, table.abortAll());
  EXPECT_TRUE(cutAt(0));
  EXPECT_TRUE(cutAt(1));
  EXPECT_FALSE(table.setIdle(busy));
  EXPECT_FALSE(table.setBusy(idle));
  // The slots are free again.
  EXPECT_TRUE(table.admit());
  EXPECT_TRUE(table.admit());
  table.leave(idle);
  table.leave(busy);
}

}  // namespace
}  // namespace Tarnwick
