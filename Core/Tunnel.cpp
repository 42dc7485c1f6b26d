#include "Core/Tunnel.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include <Poco/Exception.h>
#include <Poco/Net/DNS.h>
#include <Poco/Net/HostEntry.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>

namespace Tarnwick {

Tunnel::Tunnel(Poco::Net::StreamSocket client, Poco::Net::StreamSocket upstream, Poco::Timespan idleLimit)
    : _client(std::move(client)),
      _upstream(std::move(upstream)),
      _idleLimit(idleLimit),
      _lastMoved(Clock::now().time_since_epoch().count()) {
  _toUpstream.from = _client.impl()->sockfd();
  _toUpstream.to = _upstream.impl()->sockfd();
  _toClient.from = _upstream.impl()->sockfd();
  _toClient.to = _client.impl()->sockfd();
  _toUpstream.buffer.resize(kInitialBuffer);
  _toClient.buffer.resize(kInitialBuffer);
}

Tunnel::~Tunnel() {
  // Copies of a Poco socket share one implementation, so this also closes the connection for
  // copies held elsewhere. Exceptions are swallowed because a destructor must not throw.
  for (Poco::Net::StreamSocket* socket : {&_client, &_upstream}) {
    try {
      socket->close();
    } catch (...) {
    }
  }
}

void Tunnel::queue(Direction& direction, const char* data, size_t size) {
  if (size == 0) return;
  if (direction.buffer.size() < size) direction.buffer.resize(size);
  std::memcpy(direction.buffer.data(), data, size);
  // Replaces the contents instead of appending, so a second call for the same direction before
  // run() discards the first one's bytes.
  direction.begin = 0;
  direction.end = size;
}

void Tunnel::queueToUpstream(const char* data, size_t size) { queue(_toUpstream, data, size); }
void Tunnel::queueToClient(const char* data, size_t size) { queue(_toClient, data, size); }

bool Tunnel::send(Direction& d) {
  while (d.pending()) {
    ssize_t n = ::send(d.to, d.buffer.data() + d.begin, d.end - d.begin, MSG_NOSIGNAL);
    if (n > 0) {
      // A partial send only moves begin. If 1500 of 4000 bytes are accepted, begin becomes 1500
      // and the other 2500 are tried next.
      d.begin += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A full socket buffer counts as success with bytes still pending; run() then waits for
    // POLLOUT.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);  // wait for room
  }
  d.begin = d.end = 0;
  return true;
}

bool Tunnel::receive(Direction& d) {
  ssize_t n;
  do {
    n = ::recv(d.from, d.buffer.data(), d.buffer.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
  // Called only with nothing pending, so the shutdown cannot overtake bytes still waiting to be
  // sent.
  if (n == 0) {
    // End of stream: pass the half-close on; the other way keeps going.
    ::shutdown(d.to, SHUT_WR);
    d.done = true;
    return true;
  }
  d.begin = 0;
  d.end = static_cast<size_t>(n);
  // A read that fills the buffer suggests more is waiting, so the next one gets twice the space:
  // 4000, 8000 and so on to 256000, then 262144, the cap. Resizing keeps the bytes just read.
  if (d.end == d.buffer.size() && d.buffer.size() < kMaxBuffer) {
    d.buffer.resize(std::min(d.buffer.size() * 2, kMaxBuffer));
  }
  return send(d);
}

std::optional<Tunnel::Clock::time_point> Tunnel::quietSince() const {
  if (_bytesWaiting) return std::nullopt;
  return Clock::time_point(Clock::duration(_lastMoved.load()));
}

void Tunnel::run() {
  _client.setBlocking(false);
  _upstream.setBlocking(false);
  const int idleMillis = static_cast<int>(
      std::clamp<Poco::Timespan::TimeDiff>(_idleLimit.totalMilliseconds(), 0, INT_MAX));
  const int clientFd = _client.impl()->sockfd();
  Direction* directions[] = {&_toUpstream, &_toClient};

  // Bytes queued before the start go out first.
  for (Direction* d : directions) {
    if (!send(*d)) return;
  }
  while (!_toUpstream.done || !_toClient.done) {
    pollfd fds[2] = {{clientFd, 0, 0}, {_upstream.impl()->sockfd(), 0, 0}};
    for (Direction* d : directions) {
      if (d->done) continue;
      // A direction reads only once its last chunk has gone out, so a slow
      // receiver holds back its sender and never the other direction.
      if (d->pending()) {
        fds[d->to == clientFd ? 0 : 1].events |= POLLOUT;
      } else {
        fds[d->from == clientFd ? 0 : 1].events |= POLLIN;
      }
    }
    // An end of no interest now is left out: its hang-up or error would
    // wake poll at once, again and again, without moving a byte.
    for (pollfd& fd : fds)
      if (fd.events == 0) fd.fd = -1;
    _bytesWaiting = _toUpstream.pending() || _toClient.pending();
    int ready = ::poll(fds, 2, idleMillis);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;  // idle limit reached, or poll failed
    _lastMoved = Clock::now().time_since_epoch().count();
    for (Direction* d : directions) {
      if (d->done) continue;
      const pollfd& fromFd = fds[d->from == clientFd ? 0 : 1];
      const pollfd& toFd = fds[d->to == clientFd ? 0 : 1];
      bool ok = true;
      if (d->pending()) {
        if (toFd.revents & (POLLOUT | POLLERR | POLLHUP)) ok = send(*d);
      } else if (fromFd.revents & (POLLIN | POLLERR | POLLHUP)) {
        ok = receive(*d);
      }
      if (!ok) return;
    }
  }
}

void sendFully(Poco::Net::StreamSocket& socket, const char* data, size_t size) {
  while (size > 0) {
    // sendBytes takes an int, so larger sizes go out in several calls.
    const int n = socket.sendBytes(data, static_cast<int>(std::min<size_t>(size, INT_MAX)));
    if (n <= 0) throw Poco::Net::NetException("The connection ended while sending");
    data += n;
    size -= static_cast<size_t>(n);
  }
}

Poco::Net::StreamSocket connectToHost(const std::string& host, uint16_t port, Poco::Timespan timeout) {
  std::vector<Poco::Net::IPAddress> addresses;
  Poco::Net::IPAddress literal;
  if (Poco::Net::IPAddress::tryParse(host, literal)) {
    addresses.push_back(literal);
  } else {
    addresses = Poco::Net::DNS::hostByName(host).addresses();
  }
  std::unique_ptr<Poco::Exception> last;
  for (const Poco::Net::IPAddress& address : addresses) {
    try {
      // Each address gets a fresh socket, since one whose connect failed is not reused.
      Poco::Net::StreamSocket socket;
      socket.connect(Poco::Net::SocketAddress(address, port), timeout);
      return socket;
    } catch (const Poco::Exception& e) {
      // The caught exception ends with this handler, so a clone is kept for rethrowing after the
      // loop.
      last.reset(e.clone());
    }
  }
  if (last) last->rethrow();
  // Reached only when the lookup gave no addresses, as otherwise a failure has been recorded.
  throw Poco::Net::HostNotFoundException(host);
}

}  // namespace Tarnwick
