// Relays a byte stream both ways between two connected sockets (the client's
// and the upstream's of a CONNECT tunnel) until both directions have ended,
// a network error occurs, or nothing has moved for the idle limit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

namespace Tarnwick {

class Tunnel {
 public:
  Tunnel(Poco::Net::StreamSocket client, Poco::Net::StreamSocket upstream, Poco::Timespan idleLimit);
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // Bytes that were read together with a message head and must go out
  // before anything else: to the upstream (pipelined after the CONNECT
  // request) or to the client (sent by the parent with its 200).
  // REQUIRES: run() not yet called.
  void queueToUpstream(const char* data, size_t size);
  void queueToClient(const char* data, size_t size);

  // Relays until the tunnel ends, then closes both sockets. Raises nothing
  // for network failures: they simply end the tunnel.
  void run();

  const Poco::Net::StreamSocket& client() const { return _client; }

  using Clock = std::chrono::steady_clock;
  // When the tunnel last moved a byte; empty while bytes wait to go out,
  // which makes it busy however long they wait. Safe from any thread.
  std::optional<Clock::time_point> quietSince() const;
  const Poco::Net::StreamSocket& upstream() const { return _upstream; }

  // Largest amount one direction holds in memory.
  static constexpr size_t kMaxBuffer = 256 * 1024;
  static constexpr size_t kInitialBuffer = 4000;

 private:
  struct Direction {
    int from = -1;
    int to = -1;
    std::vector<char> buffer;
    size_t begin = 0;  // first byte not yet sent
    size_t end = 0;    // one past the last byte received
    bool done = false;
    bool pending() const { return begin < end; }
  };

  // Each returns false when the tunnel must end at once (network error).
  bool receive(Direction& direction);
  bool send(Direction& direction);
  static void queue(Direction& direction, const char* data, size_t size);

  Poco::Net::StreamSocket _client;
  Poco::Net::StreamSocket _upstream;
  Poco::Timespan _idleLimit;
  Direction _toUpstream;
  Direction _toClient;
  // Written by run() after each round, read by quietSince().
  std::atomic<Clock::rep> _lastMoved;
  std::atomic<bool> _bytesWaiting{false};
};

// Sends all `size` bytes on a blocking socket; raises when the peer is gone.
void sendFully(Poco::Net::StreamSocket& socket, const char* data, size_t size);

// Connects to host:port, trying every address of a name in turn, each with
// `timeout`. Raises the last failure when none of them answers.
Poco::Net::StreamSocket connectToHost(const std::string& host, uint16_t port, Poco::Timespan timeout);

}  // namespace Tarnwick
