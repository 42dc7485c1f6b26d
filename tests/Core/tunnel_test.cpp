// The byte relay of a CONNECT tunnel on its own, between loopback sockets.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include "Core/Tunnel.h"
#include "tests/fixtures/RawHttp.h"

namespace Tarnwick {
namespace {

// A connected pair: the end a peer uses and the end the tunnel relays.
struct Link {
  Poco::Net::StreamSocket peer;
  Poco::Net::StreamSocket relayed;
};

Link makeLink() {
  Poco::Net::ServerSocket listener(Poco::Net::SocketAddress("127.0.0.1", 0));
  Link link;
  link.peer = Testing::connectLocal(listener.address().port());
  link.relayed = listener.acceptConnection();
  return link;
}

// A client that ends its side and then resets the connection, while the
// upstream stays silent: the tunnel waits for the upstream (and so meets
// its idle limit) instead of spinning on the client's error.
TEST(TunnelRelay, ResetClientDoesNotKeepTheTunnelBusy) {
  Link client = makeLink();
  Link upstream = makeLink();
  Tunnel tunnel(client.relayed, upstream.relayed, Poco::Timespan(0, 300 * 1000));
  std::future<void> relay = std::async(std::launch::async, [&tunnel] { tunnel.run(); });

  client.peer.shutdownSend();
  char byte;
  ASSERT_EQ(upstream.peer.receiveBytes(&byte, 1), 0);  // the end was passed on
  client.peer.setLinger(true, 0);
  client.peer.close();  // RST

  const bool ended = relay.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the tunnel never reached its idle limit";
  upstream.peer.close();  // lets a tunnel that missed its limit end too
  relay.get();
}

}  // namespace
}  // namespace Tarnwick
