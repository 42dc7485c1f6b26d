/*
 * Turns a PAC URL into the script's text, choosing by scheme between a bounded file read and an
 * HTTP exchange that follows redirects itself. Each hop gets a new session, while one deadline
 * covers them all. During the wait for a response the connection is registered with a shared
 * watchdog thread, which shuts the socket down when time is up or the evaluation is abandoned. The
 * fetching thread learns of the cut when it releases the registration, and reports that in place
 * of the library's error. Failures leave as PacException.
 */
#include "platform/PacFetcher.h"

#include <sys/socket.h>

#include <map>
#include <memory>
#include <thread>
#include <utility>

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/NetSSL.h>
#include <Poco/Net/RejectCertificateHandler.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/SocketImpl.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include "platform/BoundedFile.h"
#include "platform/PacException.h"
#include "platform/net/LoopbackAddress.h"
#include "platform/sync/CondVar.h"
#include "platform/sync/Mutex.h"

namespace Tarnwick {

namespace {

// The last read usually comes up short and ends the loop, but gcount still tells how many bytes it
// brought, so they are kept. A text of exactly `maxBytes` passes. The size is tested after each
// chunk, so an endless body is refused at most one buffer beyond the limit.
std::string readAtMost(std::istream& in, size_t maxBytes) {
  std::string text;
  char buffer[16384];
  while (in) {
    in.read(buffer, sizeof buffer);
    text.append(buffer, static_cast<size_t>(in.gcount()));
    if (text.size() > maxBytes)
      throw PacException("the PAC script is larger than " + std::to_string(maxBytes) + " bytes");
  }
  return text;
}

std::string readFile(const Poco::URI& uri, size_t maxBytes) {
  if (!uri.getHost().empty() && Poco::icompare(uri.getHost(), "localhost") != 0)
    throw PacException("a file:// PAC URL must name a local file");
  const std::string& path = uri.getPath();
  BoundedFile file;
  if (!path.empty()) file = readBoundedFile(path, maxBytes);
  switch (file.status) {
    case BoundedRead::Read: return std::move(file.contents);
    case BoundedRead::Missing: throw PacException("the PAC file " + path + " does not exist");
    case BoundedRead::NotRegular: throw PacException("the PAC file " + path + " is not a regular file");
    case BoundedRead::TooLarge:
      throw PacException("the PAC script is larger than " + std::to_string(maxBytes) + " bytes");
    case BoundedRead::Failed: break;
  }
  throw PacException("the PAC file " + path + " cannot be read");
}

bool isLoopbackHost(const std::string& host) {
  return Poco::icompare(host, "localhost") == 0 || isLoopbackListenerAddress(host);
}

// Several worker threads may need their first https session at once; call_once lets one of them do
// the setup while the others wait for the finished context.
Poco::Net::Context::Ptr clientContext() {
  static std::once_flag once;
  static Poco::Net::Context::Ptr context;
  std::call_once(once, [] {
    Poco::Net::initializeSSL();
    context = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "", "", Poco::Net::Context::VERIFY_RELAXED,
                                     9, true);
    // Without handlers of its own the SSL manager would look for an
    // application configuration; a certificate that fails is refused.
    Poco::Net::SSLManager::instance().initializeClient(nullptr, new Poco::Net::RejectCertificateHandler(false),
                                                       context);
  });
  return context;
}

std::unique_ptr<Poco::Net::HTTPClientSession> sessionFor(const Poco::URI& uri, const PacFetchOptions& options) {
  std::unique_ptr<Poco::Net::HTTPClientSession> session;
  if (uri.getScheme() == "https")
    session = std::make_unique<Poco::Net::HTTPSClientSession>(uri.getHost(), uri.getPort(), clientContext());
  else
    session = std::make_unique<Poco::Net::HTTPClientSession>(uri.getHost(), uri.getPort());
  // A new session starts with Poco's process-wide proxy settings; the empty configuration replaces
  // them.
  session->setProxyConfig(Poco::Net::HTTPClientSession::ProxyConfig());  // always direct
  const Poco::Timespan connect(std::chrono::microseconds(options.connectTimeout).count());
  const Poco::Timespan read(std::chrono::microseconds(options.readTimeout).count());
  // The arguments are the connect, send and receive timeouts, so the read timeout limits sending
  // too. They bound single socket operations, not the whole fetch.
  session->setTimeout(connect, read, read);
  return session;
}

using Clock = std::chrono::steady_clock;

// Cuts the connection of a fetch that runs past its deadline or whose
// evaluation was abandoned: a receive blocked inside the library then
// returns at once. One thread for all fetches, started on first use and
// never destroyed (a fetch may still run while the process exits).
class FetchWatchdog {
 public:
  static FetchWatchdog& shared() {
    static FetchWatchdog* watchdog = new FetchWatchdog;
    return *watchdog;
  }

  uint64_t watch(int fd, Clock::time_point deadline, const std::atomic<bool>* abandoned) EXCLUDES(_mutex) {
    MutexLock lock(_mutex);
    if (!_started) {
      std::thread([this] { run(); }).detach();
      _started = true;
    }
    // Ids start at 1, which leaves 0 free to mean "released" in WatchedConnection. The wake-up
    // makes the thread compute its next wake time again, now with this deadline.
    _entries[++_lastId] = Entry{fd, deadline, abandoned, false};
    _changed.notifyOne();
    return _lastId;
  }

  // Once this returns the descriptor is never touched again. True when the
  // connection was cut.
  bool unwatch(uint64_t id) EXCLUDES(_mutex) {
    // The thread calls shutdown under this same mutex. Once the entry is erased the session may
    // close its descriptor, and a new connection that is given the same number cannot be cut by
    // mistake.
    MutexLock lock(_mutex);
    auto it = _entries.find(id);
    if (it == _entries.end()) return false;
    const bool cut = it->second.cut;
    _entries.erase(it);
    return cut;
  }

 private:
  struct Entry {
    int fd;
    Clock::time_point deadline;
    // Borrowed: the flag must outlive the entry, which WatchedConnection removes at the latest in
    // its destructor.
    const std::atomic<bool>* abandoned;
    bool cut;
  };
  // How soon an abandoned fetch is noticed.
  static constexpr std::chrono::milliseconds kAbandonCheck{100};

  void run() EXCLUDES(_mutex) {
    MutexLock lock(_mutex);
    for (;;) {
      if (_entries.empty()) {
        _changed.wait(_mutex);
        continue;
      }
      // Setting the abandoned flag notifies nobody, so the thread wakes at least every 100 ms to
      // look at it. With a deadline 40 ms away it wakes after 40 ms, with one 15 s away after 100
      // ms. Entries already cut are left out, as their past deadlines would make the wait return
      // at once, over and over.
      Clock::time_point wake = Clock::now() + kAbandonCheck;
      for (const auto& [id, entry] : _entries)
        if (!entry.cut) wake = std::min(wake, entry.deadline);
      _changed.waitUntil(_mutex, wake);
      const Clock::time_point now = Clock::now();
      for (auto& [id, entry] : _entries) {
        // An entry is cut once and then stays until its owner calls unwatch. The socket is shut
        // down but not closed, because the descriptor still belongs to the session.
        if (entry.cut || (now < entry.deadline && !(entry.abandoned && entry.abandoned->load()))) continue;
        ::shutdown(entry.fd, SHUT_RDWR);
        entry.cut = true;
      }
    }
  }

  Mutex _mutex;
  CondVar _changed;
  std::map<uint64_t, Entry> _entries GUARDED_BY(_mutex);
  uint64_t _lastId GUARDED_BY(_mutex) = 0;
  bool _started GUARDED_BY(_mutex) = false;
};

// A session's connection under the watchdog while this lives.
class WatchedConnection {
 public:
  WatchedConnection(Poco::Net::HTTPClientSession& session, Clock::time_point deadline,
                    const std::atomic<bool>* abandoned)
      : _id(FetchWatchdog::shared().watch(session.socket().impl()->sockfd(), deadline, abandoned)) {}
  ~WatchedConnection() { release(); }
  // True when the watchdog cut the connection.
  bool release() {
    // May be called repeatedly: the first call fetches the answer and clears the id, later ones,
    // the destructor's included, find the id 0 and keep the stored answer.
    if (_id != 0) _cut = FetchWatchdog::shared().unwatch(_id);
    _id = 0;
    return _cut;
  }

 private:
  uint64_t _id;
  bool _cut = false;
};

bool isRedirect(Poco::Net::HTTPResponse::HTTPStatus status) {
  using R = Poco::Net::HTTPResponse;
  return status == R::HTTP_MOVED_PERMANENTLY || status == R::HTTP_FOUND || status == R::HTTP_SEE_OTHER ||
         status == R::HTTP_TEMPORARY_REDIRECT || status == R::HTTP_PERMANENT_REDIRECT;
}

// Why a fetch stopped early, when it did: past its deadline or abandoned.
void throwIfStopped(bool cut, const PacFetchOptions& options) {
  // Tested before the cut, since the watchdog also cuts for abandonment and the timeout text would
  // then be wrong.
  if (options.abandoned && options.abandoned->load()) throw PacException(kPacAbandonedText);
  if (cut)
    throw PacException("the PAC server did not send the script within " +
                       std::to_string(options.totalTimeout.count() / 1000) + " s");
}

std::string fetchOverNetwork(Poco::URI uri, const PacFetchOptions& options) {
  // Taken once, before the loop: with 15 s in total, a first hop that uses 6 s leaves 9 s for the
  // rest.
  const Clock::time_point deadline = Clock::now() + options.totalTimeout;
  for (int redirects = 0;; ++redirects) {
    if (uri.getScheme() != "http" && uri.getScheme() != "https")
      throw PacException("the PAC URL was redirected to an unsupported scheme");
    if (uri.getHost().empty()) throw PacException("the PAC URL names no host");
    // The checks stand inside the loop so that a redirect target has to pass them as well as the
    // first URL.
    if (options.ownPort != 0 && uri.getPort() == options.ownPort && isLoopbackHost(uri.getHost()))
      throw PacException("the PAC URL points at Tarnwick's own port");
    throwIfStopped(Clock::now() >= deadline, options);

    auto session = sessionFor(uri, options);
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, uri.getPathEtc().empty() ? "/" : uri.getPathEtc(),
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    request.set("Accept", "application/x-ns-proxy-autoconfig, */*");
    session->sendRequest(request);
    // sendRequest opens the connection, so there is no descriptor to watch before it. Being
    // declared after `session`, `watched` is destroyed first and gives up the descriptor before
    // the session closes it.
    WatchedConnection watched(*session, deadline, options.abandoned);
    Poco::Net::HTTPResponse response;
    std::string script;
    try {
      std::istream& body = session->receiveResponse(response);
      if (response.getStatus() == Poco::Net::HTTPResponse::HTTP_OK) script = readAtMost(body, options.maxBytes);
    } catch (const Poco::Exception&) {
      // A cut usually surfaces as some network error; the real reason is reported first. Other
      // errors, such as the size limit's PacException, go on unchanged.
      throwIfStopped(watched.release(), options);
      throw;
    }
    // A cut connection looks like a short body: never take it for the script.
    throwIfStopped(watched.release(), options);
    const auto status = response.getStatus();
    if (status == Poco::Net::HTTPResponse::HTTP_OK) return script;
    if (isRedirect(status) && response.has("Location")) {
      // With `maxRedirects` 5, five redirects are followed and the answer to the sixth request
      // must not be another one.
      if (redirects >= options.maxRedirects) throw PacException("the PAC URL was redirected too often");
      uri.resolve(response.get("Location"));
      continue;
    }
    throw PacException("the PAC server answered " + std::to_string(static_cast<int>(status)) + " " +
                       response.getReason());
  }
}

}  // namespace

std::string fetchPacScript(const std::string& url, const PacFetchOptions& options) {
  try {
    Poco::URI uri(url);
    const std::string scheme = uri.getScheme();
    if (scheme == "file") return readFile(uri, options.maxBytes);
    if (scheme == "http" || scheme == "https") return fetchOverNetwork(uri, options);
    throw PacException("PAC URLs of the scheme '" + scheme + "' are not supported");
  } catch (const PacException&) {
    throw;
  } catch (const Poco::TimeoutException&) {
    throw PacException("the PAC server did not answer in time");
  } catch (const Poco::Exception& e) {
    throw PacException("could not fetch the PAC script: " + e.displayText());
  } catch (const std::exception& e) {
    throw PacException(std::string("could not fetch the PAC script: ") + e.what());
  }
}

}  // namespace Tarnwick
