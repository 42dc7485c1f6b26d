// Forwarding and tunnelling through the whole engine, with real peers on
// loopback: the test origin, raw TCP peers, a real squid as the parent, and
// curl as a client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <Poco/Net/HTTPResponse.h>

#include "Core/RequestHandlerConnect.h"
#include "tests/fixtures/Bytes.h"
#include "tests/fixtures/Command.h"
#include "tests/fixtures/EngineFixture.h"
#include "tests/fixtures/OriginServer.h"
#include "tests/fixtures/Ports.h"
#include "tests/fixtures/RawHttp.h"
#include "tests/fixtures/RawPeer.h"
#include "tests/fixtures/ScriptedPac.h"
#include "tests/fixtures/ServiceSession.h"
#include "tests/fixtures/Squid.h"

namespace Tarnwick {
namespace {

using Testing::ClosedLoopbackPort;
using Testing::fetchThroughProxy;
using ::testing::HasSubstr;
using ::testing::Not;
using Testing::OriginServer;
using Testing::RawPeer;
using Testing::ScriptedPac;
using Testing::Squid;

// Starts a complete engine on loopback and checks what its client reads, what the origin or parent
// received, and what the engine recorded about it. Route describes the candidates, routeSettings
// turns them into settings, and Engine starts a server with these and hands out its port, records
// and statistics. Tests that depend on exact bytes or on connection reuse talk over a socket and
// carry unread bytes from one call to the next in `rest`. Peers are declared before the engine,
// because their ports go into its settings or the request targets; they therefore also outlive it.
ProxySpec parent(uint16_t port) {
  ProxySpec spec;
  spec.set_type(ProxyType::HTTP);
  spec.set_host("127.0.0.1");
  spec.set_port(port);
  return spec;
}

// A spec with no field set stands for a direct connection; the PAC test puts it into its list to
// get "direct connection" as a candidate.
ProxySpec direct() { return ProxySpec(); }

// Parents and PAC entries go into separate settings, so a route may use either or both; with both
// empty and tryDirect on it is the plain direct route.
struct Route {
  std::vector<ProxySpec> parents;
  bool tryDirect = true;
  std::vector<ProxySpec> pac;  // answered by a test PAC delegate when not empty
};

// route() alone gives a direct connection, and route({parent(p)}, false) gives one parent with no
// way around it, so that a success must have come through that parent.
Route route(std::vector<ProxySpec> parents = {}, bool tryDirect = true, std::vector<ProxySpec> pac = {}) {
  return Route{std::move(parents), tryDirect, std::move(pac)};
}

// Edits rule 0 in place, so directSettings() has to supply at least one forwarding rule.
Settings routeSettings(const Route& route) {
  Settings settings = Testing::directSettings();
  settings.mutable_server()->set_connect_localhost_directly(false);
  // Tests that need another timeout overwrite this value after the call, as SilentParentTimesOut
  // and StopCutsWhatIsInFlight do.
  settings.mutable_server()->set_http_session_timeout(10);
  ProxyConfig* config = settings.mutable_forwarding_rules(0)->mutable_proxy_config();
  config->set_try_direct(route.tryDirect);
  for (const ProxySpec& spec : route.parents) *config->add_specs() = spec;
  // The host is under .invalid, a reserved domain that does not resolve, so the answers have to
  // come from the delegate that Engine installs under the same condition.
  if (!route.pac.empty()) {
    config->set_try_pac_url(true);
    config->set_pac_url("http://pac.invalid/proxy.pac");
  }
  return settings;
}

// The engine with one rule for every target along `route`.
class Engine {
 public:
  // The fixture is built stopped, so that the PAC delegate is in place before Start; the port is
  // read after Start.
  explicit Engine(const Route& route) : _fixture(routeSettings(route), /*start=*/false) {
    if (!route.pac.empty())
      _fixture.server().setProxyAutoConfigurationDelegate(std::make_shared<ScriptedPac>(route.pac));
    _fixture.server().Start();
    port = _fixture.port();
  }

  // The record of the index-th finished request, waiting for it a while.
  FinishedRequestInfo record(size_t index = 0) {
    // The index counts from zero, so record(0) waits for one finished request and record(3) for
    // four. If the wait fails, the caller gets a default record and its expectations on the
    // contents fail, instead of an access past the end of the list.
    if (!_fixture.listener().waitForFinished(index + 1)) return FinishedRequestInfo();
    return _fixture.listener().finished()[index];
  }
  Statistics statistics() { return _fixture.server().GetStatistics(); }

  uint16_t port = 0;

 private:
  Testing::EngineFixture _fixture;
};

using Reply = Testing::ProxyReply;

// Sends a CONNECT for `authority` (plus `extra` bytes right behind the head)
// and reads the answer's head; bytes beyond it stay in `rest`.
Testing::RawResponse openTunnel(Poco::Net::StreamSocket& socket, const std::string& authority, std::string& rest,
                                const std::string& extra = "") {
  // The extra bytes go out in the same send as the head, so the engine can meet them right behind
  // the blank line while it is still reading the CONNECT.
  Testing::sendAll(socket, "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n" + extra);
  // What follows a 200 to a CONNECT is tunnel data and not a body, so reading stops at the head.
  // Callers must put `rest` in front of whatever they read later, or the first tunnel bytes are
  // lost.
  return Testing::receiveResponse(socket, rest, /*toHead=*/true);
}

// --- plain requests, direct ----------------------------------------------

TEST(Forwarding, DirectBodiesArriveWholeInEitherFraming) {
  OriginServer origin;
  Engine engine(route());
  // 1 << 20 is 1048576 bytes, too much for the engine's first read, so the body is relayed in
  // pieces. The size and hash seen by the origin reveal a piece that was lost, repeated or moved.
  const std::string body = Testing::pattern(0, 1 << 20);
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked upload" : "Content-Length upload");
    Reply reply = fetchThroughProxy(engine.port, "POST", origin.url("/upload"), body, chunked);
    EXPECT_EQ(reply.status, 200);
    Testing::OriginRequest seen = origin.lastRequest();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.bodySize, body.size());
    EXPECT_EQ(seen.bodySha256, Testing::sha256Hex(body));
    // A chunked body longer than the first read goes on chunked as it comes.
    if (chunked) {
      EXPECT_EQ(seen.header("Transfer-Encoding"), "chunked");
      EXPECT_FALSE(seen.hasHeader("Content-Length"));
    } else {
      EXPECT_EQ(seen.header("Content-Length"), std::to_string(body.size()));
      EXPECT_FALSE(seen.hasHeader("Transfer-Encoding"));
    }
  }
  EXPECT_EQ(origin.requestCount(), 2u);
  // The loop starts with chunked = false, so record 0 belongs to the Content-Length upload.
  FinishedRequestInfo info = engine.record(0);
  EXPECT_EQ(info.result_type(), RequestLogLevel::HTTP_OK);
  EXPECT_EQ(info.http_status(), 200u);
  EXPECT_EQ(info.parent_proxy_type(), ProxyType::NONE);
  EXPECT_EQ(info.auth_type(), AuthType::NONE);
  EXPECT_THAT(info.communication_dump(), HasSubstr("\n    Connecting directly to 127.0.0.1:"));
  EXPECT_THAT(info.communication_dump(), Not(HasSubstr("Sending reply.")));  // delivered before the relay
  EXPECT_EQ(engine.statistics().serverStatus, ConnectingDirectly);
}

TEST(Forwarding, LargeResponsesStreamInEachFraming) {
  OriginServer origin;
  Engine engine(route());
  // 3 * 1024 * 1024 + 17 is 3145745, an odd number, so the body does not divide evenly into
  // buffers of a power of two and the last piece is a short one.
  const uint64_t size = 3 * 1024 * 1024 + 17;
  const std::string expected = Testing::sha256OfPattern(size);
  // The suffix changes only how the origin marks the end of the body; the client must get the same
  // bytes each time.
  for (const char* framing : {"", "&chunked=1", "&close=1"}) {
    SCOPED_TRACE(framing);
    // A new connection for each framing keeps the way one answer ends from affecting the next.
    Poco::Net::StreamSocket client = Testing::connectLocal(engine.port);
    std::string url = origin.url("/bytes?size=" + std::to_string(size) + framing);
    Testing::sendAll(client, "GET " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::string rest;
    Testing::RawResponse response = Testing::receiveResponse(client, rest);
    EXPECT_EQ(response.status, 200);
    // The size is checked apart from the hash, so a failure tells a cut body from an altered one.
    EXPECT_EQ(response.body.size(), size);
    EXPECT_EQ(Testing::sha256Hex(response.body), expected);
  }
}

TEST(Forwarding, HeadAndASecondRequestShareOneClientConnection) {
  OriginServer origin;
  Engine engine(route());
  Poco::Net::StreamSocket client = Testing::connectLocal(engine.port);
  Testing::sendAll(client, "HEAD " + origin.url("/bytes?size=1000") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string rest;
  // The answer announces 1000 bytes but a HEAD answer carries none, so the client must stop at the
  // head; waiting for the announced body would block.
  Testing::RawResponse head = Testing::receiveResponse(client, rest, /*toHead=*/true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "1000");
  // The same socket is used again, so this works only if the engine kept the connection open after
  // the HEAD. Stray body bytes would be read here as the start of the second answer.
  Testing::sendAll(client, "GET " + origin.url("/second") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  Testing::RawResponse second = Testing::receiveResponse(client, rest);
  EXPECT_EQ(second.status, 200);
  EXPECT_THAT(second.body, HasSubstr("target: /second\n"));
  EXPECT_TRUE(rest.empty());  // no body bytes of the HEAD answer leaked in
  EXPECT_EQ(origin.requestCount(), 2u);
  EXPECT_EQ(origin.requests()[0].method, "HEAD");
}

// The origin is asked for a chunked answer, but HTTP/1.0 has no chunked framing. The engine has to
// take the chunks apart, and the close then marks the end of the body.
TEST(Forwarding, Http10ClientGetsAnUnchunkedBody) {
  OriginServer origin;
  Engine engine(route());
  Poco::Net::StreamSocket client = Testing::connectLocal(engine.port);
  Testing::sendAll(client, "GET " + origin.url("/old?chunked=1") + " HTTP/1.0\r\n\r\n");
  std::string rest;
  Testing::RawResponse response = Testing::receiveResponse(client, rest);
  EXPECT_EQ(response.status, 200);
  EXPECT_FALSE(response.chunked);
  EXPECT_THAT(response.body, HasSubstr("method: GET\ntarget: /old?chunked=1\n"));
  EXPECT_EQ(Testing::receiveAll(client), "");  // the connection ends with the body
}

// A POST without Content-Length or chunked framing has no body: the engine
// must not wait for the client to close.
TEST(Forwarding, UnframedRequestHasAnEmptyBody) {
  OriginServer origin;
  Engine engine(route());
  Poco::Net::StreamSocket client = Testing::connectLocal(engine.port);
  Testing::sendAll(client, "POST " + origin.url("/nobody") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string rest;
  EXPECT_EQ(Testing::receiveResponse(client, rest).status, 200);
  EXPECT_EQ(origin.lastRequest().bodySize, 0u);
}

// The interim and the final answer leave in one send, so the engine finds the second head directly
// behind the first. A 1xx answer has no body, and the relay has to read on until it reaches the
// 200.
TEST(Forwarding, InterimAnswersAreSkipped) {
  RawPeer origin([](Poco::Net::StreamSocket& socket) {
    std::string rest;
    Testing::receiveHead(socket, rest);
    Testing::sendAll(socket,
                     "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n"
                     "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    // Reading to the end keeps the connection open until the engine closes it, so the
    // Content-Length of 2 has to end the body and not a close by the origin.
    Testing::receiveAll(socket);
  });
  Engine engine(route());
  Reply reply = fetchThroughProxy(engine.port, "GET", "http://" + origin.authority() + "/");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "ok");
}

// A session timeout below one second counts as one second: a parent that
// never answers ends in a time-out, neither at once nor never.
TEST(Forwarding, SilentParentTimesOut) {
  // This parent accepts the connection and takes the request, so what runs out is the wait for an
  // answer, not the connect.
  RawPeer silent([](Poco::Net::StreamSocket& socket) { Testing::receiveAll(socket); });
  Settings settings = routeSettings(route({parent(silent.port())}, /*tryDirect=*/false));
  // Replaces the 10 seconds set by routeSettings. Engine takes only a Route, so this test builds
  // the fixture from the changed settings itself.
  settings.mutable_server()->set_http_session_timeout(0.2f);
  Testing::EngineFixture engine(settings);
  Reply reply = fetchThroughProxy(engine.port(), "GET", "http://origin.example/");
  // With tryDirect off there is no candidate left after the parent, so the engine answers with its
  // own 503.
  EXPECT_EQ(reply.status, 503);
  EXPECT_THAT(reply.body, HasSubstr("Timeout"));
}

TEST(Forwarding, DirectRequestGetsOriginFormHostAndNoHopByHopFields) {
  OriginServer origin;
  Engine engine(route());
  Poco::Net::StreamSocket client = Testing::connectLocal(engine.port);
  const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
  // The target has a query and a fragment but no path, and Host names another server. The origin
  // must see "/?q=%2F": a path added, the escape kept and the fragment dropped, with Host taken
  // from the target. X-Hop is a hop-by-hop field only because Connection lists it; X-End-To-End is
  // not listed and has to pass.
  Testing::sendAll(client,
                   "GET http://" + authority +
                       "?q=%2F#frag HTTP/1.1\r\n"
                       "Host: elsewhere.example\r\n"
                       "Connection: keep-alive, X-Hop\r\n"
                       "X-Hop: 1\r\nKeep-Alive: 5\r\nProxy-Connection: keep-alive\r\nTE: trailers\r\n"
                       "Upgrade: h2c\r\nProxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\nX-End-To-End: kept\r\n\r\n");
  std::string rest;
  EXPECT_EQ(Testing::receiveResponse(client, rest).status, 200);
  Testing::OriginRequest seen = origin.lastRequest();
  EXPECT_EQ(seen.target, "/?q=%2F");
  EXPECT_EQ(seen.header("Host"), authority);
  EXPECT_EQ(seen.header("X-End-To-End"), "kept");
  for (const char* name : {"X-Hop", "Keep-Alive", "Proxy-Connection", "TE", "Upgrade", "Proxy-Authorization"}) {
    EXPECT_FALSE(seen.hasHeader(name)) << name;
  }

  // For OPTIONS a target without a path becomes "*", where a GET gets "/". It follows on the same
  // connection, so the first exchange must have left nothing unread.
  Testing::sendAll(client, "OPTIONS http://" + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
  EXPECT_EQ(Testing::receiveResponse(client, rest).status, 200);
  EXPECT_EQ(origin.lastRequest().target, "*");
}

TEST(Forwarding, OddTargetsReachTheOriginAsTheyCame) {
  OriginServer origin;
  Engine engine(route());
  const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
  struct Case {
    std::string target;
    std::string originTarget;
  };
  const Case cases[] = {
      // The client's user-info goes neither into the request line nor into
      // the Host; escapes and the query stay as they came.
      {"http://alice:s3cret@" + authority + "/a%20b/%7E?x=%2F&y", "/a%20b/%7E?x=%2F&y"},
      // No path: the origin form gets one.
      {"http://" + authority + "?q=1", "/?q=1"},
      {"http://" + authority, "/"},
      // The scheme and host are not case-sensitive.
      {"HTTP://" + authority + "/Path", "/Path"},
  };
  // One connection carries all cases one after the other, so case i is also record i in the loop
  // further down.
  Poco::Net::StreamSocket client = Testing::connectLocal(engine.port);
  std::string rest;
  for (const Case& c : cases) {
    Testing::sendAll(client, "GET " + c.target + " HTTP/1.1\r\nHost: elsewhere.example\r\n\r\n");
    EXPECT_EQ(Testing::receiveResponse(client, rest).status, 200) << c.target;
    const Testing::OriginRequest seen = origin.lastRequest();
    EXPECT_EQ(seen.target, c.originTarget) << c.target;
    // The expected Host is that of the target without user-info, not the elsewhere.example that
    // the client sent.
    EXPECT_EQ(seen.header("Host"), authority) << c.target;
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const FinishedRequestInfo info = engine.record(i);
    // The full stop after the port belongs to the match: without it, port 4000 would also be found
    // in a line about port 40001.
    EXPECT_THAT(info.communication_dump(),
                HasSubstr("Connecting directly to 127.0.0.1:" + std::to_string(origin.port()) + "."))
        << cases[i].target;
    // The password from the first target must not turn up in the log either; checking each record
    // costs nothing and covers that case.
    EXPECT_THAT(info.communication_dump(), Not(HasSubstr("s3cret")));
  }
}

// A 407 asks the client for its proxy credentials. Coming from a web server over a direct
// connection it must not reach the client, so the engine answers 503 with a text of its own and
// leaves out Proxy-Authenticate.
TEST(Forwarding, OriginChallengeIsNeverRelayed) {
  OriginServer origin;
  Engine engine(route());
  // The query tells the origin what to answer: status 407 and, with %20 and %3D decoded, the field
  // "Proxy-Authenticate: Basic realm=x".
  Reply reply = fetchThroughProxy(engine.port, "GET",
                                  origin.url("/?status=407&header=Proxy-Authenticate:Basic%20realm%3Dx"));
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body,
            "The web server returns HTTP/407 (possibly transparent proxy?). That error can not be returned to the "
            "user for security reasons.");
  EXPECT_FALSE(reply.head.has("Proxy-Authenticate"));
  // The same event is worded differently in the reply, in the dump and in the statistics, so a
  // change to one text leaves the other two expectations as they are.
  FinishedRequestInfo info = engine.record(0);
  EXPECT_EQ(info.result_type(), RequestLogLevel::COMMUNICATION_FAILURE);
  EXPECT_EQ(info.auth_type(), AuthType::NONE);
  EXPECT_THAT(info.communication_dump(), HasSubstr("The web server returns HTTP/407. Spoofing?"));
  Statistics statistics = engine.statistics();
  EXPECT_EQ(statistics.serverStatus, ConnectionFailing);
  EXPECT_EQ(statistics.lastExceptionText,
            "Web server returns HTTP/407, is a transparent proxy in the way? Request denied for security reasons.");
}

TEST(Forwarding, ResultTypeFollowsTheStatus) {
  OriginServer origin;
  Engine engine(route());
  // One status for each result class. A 502 that the origin itself sent is a relayed answer and
  // counts as HTTP_5xx, not as COMMUNICATION_FAILURE.
  const std::pair<int, RequestLogLevel_Enum> cases[] = {{204, RequestLogLevel::HTTP_OK},
                                                        {302, RequestLogLevel::HTTP_3xx},
                                                        {404, RequestLogLevel::HTTP_4xx},
                                                        {502, RequestLogLevel::HTTP_5xx}};
  size_t index = 0;
  for (const auto& [status, result] : cases) {
    EXPECT_EQ(fetchThroughProxy(engine.port, "GET", origin.url("/?status=" + std::to_string(status))).status, status);
    // Waiting for the record before the next fetch keeps cases and records in step: 204 is record
    // 0 and 502 is record 3.
    FinishedRequestInfo info = engine.record(index++);
    EXPECT_EQ(info.http_status(), static_cast<uint32_t>(status));
    EXPECT_EQ(info.result_type(), result) << status;
  }
}

// --- parents and fallbacks ---------------------------------------------------

TEST(Forwarding, ThroughSquidAsParent) {
  Squid squid;
  OriginServer origin;
  // With tryDirect off the request can reach the origin only through squid; the Via field that
  // squid adds confirms it.
  Engine engine(route({parent(squid.port())}, /*tryDirect=*/false));
  const std::string body = Testing::pattern(7, 1 << 20);
  Reply reply = fetchThroughProxy(engine.port, "POST", origin.url("/via-squid"), body);
  EXPECT_EQ(reply.status, 200);
  Testing::OriginRequest seen = origin.lastRequest();
  EXPECT_THAT(seen.header("Via"), HasSubstr("squid"));
  EXPECT_EQ(seen.bodySha256, Testing::sha256Hex(body));
  FinishedRequestInfo info = engine.record(0);
  // The record names the candidate that served the request, here with type, address and port.
  EXPECT_EQ(info.parent_proxy_type(), ProxyType::HTTP);
  EXPECT_EQ(info.parent_proxy_address(), "127.0.0.1");
  EXPECT_EQ(info.parent_proxy_port(), squid.port());
  EXPECT_THAT(info.communication_dump(),
              HasSubstr("Forwarding request to parent proxy 127.0.0.1:" + std::to_string(squid.port()) + "."));
}

// A fake parent that shows what reaches a parent: the head it received.
TEST(Forwarding, ParentGetsAbsoluteTargetAndKeepAlive) {
  // The head is handed from the peer's thread to the test. A promise takes a value only once, so
  // this peer can serve just one connection.
  std::promise<std::string> received;
  RawPeer fakeParent([&received](Poco::Net::StreamSocket& socket) {
    std::string rest;
    received.set_value(Testing::receiveHead(socket, rest));
    Testing::sendAll(socket, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  Engine engine(route({parent(fakeParent.port())}, /*tryDirect=*/false));
  // The target has no path. A parent needs the whole URL to know where to go, so it gets the
  // absolute form with "/" added, where an origin gets the path alone. The fake parent answers by
  // itself, so nobody has to find origin.example.
  Reply reply = fetchThroughProxy(engine.port, "GET", "http://origin.example:8080");
  EXPECT_EQ(reply.body, "ok");
  std::string head = received.get_future().get();
  EXPECT_THAT(head, HasSubstr("GET http://origin.example:8080/ HTTP/1.1\r\n"));
  EXPECT_THAT(head, HasSubstr("Connection: Keep-Alive\r\n"));
  EXPECT_THAT(head, Not(HasSubstr("Proxy-Authorization")));
}

TEST(Forwarding, AllParentsRefusedGiveTheLastError) {
  // The origin is up and could be reached directly, so a request count of 0 shows that tryDirect =
  // false was obeyed after both parents had refused.
  OriginServer origin;
  const ClosedLoopbackPort first, second;
  Engine engine(route({parent(first.port()), parent(second.port())}, /*tryDirect=*/false));
  Reply reply = fetchThroughProxy(engine.port, "GET", origin.url("/"));
  EXPECT_EQ(reply.status, 503);
  EXPECT_THAT(reply.body, HasSubstr("Connection refused"));
  EXPECT_EQ(origin.requestCount(), 0u);
  FinishedRequestInfo info = engine.record(0);
  EXPECT_EQ(info.result_type(), RequestLogLevel::COMMUNICATION_FAILURE);
  Statistics statistics = engine.statistics();
  EXPECT_EQ(statistics.serverStatus, ConnectionFailing);
  EXPECT_THAT(statistics.lastExceptionText, HasSubstr("Connection refused"));
}

// A parent that fails, then a last-resort direct attempt that fails too:
// the parent cannot be reached, its failure is the status text, and the
// client reads it before the direct attempt's.
TEST(Forwarding, FailedParentAndFailedDirectKeepConnectionFailing) {
  // The parent resets the connection once the request has come. A plain
  // close at once would meet the request on its way: a reset when the
  // request came first, an end of stream when the close did.
  RawPeer resetting([](Poco::Net::StreamSocket& socket) {
    std::string rest;
    Testing::receiveHead(socket, rest);
    // With a linger time of zero, closing the socket sends a reset instead of a normal end of
    // stream. The engine therefore reports "Connection reset by peer", which can be told apart
    // from the refusal of the direct attempt.
    socket.setLinger(true, 0);
  });
  const ClosedLoopbackPort closed;
  const std::string target = "127.0.0.1:" + std::to_string(closed.port());
  // A plain request and a CONNECT have to report the same pair of failures in the same way.
  const std::string requests[] = {"GET http://" + target + "/ HTTP/1.1\r\nHost: " + target + "\r\n\r\n",
                                  "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n"};
  for (const std::string& request : requests) {
    SCOPED_TRACE(request);
    // A new engine for each request makes record(0) and the statistics speak of this request
    // alone.
    Engine engine(route({parent(resetting.port())}, /*tryDirect=*/true));
    const std::string answer = Testing::rawExchange(engine.port, request);
    EXPECT_EQ(Testing::statusOf(answer), 503);
    // The pattern fixes the order as well as the texts: the parent's reset comes first and the
    // refused direct attempt after it.
    EXPECT_THAT(answer, testing::ContainsRegex("Connection reset by peer.*Connection refused"));
    const std::string dump = engine.record(0).communication_dump();
    EXPECT_THAT(dump, HasSubstr("Last resort direct connection."));
    const Statistics statistics = engine.statistics();
    EXPECT_EQ(statistics.serverStatus, ConnectionFailing);
    EXPECT_THAT(statistics.lastExceptionText, HasSubstr("Connection reset by peer")) << dump;
  }
}

// A refused connect has used up nothing of the request, so even a POST may go on to the direct
// attempt with its body complete.
TEST(Forwarding, RefusedParentFallsBackToDirectWithTheBodyOnce) {
  OriginServer origin;
  const ClosedLoopbackPort closed;
  Engine engine(route({parent(closed.port())}, /*tryDirect=*/true));
  const std::string body = Testing::pattern(3, 100000);
  Reply reply = fetchThroughProxy(engine.port, "POST", origin.url("/fallback"), body);
  EXPECT_EQ(reply.status, 200);
  // The count has to be exactly one: zero would leave lastRequest nothing to show, and two would
  // mean that the body was delivered twice.
  ASSERT_EQ(origin.requestCount(), 1u);
  EXPECT_EQ(origin.lastRequest().bodySha256, Testing::sha256Hex(body));
  EXPECT_EQ(origin.lastRequest().target, "/fallback");
  FinishedRequestInfo info = engine.record(0);
  // The parent that refused is not named here: the record describes the connection that brought
  // the answer.
  EXPECT_EQ(info.parent_proxy_type(), ProxyType::NONE);
  EXPECT_THAT(info.communication_dump(), HasSubstr("Last resort direct connection."));
}

// A parent that takes the whole request and then drops the connection: a
// POST may have taken effect there and is not sent again; a GET is.
TEST(Forwarding, OnlyIdempotentRequestsGoToTheNextCandidateOnceSent) {
  RawPeer dropper([](Poco::Net::StreamSocket& socket) {
    std::string rest;
    std::string head = Testing::receiveHead(socket, rest);
    size_t at = head.find("Content-Length: ");
    // "Content-Length: " is 16 characters long, so at + 16 is the first digit, and stoul stops at
    // the line end. The body "payload" gives 7; without the field the length is 0 and the
    // connection is dropped right after the head.
    size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
    char buffer[4096];
    // `rest` may already hold body bytes that came with the head, so only what is missing is read.
    // A result of zero or less means that the engine ended first.
    while (rest.size() < length) {
      int n = socket.receiveBytes(buffer, sizeof buffer);
      if (n <= 0) break;
      rest.append(buffer, static_cast<size_t>(n));
    }
  });
  OriginServer origin;
  Engine engine(route({parent(dropper.port())}, /*tryDirect=*/true));
  // The direct attempt is allowed and the origin is up, yet the POST ends in a 503 and the origin
  // sees nothing.
  Reply post = fetchThroughProxy(engine.port, "POST", origin.url("/once"), "payload");
  EXPECT_EQ(post.status, 503);
  EXPECT_EQ(origin.requestCount(), 0u);
  EXPECT_THAT(engine.record(0).communication_dump(),
              HasSubstr("Not sending the request again: its body has already gone to another candidate."));
  // PUT is idempotent, so it goes on to the origin after the same drop. The engine must therefore
  // still have the body when it sends the request a second time.
  Reply put = fetchThroughProxy(engine.port, "PUT", origin.url("/again"), "payload");
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(origin.requestCount(), 1u);
}

TEST(Forwarding, PacDirectEntryComesFirstAndDirectIsTriedOnce) {
  Squid squid;
  const ClosedLoopbackPort nothing;
  // tryDirect is on although the PAC list already begins with a direct entry, so the two ways to
  // go direct meet in one route.
  Engine engine(route({}, /*tryDirect=*/true, {direct(), parent(squid.port())}));
  // Nothing listens on the target port, so squid cannot reach it either; what it returns is an
  // answer all the same, and the engine relays it.
  Reply reply = fetchThroughProxy(engine.port, "GET", "http://127.0.0.1:" + std::to_string(nothing.port()) + "/");
  // The direct attempt fails; squid, next, answers with its own error page.
  EXPECT_EQ(reply.status, 503);
  EXPECT_TRUE(reply.head.has("X-Squid-Error"));
  const std::string dump = engine.record(0).communication_dump();
  size_t pacDirect = dump.find("Assigned parent direct connection from PAC.");
  size_t pacSquid = dump.find("Assigned parent http://127.0.0.1:" + std::to_string(squid.port()) + " from PAC.");
  // Both positions are checked before they are compared: npos is the largest size_t, so a missing
  // squid line would otherwise pass the comparison.
  EXPECT_NE(pacDirect, std::string::npos);
  EXPECT_NE(pacSquid, std::string::npos);
  EXPECT_LT(pacDirect, pacSquid);
  // Direct was tried as the first PAC entry and squid's answer ends the search, so no last-resort
  // attempt may follow.
  EXPECT_THAT(dump, Not(HasSubstr("Last resort direct connection.")));
}

// --- CONNECT tunnels -------------------------------------------------------

TEST(Tunnel, DirectToAPeerThatSpeaksFirst) {
  // The greeting has to reach the client before the client has sent a byte, so the engine cannot
  // wait for client data before it starts to relay.
  RawPeer peer(RawPeer::speakFirst("hello from upstream\n"));
  Engine engine(route());
  Poco::Net::StreamSocket client = Testing::connectLocal(engine.port);
  std::string rest;
  Testing::RawResponse answer = openTunnel(client, peer.authority(), rest);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("Connection"), "Close");
  // The tunnel is still open here, so a record that was delivered only at its end would not
  // arrive.
  FinishedRequestInfo info = engine.record(0);  // delivered before any byte moved
  EXPECT_EQ(info.result_type(), RequestLogLevel::HTTP_OK);
  EXPECT_EQ(info.http_status(), 200u);
  EXPECT_THAT(info.communication_dump(),
              testing::EndsWith("This request is now dumped; traffic forwarding continues in background."));
  Testing::sendAll(client, "ping");
  // Ends only the client's sending side. The peer sees that end, finishes its echo and closes, and
  // this lets the receiveAll below return.
  client.shutdownSend();
  EXPECT_EQ(rest + Testing::receiveAll(client), "hello from upstream\nping");
}

TEST(Tunnel, BytesBehindTheHeadsAreRelayedFirst) {
  // The client's bytes come in the same packet as its CONNECT; the parent's
  // in the same packet as its 200.
  RawPeer fakeParent([](Poco::Net::StreamSocket& socket) {
    std::string rest;
    Testing::receiveHead(socket, rest);
    Testing::sendAll(socket, "HTTP/1.1 200 Connection established\r\n\r\nparent-early|");
    // The bytes that the engine sent behind its CONNECT were already read into `rest`, and echo
    // reads from the socket only, so they are sent back by hand first.
    if (!rest.empty()) Testing::sendAll(socket, rest);
    RawPeer::echo(socket);
  });
  Engine engine(route({parent(fakeParent.port())}, /*tryDirect=*/false));
  Poco::Net::StreamSocket client = Testing::connectLocal(engine.port);
  std::string rest;
  // The fake parent plays the origin too, so the name is not looked up. It sends "parent-early|"
  // before it returns the client's bytes, which settles the order expected below.
  EXPECT_EQ(openTunnel(client, "origin.example:443", rest, "client-early|").status, 200);
  client.shutdownSend();
  EXPECT_EQ(rest + Testing::receiveAll(client), "parent-early|client-early|");
}

TEST(Tunnel, HalfCloseInEitherOrder) {
  // The client ends first: the peer sees the end, still answers, then ends.
  {
    RawPeer peer([](Poco::Net::StreamSocket& socket) {
      // Returns only once the engine has passed on the client's end. The answer sent afterwards
      // shows that the other direction stayed open.
      std::string got = Testing::receiveAll(socket);
      Testing::sendAll(socket, "you sent " + got);
    });
    Engine engine(route());
    Poco::Net::StreamSocket client = Testing::connectLocal(engine.port);
    std::string rest;
    ASSERT_EQ(openTunnel(client, peer.authority(), rest).status, 200);
    Testing::sendAll(client, "abc");
    client.shutdownSend();
    EXPECT_EQ(rest + Testing::receiveAll(client), "you sent abc");
  }
  // The upstream ends first: the client sees the end and can still send.
  {
    std::promise<std::string> received;
    RawPeer peer([&received](Poco::Net::StreamSocket& socket) {
      Testing::sendAll(socket, "bye");
      // Only the sending side ends here; the peer goes on reading, so what the client says later
      // must still arrive.
      socket.shutdownSend();
      received.set_value(Testing::receiveAll(socket));
    });
    Engine engine(route());
    Poco::Net::StreamSocket client = Testing::connectLocal(engine.port);
    std::string rest;
    ASSERT_EQ(openTunnel(client, peer.authority(), rest).status, 200);
    // The client sees the upstream's end while its own sending side is open; an engine that closed
    // both directions at once would lose the "late words" that follow.
    EXPECT_EQ(rest + Testing::receiveAll(client), "bye");
    Testing::sendAll(client, "late words");
    client.shutdownSend();
    // Blocks until the peer has seen the client's end, so the text compared is complete.
    EXPECT_EQ(received.get_future().get(), "late words");
  }
}

TEST(Tunnel, FiftyMegabytesEachWayArriveIntact) {
  // 52428800 bytes each way are more than the socket buffers hold, so a relay that finished one
  // direction before starting the other would stall.
  const uint64_t size = 50ull * 1024 * 1024;
  const std::string expected = Testing::sha256OfPattern(size);
  std::promise<std::pair<uint64_t, std::string>> atPeer;
  RawPeer peer([&atPeer](Poco::Net::StreamSocket& socket) {
    std::string hex;
    uint64_t got = Testing::exchangePattern(socket, size, hex);
    atPeer.set_value({got, hex});
  });
  Engine engine(route());
  Poco::Net::StreamSocket client = Testing::connectLocal(engine.port);
  std::string rest;
  ASSERT_EQ(openTunnel(client, peer.authority(), rest).status, 200);
  // The peer sends from the start: its first bytes may come with the 200.
  std::string hex;
  // Bytes that came with the 200 are handed over in `rest`; without them the count would fall
  // short and the hash would differ.
  uint64_t got = Testing::exchangePattern(client, size, hex, rest);
  EXPECT_EQ(got, size);
  EXPECT_EQ(hex, expected);
  // Waits for the peer's thread to finish before its own count and hash are compared.
  auto [peerGot, peerHex] = atPeer.get_future().get();
  EXPECT_EQ(peerGot, size);
  EXPECT_EQ(peerHex, expected);
}

TEST(Tunnel, DirectConnectFailureIsA503WithTheError) {
  const ClosedLoopbackPort closed;
  Engine engine(route());
  Poco::Net::StreamSocket client = Testing::connectLocal(engine.port);
  std::string rest;
  // Sent by hand instead of through openTunnel, which stops at the head: here the error text in
  // the body is wanted.
  Testing::sendAll(client, "CONNECT 127.0.0.1:" + std::to_string(closed.port()) + " HTTP/1.1\r\n\r\n");
  Testing::RawResponse answer = Testing::receiveResponse(client, rest);
  EXPECT_EQ(answer.status, 503);
  EXPECT_THAT(answer.body, HasSubstr("Connection refused"));
  FinishedRequestInfo info = engine.record(0);
  EXPECT_EQ(info.result_type(), RequestLogLevel::COMMUNICATION_FAILURE);
  EXPECT_THAT(info.communication_dump(), HasSubstr("Connecting directly to 127.0.0.1:"));
}

TEST(Tunnel, ThroughSquidAndSquidsRefusal) {
  RawPeer peer(RawPeer::speakFirst("upstream says hi|"));
  {
    Squid squid;
    Engine engine(route({parent(squid.port())}, /*tryDirect=*/false));
    Poco::Net::StreamSocket client = Testing::connectLocal(engine.port);
    std::string rest;
    ASSERT_EQ(openTunnel(client, peer.authority(), rest).status, 200);
    Testing::sendAll(client, "through squid");
    // squid ends a tunnel as soon as one side ends: read before closing.
    const std::string expected = "upstream says hi|through squid";
    char buffer[256];
    // The two texts make 17 + 13 = 30 bytes, and the loop reads until that many have come. If the
    // tunnel ends early it stops, and the comparison shows what was missing.
    while (rest.size() < expected.size()) {
      int n = client.receiveBytes(buffer, sizeof buffer);
      if (n <= 0) break;
      rest.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(rest, expected);
    EXPECT_EQ(engine.record(0).parent_proxy_port(), squid.port());
  }
  {
    Squid::Options options;
    options.allowConnect = false;
    Squid squid(options);
    // The direct way is allowed and the peer is up, but a refusal is an answer and not a failure
    // to reach the parent, so the engine relays the 403 and tries nothing else.
    Engine engine(route({parent(squid.port())}, /*tryDirect=*/true));
    Poco::Net::StreamSocket client = Testing::connectLocal(engine.port);
    std::string rest;
    Testing::sendAll(client, "CONNECT " + peer.authority() + " HTTP/1.1\r\nHost: " + peer.authority() + "\r\n\r\n");
    Testing::RawResponse answer = Testing::receiveResponse(client, rest);
    EXPECT_EQ(answer.status, 403);
    EXPECT_FALSE(answer.header("X-Squid-Error").empty());
    FinishedRequestInfo info = engine.record(0);
    // For a CONNECT the parent's 403 means that no tunnel came about, so it counts as a
    // communication failure, unlike a 404 that an origin gives to a plain request.
    EXPECT_EQ(info.result_type(), RequestLogLevel::COMMUNICATION_FAILURE);
    EXPECT_EQ(info.http_status(), 403u);
    EXPECT_THAT(info.communication_dump(), HasSubstr("Parent proxy has denied request."));
    EXPECT_THAT(info.communication_dump(), Not(HasSubstr("Last resort direct connection.")));
  }
}

TEST(Tunnel, IdleTunnelIsClosedAtTheLimit) {
  RawPeer silent([](Poco::Net::StreamSocket& socket) { Testing::receiveAll(socket); });
  // The harness gives access to the handler's context, where the idle limit is set.
  Testing::HandlerHarness harness(Testing::directSettings(),
                                  [](std::shared_ptr<ServerContext> context, std::shared_ptr<const Settings> settings) {
                                    return new RequestHandlerConnect(std::move(context), std::move(settings));
                                  });
  // One second and no microseconds, set before the client connects so that it applies to this
  // tunnel. The peer only reads and the client sends nothing, so no byte moves in either
  // direction.
  harness.context().setTunnelIdleLimit(Poco::Timespan(1, 0));
  Poco::Net::StreamSocket client = Testing::connectLocal(harness.port());
  std::string rest;
  ASSERT_EQ(openTunnel(client, silent.authority(), rest).status, 200);
  EXPECT_EQ(Testing::receiveAll(client), "");  // ends instead of timing out the receive
}

// A stop cuts an open tunnel and an exchange waiting on a silent origin once
// its grace has passed, instead of waiting for them.
TEST(Tunnel, StopCutsWhatIsInFlight) {
  RawPeer silent([](Poco::Net::StreamSocket& socket) { Testing::receiveAll(socket); });
  Settings settings = routeSettings(route());
  settings.mutable_server()->set_http_session_timeout(300);  // far beyond the clients' patience
  ServerLimits limits;
  // A grace of one second is far below the session timeout of 300, so only the stop can end the
  // two exchanges in time.
  limits.stopGrace = std::chrono::seconds(1);
  Testing::EngineFixture engine(settings, true, limits);
  Poco::Net::StreamSocket tunnelClient = Testing::connectLocal(engine.port());
  std::string rest;
  ASSERT_EQ(openTunnel(tunnelClient, silent.authority(), rest).status, 200);
  Poco::Net::StreamSocket plainClient = Testing::connectLocal(engine.port());
  Testing::sendAll(plainClient, "GET http://" + silent.authority() + "/ HTTP/1.1\r\nHost: x\r\n\r\n");
  // The tunnel is the first connection at the silent peer and the GET the second. Stopping before
  // both are there could catch the GET before it was in flight.
  ASSERT_TRUE(Testing::eventually([&] { return silent.connections() >= 2; }));
  engine.server().Stop();
  EXPECT_EQ(Testing::receiveAll(tunnelClient), "");
  // The contents do not matter here: the engine may send an answer or just close, as long as the
  // client is not left waiting.
  EXPECT_NO_THROW(Testing::receiveAll(plainClient));  // ended, not timed out
}

// --- curl as the client ----------------------------------------------------

TEST(Curl, PlainAndTunnelledDirectAndThroughSquid) {
  Squid squid;
  OriginServer origin;
  Engine directEngine(route());
  Engine squidEngine(route({parent(squid.port())}, /*tryDirect=*/false));
  for (Engine* engine : {&directEngine, &squidEngine}) {
    // --proxytunnel makes curl send a CONNECT even for a plain http URL, so the same target goes
    // through both kinds of handling.
    for (const char* tunnel : {"", " --proxytunnel"}) {
      const std::string proxy = " -x http://127.0.0.1:" + std::to_string(engine->port);
      // The quotes keep the shell away from the "?" in the URL, and 2>&1 brings curl's error text
      // into `out`, where a failed match shows it.
      std::string out = Testing::commandOutput("curl -sS --max-time 20" + proxy + tunnel + " '" +
                                               origin.url("/curl?x=1") + "' 2>&1");
      SCOPED_TRACE(proxy + tunnel);
      EXPECT_THAT(out, HasSubstr("method: GET\ntarget: /curl?x=1\n"));
      EXPECT_THAT(out, HasSubstr("User-Agent: curl/"));
    }
  }
  // Two engines times two modes make four requests, each of which must have reached the origin
  // exactly once.
  EXPECT_EQ(origin.requestCount(), 4u);
}

}  // namespace
}  // namespace Tarnwick
