// Connections to parents and origins kept between client requests: reuse
// through a real NTLM squid, the one retry after a kept connection that the
// peer closed, what is never kept, and the pool's bounds.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include "Core/ConnectionPool.h"
#include "Core/ConnectionTable.h"
#include "tests/fixtures/AuthenticatingSquid.h"
#include "tests/fixtures/Bytes.h"
#include "tests/fixtures/EngineFixture.h"
#include "tests/fixtures/OriginServer.h"
#include "tests/fixtures/RawHttp.h"
#include "tests/fixtures/RawPeer.h"
#include "tests/fixtures/ScriptedParent.h"
#include "tests/fixtures/ServiceSession.h"

namespace Tarnwick {
namespace {

using Testing::AuthenticatingSquid;
using Testing::fetchThroughProxy;
using Testing::ScriptedParent;
using Testing::ScriptedReply;
using Testing::ScriptedRequest;

const std::string kUser = "alice";
const std::string kPassword = "parent-secret";

ProxyAuthOptions credentials() {
  ProxyAuthOptions auth;
  auth.set_username(kUser);
  auth.set_password(kPassword);
  return auth;
}

// Requests in squid's access log (its readiness probe made none).
size_t lineCount(const std::string& text) {
  size_t count = 0;
  for (size_t at = text.find(" http://"); at != std::string::npos; at = text.find(" http://", at + 1)) ++count;
  return count;
}

// After the first request's handshake every request through an
// authenticating parent is one parent request: on the connection that NTLM
// authenticated, or starting with the Basic or Digest credentials that the
// parent accepted before.
TEST(KeptConnections, AuthenticatingParentSeesOneRequestPerClientRequest) {
  struct Case {
    AuthenticatingSquid::Scheme scheme;
    size_t handshake;  // parent requests of the first client request
    const char* dumpLine;
    AuthType::Enum recorded;  // every request's record, the first one's too
  };
  const Case cases[] = {
      {AuthenticatingSquid::BasicMd5, 2, "Starting with Basic, which the parent accepted before, as 'alice'.",
       AuthType::BASIC},
      {AuthenticatingSquid::Digest, 2, "Starting with Digest, which the parent accepted before, as 'alice'.",
       AuthType::DIGEST},
      {AuthenticatingSquid::Ntlm, 3, "Using a kept connection, authenticated already.", AuthType::NTLM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dumpLine);
    Testing::OriginServer origin;
    AuthenticatingSquid::Options options;
    options.schemes = {c.scheme};
    options.user = kUser;
    options.password = kPassword;
    AuthenticatingSquid squid(options);
    Testing::EngineFixture engine(Testing::viaParent("127.0.0.1", squid.port(), credentials()));

    ASSERT_EQ(200, fetchThroughProxy(engine.port(), "GET", origin.url("/first")).status);
    ASSERT_TRUE(Testing::eventually([&] { return lineCount(squid.squid().accessLog()) >= c.handshake; }));
    EXPECT_EQ(c.handshake, lineCount(squid.squid().accessLog())) << squid.squid().accessLog();

    constexpr size_t kRequests = 10;
    for (size_t i = 0; i < kRequests; ++i) {
      SCOPED_TRACE(i);
      const Testing::ProxyReply reply = fetchThroughProxy(engine.port(), i % 2 ? "POST" : "GET", origin.url("/next"),
                                                          i % 2 ? "some body" : "");
      ASSERT_EQ(200, reply.status) << reply.body;
    }
    ASSERT_TRUE(engine.listener().waitForFinished(kRequests + 1));
    ASSERT_TRUE(Testing::eventually([&] { return lineCount(squid.squid().accessLog()) >= c.handshake + kRequests; }));
    EXPECT_EQ(c.handshake + kRequests, lineCount(squid.squid().accessLog())) << squid.squid().accessLog();
    for (size_t i = 0; i <= kRequests; ++i) {
      const FinishedRequestInfo info = engine.listener().finished()[i];
      // The logging pane shows these: a request the kept connection signed
      // in is as much NTLM's as the one that made it.
      EXPECT_EQ(c.recorded, info.auth_type()) << i;
      EXPECT_EQ(kUser, info.auth_principal()) << i;
      if (info.uri() == origin.url("/first")) continue;
      EXPECT_NE(std::string::npos, info.communication_dump().find(c.dumpLine)) << info.communication_dump();
      EXPECT_EQ(std::string::npos, info.communication_dump().find(kPassword));
    }
  }
}

// A tunnel through an NTLM parent takes the connection that an earlier
// request authenticated, and owns it from then on.
TEST(KeptConnections, TunnelTakesAnAuthenticatedConnection) {
  Testing::OriginServer origin;
  Testing::RawPeer echo(&Testing::RawPeer::echo);
  AuthenticatingSquid::Options options;
  options.schemes = {AuthenticatingSquid::Ntlm};
  options.user = kUser;
  options.password = kPassword;
  AuthenticatingSquid squid(options);
  Testing::EngineFixture engine(Testing::viaParent("127.0.0.1", squid.port(), credentials()));
  ASSERT_EQ(200, fetchThroughProxy(engine.port(), "GET", origin.url("/first")).status);

  Poco::Net::StreamSocket client = Testing::connectLocal(engine.port());
  Testing::sendAll(client, "CONNECT " + echo.authority() + " HTTP/1.1\r\nHost: " + echo.authority() + "\r\n\r\n");
  std::string rest;
  ASSERT_EQ(200, Testing::receiveResponse(client, rest, /*toHead=*/true).status);
  Testing::sendAll(client, "ping");
  client.setReceiveTimeout(Poco::Timespan(20, 0));
  char buffer[16];
  while (rest.size() < 4) {
    const int n = client.receiveBytes(buffer, sizeof buffer);
    if (n <= 0) break;
    rest.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ("ping", rest);
  ASSERT_TRUE(engine.listener().waitForFinished(2));
  const std::string dump = engine.listener().finishedFor(echo.authority()).communication_dump();
  EXPECT_NE(std::string::npos, dump.find("Using a kept connection, authenticated already.")) << dump;
  EXPECT_EQ(std::string::npos, dump.find(" 407 ")) << dump;
  client.close();
}

// A parent that refuses the credentials a request started with: that is a
// refusal like any other, and the next request neither starts with them
// nor sends them at all while they are held back.
TEST(RememberedScheme, RefusalOfTheFirstLegHoldsTheCredentialsBack) {
  ScriptedParent parent([](const ScriptedRequest& request, size_t index) {
    const bool basic = request.header("Proxy-Authorization").rfind("Basic ", 0) == 0;
    if (index == 1 && basic) return ScriptedParent::status(200, "OK", "accepted");
    return ScriptedParent::challenge({"Basic realm=\"corp\""});
  });
  Testing::EngineFixture engine(Testing::viaParent("127.0.0.1", parent.port(), credentials()));
  EXPECT_EQ(200, fetchThroughProxy(engine.port(), "GET", "http://origin.test/one").status);
  EXPECT_EQ(503, fetchThroughProxy(engine.port(), "GET", "http://origin.test/two").status);
  EXPECT_EQ(503, fetchThroughProxy(engine.port(), "GET", "http://origin.test/three").status);
  ASSERT_TRUE(engine.listener().waitForFinished(3));
  const std::vector<ScriptedRequest> seen = parent.requests();
  ASSERT_EQ(4u, seen.size());
  EXPECT_TRUE(seen[0].header("Proxy-Authorization").empty());
  EXPECT_EQ(0u, seen[2].header("Proxy-Authorization").rfind("Basic ", 0));  // started with, refused
  EXPECT_TRUE(seen[3].header("Proxy-Authorization").empty());               // held back
  const std::string second = engine.listener().finishedFor("http://origin.test/two").communication_dump();
  EXPECT_NE(std::string::npos, second.find("Starting with Basic, which the parent accepted before")) << second;
  EXPECT_NE(std::string::npos, second.find("The parent proxy refused the Basic credentials of 'alice'.")) << second;
  EXPECT_EQ(std::string::npos,
            engine.listener().finishedFor("http://origin.test/three").communication_dump().find("Starting with"));
}

// The peer closes a kept connection just as the next request arrives on it:
// the request goes once more on a new connection, unless some of its body
// went out and either its method may not be repeated or the body is kept
// nowhere any more (a large one going direct passes through).
TEST(KeptConnections, RequestOnAConnectionThePeerClosedGoesOnceMore) {
  // Larger than what is read before sending, so that it streams (and,
  // going direct, passes through a pipe).
  const std::string large = Testing::pattern(0, 3 * 1024 * 1024);
  struct Case {
    bool viaParent;
    const char* method;
    std::string body;
    bool repeated;
  };
  const Case cases[] = {
      {true, "GET", "", true},
      {true, "POST", "", true},  // nothing of it went out
      {true, "PUT", "idempotent", true},
      {true, "POST", "acted on twice?", false},
      {true, "PUT", large, true},  // kept for the parent's 407 anyway
      {true, "POST", large, false},
      {false, "GET", "", true},
      {false, "PUT", "idempotent", true},  // all of it is still here
      {false, "POST", "acted on twice?", false},
      {false, "PUT", large, false},  // gone through the pipe
      {false, "POST", large, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.viaParent ? "via parent " : "direct ") + c.method + " " + std::to_string(c.body.size()));
    // The second request, on the first connection, finds it closed.
    ScriptedParent closing([](const ScriptedRequest& request, size_t index) {
      if (index == 1 && request.connection == 0) return ScriptedParent::drop();
      return ScriptedParent::status(200, "OK", "answer " + std::to_string(index));
    });
    Testing::EngineFixture engine(c.viaParent ? Testing::viaParent("127.0.0.1", closing.port(), ProxyAuthOptions())
                                              : Testing::directSettings());
    const std::string origin = c.viaParent ? std::string("http://origin.test")
                                           : "http://127.0.0.1:" + std::to_string(closing.port());
    ASSERT_EQ(200, fetchThroughProxy(engine.port(), "GET", origin + "/first").status);
    const Testing::ProxyReply second = fetchThroughProxy(engine.port(), c.method, origin + "/second", c.body);
    ASSERT_TRUE(engine.listener().waitForFinished(2));
    const std::string dump = engine.listener().finishedFor(origin + "/second").communication_dump();
    EXPECT_NE(std::string::npos, dump.find("Using a kept connection.")) << dump;
    const std::vector<ScriptedRequest> seen = closing.requests();
    if (c.repeated) {
      EXPECT_EQ(200, second.status) << second.body;
      EXPECT_NE(std::string::npos, dump.find("The kept connection was closed by the peer")) << dump;
      ASSERT_EQ(3u, seen.size());
      EXPECT_EQ(1, seen[2].connection);
      EXPECT_TRUE(c.body == seen[2].body) << seen[2].body.size();
    } else {
      EXPECT_EQ(503, second.status) << second.body;  // as for any peer that fails
      EXPECT_EQ(std::string::npos, dump.find("sending again")) << dump;
      EXPECT_EQ(2u, seen.size());
    }
  }
}

// Answers that leave the connection unfit for another request: each next
// request comes on a new connection.
TEST(KeptConnections, UnfitConnectionsAreNeverKept) {
  struct Case {
    const char* name;
    ScriptedReply reply;
  };
  const Case cases[] = {
      {"announced close", ScriptedReply{"HTTP/1.1 200 OK\r\nConnection: close\r\n", "bye", false}},
      {"an HTTP/1.0 answer", ScriptedReply{"HTTP/1.0 200 OK\r\n", "old", false}},
      {"an interim flood", ScriptedReply{[] {
                                           std::string flood;
                                           for (int i = 0; i < 20; ++i) flood += "HTTP/1.1 103 Early Hints\r\n\r\n";
                                           return flood + "HTTP/1.1 200 OK\r\n";
                                         }(),
                                         "after the flood", false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedParent parent([&c](const ScriptedRequest&, size_t) { return c.reply; });
    Testing::EngineFixture engine(Testing::viaParent("127.0.0.1", parent.port(), ProxyAuthOptions()));
    fetchThroughProxy(engine.port(), "GET", "http://origin.test/one");
    fetchThroughProxy(engine.port(), "GET", "http://origin.test/two");
    ASSERT_TRUE(engine.listener().waitForFinished(2));
    const std::vector<ScriptedRequest> seen = parent.requests();
    ASSERT_EQ(2u, seen.size());
    EXPECT_NE(seen[0].connection, seen[1].connection);
    EXPECT_EQ(std::string::npos,
              engine.listener().finishedFor("http://origin.test/two").communication_dump().find("kept connection"));
  }
}

// Kept connections give their slot to a new client first, and a settings
// change leaves nothing kept.
TEST(KeptConnections, SettingsChangeAndStopCloseWhatIsKept) {
  ScriptedParent parent([](const ScriptedRequest&, size_t) { return ScriptedParent::status(200, "OK", "x"); });
  Settings settings = Testing::viaParent("127.0.0.1", parent.port(), ProxyAuthOptions());
  Testing::EngineFixture engine(settings);
  ASSERT_EQ(200, fetchThroughProxy(engine.port(), "GET", "http://origin.test/one").status);
  settings.mutable_server()->set_http_session_timeout(59);  // any change
  engine.server().SetSettings(settings);
  ASSERT_EQ(200, fetchThroughProxy(engine.port(), "GET", "http://origin.test/two").status);
  ASSERT_EQ(200, fetchThroughProxy(engine.port(), "GET", "http://origin.test/three").status);
  ASSERT_TRUE(engine.listener().waitForFinished(3));
  const std::vector<ScriptedRequest> seen = parent.requests();
  ASSERT_EQ(3u, seen.size());
  EXPECT_NE(seen[0].connection, seen[1].connection);
  EXPECT_EQ(seen[1].connection, seen[2].connection);
}

// --- the pool itself, over loopback connections ------------------------------

// A key knows the credentials by their digest, which holds no password, and
// a change of any field of the rule's options gives another key.
TEST(PoolKey, CredentialsAreADigestOfEveryField) {
  const ProxyAuthOptions base = credentials();
  const std::string digest = ConnectionPool::credentialsOf(base);
  EXPECT_EQ(digest, ConnectionPool::credentialsOf(base));
  EXPECT_EQ(std::string::npos, digest.find(kPassword));
  EXPECT_EQ(std::string::npos, digest.find(kUser));
  const google::protobuf::Descriptor* descriptor = ProxyAuthOptions::descriptor();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const google::protobuf::FieldDescriptor* field = descriptor->field(i);
    SCOPED_TRACE(field->name());
    ProxyAuthOptions changed = base;
    const google::protobuf::Reflection* reflection = changed.GetReflection();
    if (field->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_BOOL) {
      reflection->SetBool(&changed, field, !reflection->GetBool(changed, field));
    } else {
      reflection->SetString(&changed, field, reflection->GetString(changed, field) + "x");
    }
    EXPECT_NE(digest, ConnectionPool::credentialsOf(changed));
  }
}

class Pool : public ::testing::Test {
 protected:
  Pool() : _listener(Poco::Net::SocketAddress("127.0.0.1", 0)) {}

  Poco::Net::StreamSocket connection() {
    Poco::Net::StreamSocket socket(_listener.address());
    _accepted.push_back(_listener.acceptConnection());
    return socket;
  }
  ConnectionPool::Key key(const std::string& host, const Settings* settings) {
    ConnectionPool::Key k;
    k.host = host;
    k.port = 3128;
    k.viaParent = true;
    k.settings = settings;
    return k;
  }

  Poco::Net::ServerSocket _listener;
  std::vector<Poco::Net::StreamSocket> _accepted;
};

TEST_F(Pool, BoundsNewestFirstAndSlots) {
  ConnectionPool::Limits limits;
  limits.perPeer = 2;
  limits.total = 3;
  ConnectionPool pool(limits);
  auto settings = std::make_shared<const Settings>();
  pool.reset(settings);
  auto table = std::make_shared<ConnectionTable>(4);
  pool.attach(table);
  table->setReclaimer([&pool] { return pool.shedOldest(); });

  std::vector<Poco::Net::StreamSocket> a;
  for (int i = 0; i < 3; ++i) a.push_back(connection());
  for (auto& socket : a) pool.keep(key("a", settings.get()), ConnectionPool::Kept{socket, {}});
  EXPECT_EQ(2u, pool.size());  // per peer: the oldest went
  const Poco::Net::StreamSocket b = connection();
  pool.keep(key("b", settings.get()), ConnectionPool::Kept{b, {AuthType::NTLM, "alice", nullptr}});
  const Poco::Net::StreamSocket c = connection();
  pool.keep(key("c", settings.get()), ConnectionPool::Kept{c, {}});
  EXPECT_EQ(3u, pool.size());  // in total: the oldest of all went

  // Another snapshot or other credentials find nothing.
  Settings other;
  EXPECT_FALSE(pool.take(key("b", &other)));
  ConnectionPool::Key withCredentials = key("b", settings.get());
  withCredentials.credentials = ConnectionPool::credentialsOf(credentials());
  EXPECT_FALSE(pool.take(withCredentials));
  std::optional<ConnectionPool::Kept> taken = pool.take(key("b", settings.get()));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->authentication.boundBy, AuthType::NTLM);
  EXPECT_EQ(b.impl(), taken->socket.impl());
  EXPECT_EQ(2u, pool.size());

  // Four slots: two kept connections hold two; a client takes the rest and
  // then one more, which a kept connection gives up.
  EXPECT_TRUE(table->admit());
  EXPECT_TRUE(table->admit());
  EXPECT_TRUE(table->admit());
  EXPECT_EQ(1u, pool.size());
  EXPECT_TRUE(table->admit());
  EXPECT_EQ(0u, pool.size());
  EXPECT_FALSE(table->admit());
  // With no slot to spare, nothing is kept.
  pool.keep(key("c", settings.get()), ConnectionPool::Kept{connection(), {}});
  EXPECT_EQ(0u, pool.size());
}

TEST_F(Pool, ClosedIdleAndResetConnectionsAreNotHandedOut) {
  ConnectionPool::Limits limits;
  limits.parentIdle = std::chrono::seconds(0);  // every kept one has expired at once
  auto settings = std::make_shared<const Settings>();
  {
    ConnectionPool pool(limits);
    pool.reset(settings);
    pool.attach(std::make_shared<ConnectionTable>(8));
    pool.keep(key("a", settings.get()), ConnectionPool::Kept{connection(), {}});
    EXPECT_FALSE(pool.take(key("a", settings.get())));
  }
  ConnectionPool pool;
  pool.reset(settings);
  pool.attach(std::make_shared<ConnectionTable>(8));
  // The peer closes a kept connection while it is idle (its close arrives
  // a moment later).
  ASSERT_TRUE(Testing::eventually([&] {
    pool.keep(key("b", settings.get()), ConnectionPool::Kept{connection(), {}});
    _accepted.back().close();
    return !pool.take(key("b", settings.get()));
  }));
  pool.keep(key("a", settings.get()), ConnectionPool::Kept{connection(), {}});
  pool.reset(std::make_shared<const Settings>());
  EXPECT_EQ(0u, pool.size());
  pool.keep(key("a", settings.get()), ConnectionPool::Kept{connection(), {}});
  EXPECT_EQ(0u, pool.size());  // an older snapshot's connection is not kept
}

}  // namespace
}  // namespace Tarnwick
