// The road of one request through a real engine: record, dump and its
// masking, verdicts, the client authoriser and the one delivery per request.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string>
#include <vector>

#include <Poco/Net/HTTPResponse.h>

#include "Core/DumpMasking.h"
#include "Core/FieldNames.h"
#include "Core/HopByHop.h"
#include "tests/fixtures/EngineFixture.h"

namespace Tarnwick::Testing {
namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

FinishedRequestInfo onlyRecord(EngineFixture& engine) {
  EXPECT_TRUE(engine.listener().waitForFinished(1));
  const auto finished = engine.listener().finished();
  EXPECT_EQ(finished.size(), 1u);
  return finished.empty() ? FinishedRequestInfo() : finished[0];
}

TEST(RequestHandler, DumpMasksUserInfoAndEveryCredential) {
  EngineFixture engine;
  const std::string request =
      "GET http://alice:s3cret@127.0.0.1:1/path?q=1 HTTP/1.1\r\n"
      "Host: 127.0.0.1:1\r\n"
      "Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n"
      "Proxy-Authorization: NTLM TlRMTVNTUAADAAAAsecretntlm\r\n"
      "proxy-authorization: Negotiate YIIsecretkerberos\r\n"
      "Authorization: Bearer secret.bearer.token\r\n"
      "Cookie: session=secretcookie\r\n"
      "Accept: */*\r\n\r\n";
  EXPECT_GT(statusOf(rawExchange(engine.port(), request)), 0);
  const FinishedRequestInfo info = onlyRecord(engine);
  EXPECT_EQ(info.uri(), "http://a********@127.0.0.1:1/path?q=1");
  EXPECT_EQ(info.method(), "GET");
  const std::string& dump = info.communication_dump();
  for (const char* secret :
       {"s3cret", "YWxpY2U6czNjcmV0", "secretntlm", "secretkerberos", "secret.bearer", "secretcookie", "alice"})
    EXPECT_FALSE(contains(dump, secret)) << secret << " in\n" << dump;
  EXPECT_EQ(dump.rfind("Got a request.\n < GET http://a********@127.0.0.1:1/path?q=1 HTTP/1.1\r\n", 0), 0u) << dump;
  EXPECT_TRUE(contains(dump, "\n < Proxy-Authorization: Basic ********\r"));
  EXPECT_TRUE(contains(dump, "\n < Proxy-Authorization: NTLM ********\r"));
  EXPECT_TRUE(contains(dump, ": Negotiate ********\r"));
  EXPECT_TRUE(contains(dump, "\n < Authorization: Bearer ********\r"));
  EXPECT_TRUE(contains(dump, "\n < Cookie: ********\r"));
  EXPECT_TRUE(contains(dump, "\n < Accept: */*\r"));
  // A verdict's record ends with the response head as sent.
  EXPECT_TRUE(contains(dump, "\nSending reply.\n > HTTP/1.1 ")) << dump;
}

TEST(RequestHandler, UriWithoutUserInfoIsRecordedUnchanged) {
  EngineFixture engine;
  rawExchange(engine.port(), "GET http://Example.invalid:80/a%20b?x=%41 HTTP/1.1\r\nHost: e\r\n\r\n");
  EXPECT_EQ(onlyRecord(engine).uri(), "http://Example.invalid:80/a%20b?x=%41");
}

TEST(RequestHandler, SelfTestRequestIsServedButNeverDelivered) {
  EngineFixture engine;
  const std::string selfTest = "HEAD http://1a2b.address.invalid/ HTTP/1.0\r\nx-tarnwick-what: anything\r\n\r\n";
  EXPECT_GT(statusOf(rawExchange(engine.port(), selfTest)), 0);
  EXPECT_GT(statusOf(rawExchange(engine.port(), "GET http://127.0.0.1:1/ HTTP/1.0\r\n\r\n")), 0);
  const FinishedRequestInfo info = onlyRecord(engine);
  EXPECT_EQ(info.serial_number(), 1u);
  EXPECT_EQ(info.method(), "GET");
  const Statistics s = engine.server().GetStatistics();
  EXPECT_EQ(s.requestCount, 2u);
  EXPECT_EQ(s.lastSerialNumber, 1u);
}

TEST(RequestHandler, VerdictToHeadCarriesNoBodyAndKeepsTheConnection) {
  EngineFixture engine;
  // Nothing listens on port 1: both requests get the engine's own verdict.
  const std::string response = rawExchange(
      engine.port(),
      "HEAD http://127.0.0.1:1/ HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n"
      "GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: 127.0.0.1:1\r\nConnection: close\r\n\r\n");
  const size_t headEnd = response.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos) << response;
  EXPECT_GE(statusOf(response), 500) << response;
  const std::string second = response.substr(headEnd + 4);
  EXPECT_EQ(second.rfind("HTTP/1.1 ", 0), 0u) << response;
  EXPECT_EQ(statusOf(second), statusOf(response)) << response;
}

TEST(RequestHandler, ConcurrentRequestsAreNumberedExactlyOnce) {
  EngineFixture engine;
  constexpr unsigned kRequests = 24;
  std::vector<std::future<std::string>> clients;
  for (unsigned i = 0; i < kRequests; ++i)
    clients.push_back(std::async(std::launch::async, [&engine, i] {
      return rawExchange(engine.port(), "GET http://127.0.0.1:1/" + std::to_string(i) + " HTTP/1.1\r\n\r\n");
    }));
  for (auto& client : clients) EXPECT_GT(statusOf(client.get()), 0);
  ASSERT_TRUE(engine.listener().waitForFinished(kRequests));
  std::set<uint32_t> serials;
  std::set<std::string> uris;
  for (const auto& info : engine.listener().finished()) {
    serials.insert(info.serial_number());
    uris.insert(info.uri());
  }
  EXPECT_EQ(engine.listener().finished().size(), kRequests);
  EXPECT_EQ(serials.size(), kRequests);
  EXPECT_EQ(*serials.begin(), 1u);
  EXPECT_EQ(*serials.rbegin(), kRequests);
  EXPECT_EQ(uris.size(), kRequests);
  EXPECT_EQ(engine.server().GetStatistics().lastSerialNumber, kRequests);
}

TEST(RequestHandler, UnparsableUriGets400) {
  EngineFixture engine;
  const std::string response = rawExchange(engine.port(), "GET http://example.invalid:port/ HTTP/1.1\r\n\r\n");
  EXPECT_EQ(statusOf(response), 400);
  const FinishedRequestInfo info = onlyRecord(engine);
  EXPECT_EQ(info.result_type(), RequestLogLevel::COMMUNICATION_FAILURE);
  EXPECT_EQ(info.http_status(), 400u);
  EXPECT_TRUE(contains(info.communication_dump(), "\nCan not parse request URI 'http://example.invalid:port/': "));
}

TEST(RequestHandler, UnparsableUriKeepsItsUserInfoMasked) {
  EngineFixture engine;
  EXPECT_EQ(statusOf(rawExchange(engine.port(), "GET http://alice:s3cret@example.invalid/%zz HTTP/1.1\r\n\r\n")), 400);
  const FinishedRequestInfo info = onlyRecord(engine);
  EXPECT_EQ(info.uri(), "http://a********@example.invalid/%zz");
  EXPECT_FALSE(contains(info.communication_dump(), "s3cret")) << info.communication_dump();
  EXPECT_TRUE(
      contains(info.communication_dump(), "\nCan not parse request URI 'http://a********@example.invalid/%zz': "));
}

TEST(RequestHandler, NoMatchingRuleGets503) {
  Settings settings = directSettings();
  settings.mutable_forwarding_rules(0)->set_enabled(false);
  EngineFixture engine(settings);
  const std::string response = rawExchange(engine.port(), "GET http://Example.invalid/ HTTP/1.1\r\n\r\n");
  EXPECT_EQ(statusOf(response), 503);
  EXPECT_TRUE(contains(response, "\r\n\r\nCan not select parent proxy"));
  const FinishedRequestInfo info = onlyRecord(engine);
  EXPECT_EQ(info.result_type(), RequestLogLevel::MISUSE);
  EXPECT_TRUE(contains(info.communication_dump(), "\nNo rules match target 'example.invalid', abort.\n"));
}

TEST(RequestHandler, RuleChoiceIsDumped) {
  Settings settings;
  settings.mutable_server()->set_port(0);
  ForwardingRule* disabled = settings.add_forwarding_rules();
  disabled->set_enabled(false);
  disabled->add_target_host_patterns()->assign("*");
  ForwardingRule* other = settings.add_forwarding_rules();
  other->set_identifier("bypass");
  other->add_target_host_patterns()->assign("*.example.invalid");
  other->add_target_host_patterns()->assign("!www.example.invalid");
  settings.add_forwarding_rules()->add_target_host_patterns()->assign("*");
  EngineFixture engine(settings);
  rawExchange(engine.port(), "GET http://www.example.invalid/ HTTP/1.1\r\n\r\n");
  rawExchange(engine.port(), "CONNECT MAIL.example.invalid:443 HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(engine.listener().waitForFinished(2));
  std::string dumps;
  for (const auto& info : engine.listener().finished()) dumps += info.communication_dump() + "\n";
  EXPECT_TRUE(contains(dumps, "\nSelected configuration 2: target host matches '*'.\n")) << dumps;
  EXPECT_TRUE(contains(dumps, "\nSelected configuration 'bypass': target host matches '*.example.invalid'.\n"));
}

TEST(RequestHandler, EmptyRuleListGoesDirect) {
  Settings settings;
  settings.mutable_server()->set_port(0);
  settings.mutable_server()->set_connect_localhost_directly(false);
  EngineFixture engine(settings);
  EXPECT_GT(statusOf(rawExchange(engine.port(), "GET http://127.0.0.1:1/ HTTP/1.1\r\n\r\n")), 0);
  const std::string dump = onlyRecord(engine).communication_dump();
  EXPECT_TRUE(contains(dump, "\nNo rules in the settings.\nLast resort direct connection.\n")) << dump;
}

class ScriptedAuthorizer : public RequestAuthorizer {
 public:
  explicit ScriptedAuthorizer(bool answer) : _answer(answer) {}
  bool authorizeRequest(Request& request) override {
    seenValues = request.headerValues("x-test");
    for (auto& value : seenValues) seen.emplace_back(value);
    seenVersion = request.requestVersion();
    request.dumpLine(2, "authoriser was here");
    if (!_answer) {
      request.addResponseHeader("Proxy-Authenticate", "Basic realm=\"one\"");
      request.addResponseHeader("Proxy-Authenticate", "Basic realm=\"two\"");
    }
    return _answer;
  }
  std::vector<std::string_view> seenValues;
  std::vector<std::string> seen;
  std::string seenVersion;

 private:
  bool _answer;
};

TEST(RequestHandler, RefusingAuthoriserGets407WithItsFields) {
  EngineFixture engine(directSettings(), false);
  auto authorizer = std::make_shared<ScriptedAuthorizer>(false);
  engine.server().setRequestAuthorizer(authorizer);
  engine.server().Start();
  const std::string response = rawExchange(
      engine.port(), "GET http://example.invalid/ HTTP/1.1\r\nX-Test: one\r\nx-TEST: two\r\nOther: x\r\n\r\n");
  EXPECT_EQ(statusOf(response), 407);
  EXPECT_TRUE(contains(response, "Proxy-Authenticate: Basic realm=\"one\"\r\nProxy-Authenticate: Basic realm=\"two\""));
  EXPECT_EQ(authorizer->seen, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(authorizer->seenVersion, "HTTP/1.1");
  const FinishedRequestInfo info = onlyRecord(engine);
  EXPECT_EQ(info.result_type(), RequestLogLevel::HTTP_OK);
  EXPECT_TRUE(contains(info.communication_dump(), "\n        authoriser was here\n-!- adding Proxy-Authenticate: "));

  // With credentials of its own the refused client misused the proxy.
  engine.listener().clear();
  rawExchange(engine.port(), "GET http://example.invalid/ HTTP/1.1\r\nProxy-Authorization: Basic eDp5\r\n\r\n");
  EXPECT_EQ(onlyRecord(engine).result_type(), RequestLogLevel::MISUSE);
}

TEST(RequestHandler, MaskUserInfo) {
  EXPECT_EQ(maskUserInfo("http://user:pw@host:8080/p"), "http://u********@host:8080/p");
  EXPECT_EQ(maskUserInfo("ftp://x@host/"), "ftp://x********@host/");
  EXPECT_EQ(maskUserInfo("/relative/path"), "/relative/path");
  EXPECT_EQ(maskUserInfo("http://[::1"), "http://[::1");
}

TEST(RequestHandler, EndToEndFieldsLeaveTheHopByHopOnesBehind) {
  Poco::Net::NameValueCollection from;
  from.add("connection", "close, x-HOP ,, Listed\t");
  from.add("Connection", "second");
  for (const char* name : {"X-Hop", "listed", "SECOND", "KEEP-ALIVE", "te", "Trailer", "transfer-encoding", "Upgrade",
                           "Proxy-Connection", "Proxy-Authenticate"})
    from.add(name, "hop");
  from.add("X-Hop-Not", "kept");
  from.add("Proxy-Authorization", "kept");
  from.add("Listed", "");
  const std::vector<std::string> expected = {"X-Hop-Not: kept", "Proxy-Authorization: kept"};
  Poco::Net::NameValueCollection to;
  copyEndToEndFields(from, to);
  std::vector<std::string> kept;
  for (const auto& [name, value] : to) kept.push_back(name + ": " + value);
  EXPECT_EQ(kept, expected);

  Poco::Net::NameValueCollection taken;
  takeEndToEndFields(from, taken);
  kept.clear();
  for (const auto& [name, value] : taken) kept.push_back(name + ": " + value);
  EXPECT_EQ(kept, expected);
  EXPECT_TRUE(from.empty());
}

TEST(RequestHandler, EndToEndFieldsTellTheBodysFraming) {
  // The first Transfer-Encoding field decides, as the library reads it; a
  // Content-Length counts only when it is copied.
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    bool chunked;
    bool contentLength;
  };
  const std::vector<Case> cases = {
      {{{"transfer-encoding", "Chunked"}, {"Transfer-Encoding", "gzip"}, {"Content-Length", "3"}}, true, true},
      {{{"Transfer-Encoding", "gzip, chunked"}, {"Content-Length", "3"}}, false, true},
      {{{"Connection", "content-length"}, {"Content-Length", "3"}}, false, false},
      {{{"Host", "h"}}, false, false},
  };
  for (const Case& c : cases) {
    Poco::Net::NameValueCollection from;
    for (const auto& [name, value] : c.fields) from.add(name, value);
    Poco::Net::NameValueCollection to;
    to.add("Stale", "replaced");
    const CopiedFields copied = copyEndToEndFields(from, to);
    EXPECT_EQ(copied.chunked, c.chunked) << c.fields.front().second;
    EXPECT_EQ(copied.contentLength, c.contentLength) << c.fields.front().second;
    EXPECT_FALSE(to.has("Stale"));
  }

  Poco::Net::NameValueCollection from;
  for (const char* name : {"Accept", "EXPECT", "expect", "Proxy-Authorization", "Host"}) from.add(name, "v");
  Poco::Net::NameValueCollection to;
  copyEndToEndFields(from, to, {"Expect", "proxy-authorization"});
  std::vector<std::string> kept;
  for (const auto& [name, value] : to) kept.push_back(name);
  EXPECT_EQ(kept, (std::vector<std::string>{"Accept", "Host"}));
}

TEST(RequestHandler, FieldNamesCompareOnlyLettersWithoutCase) {
  // Pairs that differ in the case bit alone, letters or not.
  EXPECT_TRUE(equalsIgnoringCase("Content-Length", "cONTENT-lENGTH"));
  EXPECT_TRUE(equalsIgnoringCase("", ""));
  EXPECT_FALSE(equalsIgnoringCase("Content-Length", "Content-Lengt"));
  for (const auto& [text, word] : std::vector<std::pair<std::string, std::string>>{
           {"@", "`"}, {"[", "{"}, {"]", "}"}, {"^", "~"}, {"\x01", "!"}, {"\xC1", "\xE1"}, {"-", "\r"}})
    EXPECT_FALSE(equalsIgnoringCase(text, word)) << text << " " << word;
}

TEST(RequestHandler, ClosesConnectionReadsTheFirstFieldOfEachName) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string version;
    bool closes;
  };
  const std::vector<Case> cases = {
      {{}, "HTTP/1.1", false},
      {{}, "HTTP/1.0", true},
      {{{"connection", "CLOSE"}}, "HTTP/1.1", true},
      {{{"Connection", "keep-alive"}}, "HTTP/1.0", false},
      {{{"Connection", ""}, {"Connection", "close"}}, "HTTP/1.0", true},
      {{{"Connection", ""}, {"Connection", "close"}}, "HTTP/1.1", false},
      {{{"Connection", "keep-alive"}, {"Connection", "close"}}, "HTTP/1.1", false},
      {{{"Connection", "close, x"}}, "HTTP/1.1", false},
      {{{"Proxy-Connection", "Close"}}, "HTTP/1.1", true},
      {{{"Proxy-Connection", "keep-alive"}, {"proxy-connection", "close"}}, "HTTP/1.1", false},
  };
  for (const Case& c : cases) {
    Poco::Net::HTTPResponse message;
    message.setVersion(c.version);
    for (const auto& [name, value] : c.fields) message.add(name, value);
    EXPECT_EQ(closesConnection(message), c.closes) << c.version << " " << c.fields.size();
    // The library's reading of Connection, for the same head.
    if (c.fields.empty() || c.fields.front().first != "Proxy-Connection") {
      EXPECT_EQ(closesConnection(message), !message.getKeepAlive()) << c.version << " " << c.fields.size();
    }
  }
}

TEST(RequestHandler, RemoveProxyHeaders) {
  Poco::Net::NameValueCollection headers;
  headers.add("Proxy-Authorization", "Basic eDp5");
  headers.add("Accept", "*/*");
  headers.add("Proxy-Connection", "keep-alive");
  headers.add("proxy-other", "stays: prefix differs in case");
  removeProxyHeaders(headers);
  EXPECT_FALSE(headers.has("Proxy-Authorization"));
  EXPECT_FALSE(headers.has("Proxy-Connection"));
  EXPECT_TRUE(headers.has("Accept"));
  EXPECT_TRUE(headers.has("proxy-other"));
}

}  // namespace
}  // namespace Tarnwick::Testing
