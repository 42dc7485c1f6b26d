// Message integrity through the whole engine: malformed requests sent as raw
// bytes never reach the origin (and never become two requests there), a
// response cut short never reaches the client as a whole one, and the
// client's credentials go to no parent and into no record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <Poco/Net/ServerSocket.h>

#include "tests/fixtures/Bytes.h"
#include "tests/fixtures/Curl.h"
#include "tests/fixtures/EngineFixture.h"
#include "tests/fixtures/OriginServer.h"
#include "tests/fixtures/RawHttp.h"
#include "tests/fixtures/RawPeer.h"
#include "tests/fixtures/ScriptedParent.h"
#include "tests/fixtures/Squid.h"

namespace Tarnwick {
namespace {

using Testing::EngineFixture;
using ::testing::HasSubstr;
using ::testing::Not;
using Testing::RawPeer;
using Testing::ReceivedRequests;
using Testing::ScriptedParent;

const char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

Settings throughParent(uint16_t port) {
  Settings settings = Testing::directSettings();
  settings.mutable_server()->set_connect_localhost_directly(false);
  ProxyConfig* config = settings.mutable_forwarding_rules(0)->mutable_proxy_config();
  config->set_try_direct(false);
  ProxySpec* spec = config->add_specs();
  spec->set_type(ProxyType::HTTP);
  spec->set_host("127.0.0.1");
  spec->set_port(port);
  return settings;
}

// A raw origin that reads one request head, answers `response` as it stands
// and closes: a peer that dies in the middle of its answer.
RawPeer::Script answerAndClose(std::string response) {
  return [response](Poco::Net::StreamSocket& socket) {
    std::string rest;
    Testing::receiveHead(socket, rest);
    Testing::sendAll(socket, response);
  };
}

// --- requests from clients ---------------------------------------------------

struct RequestCase {
  std::string name;
  std::string request;  // "{o}" stands for the origin's authority
  int status;           // what the client gets
  size_t forwarded;     // requests the origin receives
  bool halfClose = false;
};

std::string post(const std::string& fields, const std::string& body) {
  return "POST http://{o}/p HTTP/1.1\r\nHost: {o}\r\n" + fields + "\r\n" + body;
}

std::string chunkedPost(const std::string& body) { return post("Transfer-Encoding: chunked\r\n", body); }

std::vector<RequestCase> requestCases() {
  const std::string nul(1, '\0');
  const std::string hidden = "GET http://{o}/smuggled HTTP/1.1\r\nHost: {o}\r\n\r\n";
  return {
      {"both Content-Length and Transfer-Encoding",
       post("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"), 400, 0},
      {"Transfer-Encoding xchunked", post("Transfer-Encoding: xchunked\r\n", "0\r\n\r\n"), 400, 0},
      {"Transfer-Encoding chunked, identity", post("Transfer-Encoding: chunked, identity\r\n", "0\r\n\r\n"), 400, 0},
      {"Transfer-Encoding gzip, chunked", post("Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n"), 501, 0},
      {"Transfer-Encoding in HTTP/1.0",
       "POST http://{o}/p HTTP/1.0\r\nHost: {o}\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, 0},
      {"Content-Length +3", post("Content-Length: +3\r\n", "abc"), 400, 0},
      {"Content-Length -1", post("Content-Length: -1\r\n", ""), 400, 0},
      {"two differing Content-Length fields", post("Content-Length: 3\r\nContent-Length: 4\r\n", "abcd"), 400, 0},
      // The library's parser refuses these before a handler is made.
      {"Content-Length 3, 4", post("Content-Length: 3, 4\r\n", "abcd"), 400, 0},
      {"Content-Length 1 2", post("Content-Length: 1 2\r\n", "abc"), 400, 0},
      {"Content-Length beyond 64 bits", post("Content-Length: 99999999999999999999\r\n", "abc"), 400, 0},
      {"white space before the colon", "GET http://{o}/ HTTP/1.1\r\nHost : {o}\r\n\r\n", 400, 0},
      {"a line without a colon", "GET http://{o}/ HTTP/1.1\r\nHost: {o}\r\nTransfer-Encoding chunked\r\n\r\n", 400, 0},
      {"a request line of four parts", "GET http://{o}/ HTTP/1.1 x\r\nHost: {o}\r\n\r\n", 400, 0},
      {"a bare CR in a name", "GET http://{o}/ HTTP/1.1\r\nHost: {o}\r\nX\r: a\r\n\r\n", 400, 0},
      {"a bare CR in a value", "GET http://{o}/ HTTP/1.1\r\nHost: {o}\r\nX: a\rb\r\n\r\n", 400, 0},
      {"NUL in a name", "GET http://{o}/ HTTP/1.1\r\nHost: {o}\r\nX" + nul + "Y: a\r\n\r\n", 400, 0},
      {"NUL in a value", "GET http://{o}/ HTTP/1.1\r\nHost: {o}\r\nX: a" + nul + "b\r\n\r\n", 400, 0},
      {"chunk size 0x3", chunkedPost("0x3\r\nabc\r\n0\r\n\r\n"), 400, 0},
      {"chunk size -5", chunkedPost("-5\r\nabcde\r\n0\r\n\r\n"), 400, 0},
      {"chunk size +5", chunkedPost("+5\r\nabcde\r\n0\r\n\r\n"), 400, 0},
      {"chunk size 5_", chunkedPost("5_\r\nabcde\r\n0\r\n\r\n"), 400, 0},
      {"chunk size beyond 64 bits", chunkedPost("10000000000000000\r\nabc\r\n0\r\n\r\n"), 400, 0},
      {"chunk data not followed by CR LF", chunkedPost("3\r\nabcX\r\n0\r\n\r\n"), 400, 0},
      {"chunk data followed by a bare LF", chunkedPost("3\r\nabc\n0\r\n\r\n"), 400, 0},
      {"an empty chunk size line", chunkedPost("\r\nabc\r\n0\r\n\r\n"), 400, 0},
      {"a chunk size line of an extension only", chunkedPost(";x\r\nabc\r\n0\r\n\r\n"), 400, 0},
      {"a body ending inside its chunk", chunkedPost("1000\r\n" + std::string(100, 'a')), 400, 0, true},
      {"a body ending before its last chunk", chunkedPost("3\r\nabc\r\n"), 400, 0, true},
      {"version FOO", "GET http://{o}/ FOO\r\nHost: {o}\r\n\r\n", 400, 0},
      {"version HTTP/2.0", "GET http://{o}/ HTTP/2.0\r\nHost: {o}\r\n\r\n", 400, 0},
      {"two Host fields", "GET http://{o}/ HTTP/1.1\r\nHost: {o}\r\nHost: other.example\r\n\r\n", 400, 0},
      {"an empty CONNECT target", "CONNECT :443 HTTP/1.1\r\nHost: x\r\n\r\n", 400, 0},
      {"a trailer line without a colon", chunkedPost("3\r\nabc\r\n0\r\nX-Trailer\r\n\r\n"), 400, 0},
      {"an empty chunk size line, then a trailer", chunkedPost("3\r\nabc\r\n\r\nX-Trailer: t\r\n\r\n"), 400, 0},
      // Answered at once, not after the head's deadline.
      {"HTTP/0.9", "GET /\r\n\r\n", 400, 0},
      {"HTTP/0.9 as its clients send it, a line alone", "GET /\r\n", 400, 0},
      {"HTTP/0.9 for an absolute URL", "GET http://{o}/\r\n\r\n", 400, 0},
      // A page asked of Tarnwick as of a web server: it has none.
      {"origin form", "GET / HTTP/1.1\r\nHost: {o}\r\n\r\n", 400, 0},
      // The nearest legal neighbours.
      {"chunked with extensions and trailers",
       post("Transfer-Encoding: chunked\r\nConnection: close\r\n",
            "5;name=value\r\nhello\r\n6 ; x\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n"),
       200, 1},
      {"Content-Length 03", post("Content-Length: 03\r\nConnection: close\r\n", "abc"), 200, 1},
      {"a request inside a body",
       post("Content-Length: " + std::to_string(replaceAll(hidden, "{o}", "127.0.0.1:65535").size()) +
                "\r\nConnection: close\r\n",
            hidden),
       200, 1},
      {"a head longer than the read buffer",
       "GET http://{o}/ HTTP/1.1\r\nHost: {o}\r\nX-Long: " + std::string(6000, 'a') + "\r\nConnection: close\r\n\r\n",
       200, 1},
      {"a request pipelined behind a body",
       post("Content-Length: 3\r\n", "abc") + "GET http://{o}/b HTTP/1.1\r\nHost: {o}\r\nConnection: close\r\n\r\n",
       200, 2},
      {"a pipelined second request",
       "GET http://{o}/a HTTP/1.1\r\nHost: {o}\r\n\r\nGET http://{o}/b HTTP/1.1\r\nHost: {o}\r\nConnection: "
       "close\r\n\r\n",
       200, 2},
  };
}

TEST(Integrity, MalformedRequestsAreRefusedAndNeverForwarded) {
  for (const RequestCase& c : requestCases()) {
    SCOPED_TRACE(c.name);
    auto received = std::make_shared<ReceivedRequests>();
    RawPeer origin(RawPeer::recordRequests(received, kOk));
    EngineFixture engine;
    // Every authority of the table has the same length, so the hidden
    // request's declared length holds for this origin too.
    const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
    ASSERT_EQ(authority.size(), std::string("127.0.0.1:65535").size());
    const std::string answer = Testing::rawExchange(engine.port(), replaceAll(c.request, "{o}", authority), "127.0.0.1",
                                                    std::chrono::seconds(20), c.halfClose);
    EXPECT_EQ(Testing::statusOf(answer), c.status) << answer;
    if (!engine.listener().waitForFinished(std::max<size_t>(c.forwarded, 1))) {
      ADD_FAILURE() << "no record";  // and on with the next case
      continue;
    }
    EXPECT_EQ(received->count(), c.forwarded);
    if (c.status == 200) {
      EXPECT_EQ(occurrences(answer, "HTTP/1.1 200 OK\r\n"), c.forwarded);
      continue;
    }
    EXPECT_THAT(answer, HasSubstr("Connection: Close\r\n"));
    const FinishedRequestInfo info = engine.listener().finished().at(0);
    EXPECT_EQ(info.result_type(), RequestLogLevel::MISUSE);
    EXPECT_EQ(info.http_status(), static_cast<uint32_t>(c.status));
    EXPECT_THAT(info.communication_dump(), HasSubstr("Malformed request: "));
  }
}

TEST(Integrity, LegalBodiesArriveReframed) {
  auto received = std::make_shared<ReceivedRequests>();
  RawPeer origin(RawPeer::recordRequests(received, kOk));
  EngineFixture engine;
  const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
  Testing::rawExchange(engine.port(),
                       replaceAll(post("Transfer-Encoding: chunked\r\nConnection: close\r\n",
                                       "5;name=value\r\nhello\r\n6 ; x\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n"),
                                  "{o}", authority));
  Testing::rawExchange(engine.port(),
                       replaceAll(post("Content-Length: 03\r\nConnection: close\r\n", "abc"), "{o}", authority));
  const std::vector<std::string> requests = received->all();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[0], HasSubstr("Content-Length: 11\r\n"));
  EXPECT_THAT(requests[0], Not(HasSubstr("Transfer-Encoding")));
  EXPECT_THAT(requests[0], Not(HasSubstr("X-Trailer")));
  EXPECT_THAT(requests[0], ::testing::EndsWith("\r\n\r\nhello world"));
  EXPECT_THAT(requests[1], HasSubstr("Content-Length: 3\r\n"));
  EXPECT_THAT(requests[1], ::testing::EndsWith("\r\n\r\nabc"));
}

// --- responses from origins and parents ----------------------------------------

struct ResponseCase {
  std::string name;
  std::string response;
  // squid passes it on cut as well (it mends some on its own).
  bool cutBehindSquid = true;
};

const std::vector<ResponseCase>& cutResponses() {
  static const std::vector<ResponseCase> cases = {
      {"chunked, cut inside a chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1000\r\n" + std::string(100, 'a')},
      {"chunked, invalid chunk size line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\n"},
      {"Content-Length, cut", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(100, 'a')},
      {"chunked, a trailer line without a colon",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-Trailer\r\n\r\n", false},
      {"chunked, an empty chunk size line, then a trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n\r\nX-Trailer: t\r\n\r\n", false},
  };
  return cases;
}

void expectBrokenTransfer(EngineFixture& engine, uint16_t originPort) {
  EXPECT_NE(Testing::curlThrough(engine.port(), "http://127.0.0.1:" + std::to_string(originPort) + "/cut").exitCode, 0);
  ASSERT_TRUE(engine.listener().waitForFinished(1));
  const FinishedRequestInfo info = engine.listener().finished().at(0);
  EXPECT_EQ(info.result_type(), RequestLogLevel::COMMUNICATION_FAILURE);
  EXPECT_THAT(info.communication_dump(), HasSubstr("The response body was cut off: "));
}

TEST(Integrity, CutResponsesReachTheClientBroken) {
  for (const ResponseCase& c : cutResponses()) {
    SCOPED_TRACE(c.name);
    RawPeer origin(answerAndClose(c.response));
    EngineFixture engine;
    expectBrokenTransfer(engine, origin.port());
  }
}

TEST(Integrity, ResponsesCutBehindSquidReachTheClientBroken) {
  if (!Testing::Squid::available()) GTEST_SKIP() << "squid is not installed";
  Testing::Squid squid;
  for (const ResponseCase& c : cutResponses()) {
    if (!c.cutBehindSquid) continue;
    SCOPED_TRACE(c.name);
    RawPeer origin(answerAndClose(c.response));
    EngineFixture engine(throughParent(squid.port()));
    expectBrokenTransfer(engine, origin.port());
  }
}

TEST(Integrity, UntrustworthyResponseHeadsGiveTheVerdict) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"HTTP/1.1 999 Odd\r\nContent-Length: 0\r\n\r\n", "Invalid status line 'HTTP/1.1 999 Odd'"},
      {"HTTP/1.1 099 Odd\r\nContent-Length: 0\r\n\r\n", "Invalid status line"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok", "Conflicting Content-Length values"},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", "Malformed Content-Length '-1'"},
      {std::string("HTTP/1.1 200 OK\r\nX-Field: a") + '\0' + "b\r\nContent-Length: 0\r\n\r\n",
       "A NUL in the response head"},
  };
  for (const auto& [response, text] : cases) {
    SCOPED_TRACE(response);
    RawPeer origin(answerAndClose(response));
    EngineFixture engine;
    const std::string answer = Testing::rawExchange(
        engine.port(), "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/ HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(Testing::statusOf(answer), 503) << answer;
    EXPECT_THAT(answer, HasSubstr(text));
    ASSERT_TRUE(engine.listener().waitForFinished(1));
    EXPECT_EQ(engine.listener().finished().at(0).result_type(), RequestLogLevel::COMMUNICATION_FAILURE);
  }
}

// Answers whose framing says less than what comes: the client gets what the
// framing says, at once, and its connection carries the next answer clean.
TEST(Integrity, BodylessAndOverlongAnswersLeaveTheClientConnectionClean) {
  struct Case {
    const char* name;
    std::string response;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"Content-Length 5 and more bytes", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", 200, "hello"},
      {"a 304, the connection left open", "HTTP/1.1 304 Not Modified\r\nETag: \"e\"\r\n\r\n", 304, ""},
      {"a 204 with a length and a body", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nhello", 204, ""},
  };
  Testing::OriginServer next;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Answers and keeps the connection open until the engine closes it.
    RawPeer origin([&c](Poco::Net::StreamSocket& socket) {
      std::string rest;
      Testing::receiveHead(socket, rest);
      Testing::sendAll(socket, c.response);
      char buffer[256];
      while (socket.receiveBytes(buffer, sizeof buffer) > 0) {
      }
    });
    EngineFixture engine;
    Poco::Net::StreamSocket client = Testing::connectLocal(engine.port());
    client.setReceiveTimeout(Poco::Timespan(20, 0));
    Testing::sendAll(client,
                     "GET http://" + origin.authority() + "/ HTTP/1.1\r\nHost: " + origin.authority() + "\r\n\r\n");
    std::string rest;
    const Testing::RawResponse first = Testing::receiveResponse(client, rest);
    EXPECT_EQ(first.status, c.status) << first.head;
    EXPECT_EQ(first.body, c.body);
    if (c.status == 204) {
      EXPECT_EQ(first.header("Content-Length"), "");
    }
    EXPECT_EQ(rest, "");
    Testing::sendAll(client, "GET " + next.url("/?size=3") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const Testing::RawResponse second = Testing::receiveResponse(client, rest);
    EXPECT_EQ(second.status, 200) << second.head;
    EXPECT_EQ(second.body.size(), 3u);
  }
}

// --- credentials and schemes ---------------------------------------------------

void expectNoSecret(const FinishedRequestInfo& info) {
  EXPECT_THAT(info.uri(), Not(HasSubstr("secret")));
  EXPECT_THAT(info.communication_dump(), Not(HasSubstr("secret")));
}

TEST(Integrity, ConnectTargetCredentialsAreMaskedInTheRecord) {
  RawPeer echo(RawPeer::echo);
  Poco::Net::ServerSocket probe;
  probe.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true, false);
  const std::string closed = "127.0.0.1:" + std::to_string(probe.address().port());
  probe.close();
  EngineFixture engine;
  // A tunnel that opens and one whose target refuses: both records are
  // shown and logged, the failed one in the request log as well.
  for (const std::string& target : {echo.authority(), closed}) {
    Poco::Net::StreamSocket socket = Testing::connectLocal(engine.port());
    Testing::sendAll(socket, "CONNECT alice:secret@" + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
    std::string rest;
    Testing::receiveHead(socket, rest);
  }
  ASSERT_TRUE(engine.listener().waitForFinished(2));
  for (const FinishedRequestInfo& info : engine.listener().finished()) {
    EXPECT_EQ(info.uri().rfind("a********@127.0.0.1:", 0), 0u) << info.uri();
    expectNoSecret(info);
  }
}

TEST(Integrity, ParentGetsNeitherTheClientsProxyCredentialsNorUserInfo) {
  ScriptedParent parent([](const Testing::ScriptedRequest& request, size_t) {
    Testing::ScriptedReply reply = ScriptedParent::status(200, "OK", "ok");
    reply.close = request.method == "CONNECT";  // the tunnel ends at once
    return reply;
  });
  EngineFixture engine(throughParent(parent.port()));
  Testing::rawExchange(engine.port(),
                       "GET http://alice:secret@origin.example/x HTTP/1.1\r\nHost: origin.example\r\n"
                       "Proxy-Authorization: Basic YWxpY2U6c2VjcmV0\r\nConnection: close\r\n\r\n");
  Testing::rawExchange(engine.port(),
                       "CONNECT alice:secret@origin.example:443 HTTP/1.1\r\nHost: origin.example:443\r\n"
                       "Proxy-Authorization: Basic YWxpY2U6c2VjcmV0\r\n\r\n",
                       "127.0.0.1", std::chrono::seconds(20), /*halfClose=*/true);
  const std::vector<Testing::ScriptedRequest> requests = parent.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "http://origin.example/x");
  EXPECT_EQ(requests[1].target, "origin.example:443");
  for (const Testing::ScriptedRequest& request : requests) {
    EXPECT_FALSE(request.headers.has("Proxy-Authorization")) << request.target;
  }
  ASSERT_TRUE(engine.listener().waitForFinished(2));
  for (const FinishedRequestInfo& info : engine.listener().finished()) expectNoSecret(info);
}

TEST(Integrity, PlainHttpsRequestIsRefusedDirectAndForwardedThroughAParent) {
  auto received = std::make_shared<ReceivedRequests>();
  RawPeer origin(RawPeer::recordRequests(received, kOk));
  const std::string request = "GET https://127.0.0.1:" + std::to_string(origin.port()) +
                              "/ HTTP/1.1\r\nHost: x\r\nCookie: session=1\r\nConnection: close\r\n\r\n";
  {
    EngineFixture engine;
    const std::string answer = Testing::rawExchange(engine.port(), request);
    EXPECT_EQ(Testing::statusOf(answer), 501) << answer;
    EXPECT_THAT(answer, HasSubstr("Tarnwick does not speak TLS to web servers"));
    EXPECT_EQ(received->count(), 0u);
    ASSERT_TRUE(engine.listener().waitForFinished(1));
    EXPECT_EQ(engine.listener().finished().at(0).result_type(), RequestLogLevel::MISUSE);
  }
  ScriptedParent parent(
      [](const Testing::ScriptedRequest&, size_t) { return ScriptedParent::status(200, "OK", "ok"); });
  EngineFixture engine(throughParent(parent.port()));
  EXPECT_EQ(Testing::statusOf(Testing::rawExchange(engine.port(), request)), 200);
  ASSERT_EQ(parent.requests().size(), 1u);
  EXPECT_EQ(parent.requests()[0].target.rfind("https://127.0.0.1:", 0), 0u);
}

}  // namespace
}  // namespace Tarnwick
