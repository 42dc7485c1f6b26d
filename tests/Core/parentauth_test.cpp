// Parent-proxy authorisation end to end: the engine in front of a real squid
// (Basic, Digest, NTLM, Negotiate) or of a scripted parent for the answers
// squid never gives.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <Poco/Base64Decoder.h>
#include <Poco/Base64Encoder.h>
#include <Poco/MD5Engine.h>
#include <Poco/Net/HTTPAuthenticationParams.h>
#include <Poco/Net/HTTPResponse.h>
#include <gtest/gtest.h>

#include "Core/ProxyChallenge.h"
#include "Core/gss/GSS.h"
#include "tests/fixtures/AuthenticatingSquid.h"
#include "tests/fixtures/Bytes.h"
#include "tests/fixtures/EngineFixture.h"
#include "tests/fixtures/KdcRealm.h"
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

// Sends requests through an engine whose parent proxy demands credentials, and checks how the
// engine picks a scheme, repeats the request and reports the result. A test sets up a scripted
// parent, a raw peer or a squid, starts the engine with settings that name it, and makes a request
// as a client. The fixture then compares the client's reply with the engine's request record and
// statistics, while the parent or origin tells what really arrived. The record has to be awaited
// before the statistics are read, which the fixture's helpers do. Loops over cases build a new
// engine per case, because its records and statistics accumulate.
const char kFailed[] = "Failed to authorize at parent proxy.";
// This name and the password below go both into the engine's settings and into squid's user list,
// so they match unless a test passes another password.
const std::string kUser = "alice";
const std::string kPassword = "parent-secret";
// A type-2 message with a server challenge and target information.
const std::string kType2 =
    "TlRMTVNTUAACAAAADgAOADAAAAAFgokAn0YiAkI7IxQAAAAAAAAAACYAJgA+AAAAVABFAFMAVABEAE8ATQACAA4AVABFAFMAVABEAE8ATQAB"
    "AAwAUABBAFIARQBOAFQAAAAAAA==";

// Encodes bytes for use in a header field.
std::string base64(const std::string& bytes) {
  std::ostringstream out;
  Poco::Base64Encoder encoder(out);
  // Length 0 turns off the encoder's line breaks, which would otherwise split a long token across
  // lines and break the header.
  encoder.rdbuf()->setLineLength(0);
  encoder << bytes;
  // Closing writes out the last incomplete group with its padding; without it the end of the text
  // would be missing.
  encoder.close();
  return out.str();
}

std::string unbase64(const std::string& text) {
  std::istringstream in(text);
  Poco::Base64Decoder decoder(in);
  // The stream buffer iterators copy raw bytes, including those that formatted input would skip as
  // white space. Empty text gives an empty string.
  return std::string(std::istreambuf_iterator<char>(decoder), {});
}

// Returns lower-case hex, the form in which Digest hashes enter further hashes.
std::string md5Hex(const std::string& text) {
  Poco::MD5Engine md5;
  md5.update(text);
  return Poco::DigestEngine::digestToHex(md5.digest());
}

// Credentials after the scheme word, or "" when the field has another scheme.
std::string credentialsOf(const ScriptedRequest& request, const std::string& scheme) {
  const std::string value = request.header("Proxy-Authorization");
  // The space belongs to the comparison: for "Basic" the first six characters must be "Basic ",
  // and the rest starts at index 6. The comparison is case-sensitive, and a missing field simply
  // fails it.
  if (value.compare(0, scheme.size() + 1, scheme + " ") != 0) return "";
  return value.substr(scheme.size() + 1);
}

// NTLM message type (1, 2, 3) of a request's credentials, 0 for none.
int ntlmType(const ScriptedRequest& request) {
  const std::string message = unbase64(credentialsOf(request, "NTLM"));
  // An NTLM message starts with an 8-byte signature followed by a little-endian type, so byte 8
  // holds the small type number. The size check covers a request without NTLM credentials, which
  // decodes to nothing.
  return message.size() > 8 ? static_cast<unsigned char>(message[8]) : 0;
}

ProxyAuthOptions credentials(const std::string& user = kUser, const std::string& password = kPassword) {
  ProxyAuthOptions auth;
  auth.set_username(user);
  auth.set_password(password);
  return auth;
}

using Testing::viaParent;
using Testing::viaParents;

using Fetched = Testing::ProxyReply;

// Asks the engine on `socket` for a tunnel; returns the status of its answer.
int openTunnel(Poco::Net::StreamSocket& socket, const std::string& authority, std::string& rest) {
  // The answer is read to the end of its head only, since a tunnel has no body to wait for.
  // Callers hand `rest` to echoThrough as bytes already received.
  Testing::sendAll(socket, "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
  return Testing::receiveResponse(socket, rest, /*toHead=*/true).status;
}

// Sends `text` into an established tunnel to an echo peer and reads the echo
// back (squid closes a tunnel at the client's half-close, so no shutdown).
std::string echoThrough(Poco::Net::StreamSocket& socket, std::string received, const std::string& text) {
  Testing::sendAll(socket, text);
  // A silent tunnel ends in a timeout exception after 20 seconds rather than hanging the test.
  socket.setReceiveTimeout(Poco::Timespan(20, 0));
  char buffer[256];
  // The echo may come in pieces, and part of it may already be in `received`, so the loop counts
  // the total. If the peer closes early, the short text is returned and the caller's comparison
  // fails.
  while (received.size() < text.size()) {
    const int n = socket.receiveBytes(buffer, sizeof buffer);
    if (n <= 0) break;
    received.append(buffer, static_cast<size_t>(n));
  }
  return received;
}

class ParentAuth : public ::testing::Test {
 protected:
  void startEngine(const Settings& settings) { _engine = std::make_unique<Testing::EngineFixture>(settings); }
  uint16_t port() { return _engine->port(); }

  // The record of the one request the test made.
  FinishedRequestInfo record() {
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. The empty record below then keeps back() off an empty list.
    EXPECT_TRUE(_engine->listener().waitForFinished(1));
    const auto finished = _engine->listener().finished();
    return finished.empty() ? FinishedRequestInfo() : finished.back();
  }
  Statistics statistics() { return _engine->server().GetStatistics(); }

  // `refused`: the scheme whose password the parent refused, which the
  // record names.
  void expectFailureVerdict(const Fetched& fetched, AuthType::Enum refused = AuthType::UNKNOWN) {
    EXPECT_EQ(503, fetched.status);
    EXPECT_EQ(kFailed, fetched.body);
    const FinishedRequestInfo info = record();
    EXPECT_EQ(refused, info.auth_type()) << info.communication_dump();
    EXPECT_EQ(RequestLogLevel::MISUSE, info.result_type());
    EXPECT_NE(std::string::npos, info.communication_dump().find(kFailed));
    EXPECT_EQ(AuthFailing, statistics().serverStatus);
  }

  // Leaves the client's status to the caller, because authorisation can succeed while the answer
  // itself is an error, as with a relayed 403.
  void expectSuccess(const std::string& method, AuthType::Enum type, const std::string& principal) {
    const FinishedRequestInfo info = record();
    EXPECT_EQ(type, info.auth_type()) << info.communication_dump();
    EXPECT_EQ(principal, info.auth_principal());
    // Read after record() has waited for the request to finish, so that the numbers cover it.
    const Statistics stats = statistics();
    EXPECT_EQ(WorkingWell, stats.serverStatus);
    EXPECT_EQ(method, stats.lastSuccessfulAuthMethod);
  }

  std::string dump() { return record().communication_dump(); }

  std::unique_ptr<Testing::EngineFixture> _engine;
};

// ---------------------------------------------------------------------------
// The challenge matcher.

TEST(ParentAuthChallenge, MatchesSchemeWordsOnly) {
  struct Case {
    const char* value;
    const char* scheme;
    bool match;
    const char* params;  // params after the call, starting from "old"
  };
  const Case cases[] = {
      {"basic realm=\"r\"", "Basic", true, "realm=\"r\""},
      {"BASIC realm=x", "Basic", true, "realm=x"},
      {"Basic", "Basic", true, "old"},
      {"Basic ", "Basic", true, "old"},
      {"Basic\t  a", "Basic", true, "  a"},
      {"Negotiate,NTLM", "Negotiate", false, "old"},
      {"Negotiate,NTLM", "NTLM", false, "old"},
      {"Basicrealm", "Basic", false, "old"},
      {"Bas", "Basic", false, "old"},
      {"NTLM TlRMTVNT", "NTLM", true, "TlRMTVNT"},
      {"Negotiate YII=", "NTLM", false, "old"},
      {"\xc4igest x", "\xe4igest", false, "old"},  // only ASCII letters fold
  };
  for (const Case& c : cases) {
    std::string params = "old";
    EXPECT_EQ(c.match, matchChallenge(c.value, c.scheme, params)) << c.value;
    EXPECT_EQ(c.params, params) << c.value;
  }
}

// ---------------------------------------------------------------------------
// Scripted parents.

TEST_F(ParentAuth, NoUsableChallengeGivesFailureVerdictWithoutRepeat) {
  struct Case {
    const char* name;
    std::vector<std::string> challenges;
    ProxyAuthOptions auth;
    std::vector<std::string> dumpLines;
    std::string reason;  // the status's text
  };
  ProxyAuthOptions noUser;
  ProxyAuthOptions basicOff = credentials();
  basicOff.set_enable_basic(false);
  const std::string digestUnanswerable = "Can not answer the parent's Digest challenge: ";
  const Case cases[] = {
      {"no challenge at all", {}, credentials(), {}, "The parent proxy asks for credentials but names no scheme."},
      {"Digest without parameters",
       {"Digest"},
       credentials(),
       {},
       "The parent proxy offers no scheme that is enabled and can be answered (it offers Digest)."},
      {"joined scheme words",
       {"Negotiate,NTLM"},
       credentials(),
       {},
       "The parent proxy offers no scheme that is enabled and can be answered (it offers Negotiate,NTLM)."},
      {"empty username",
       {"NTLM", "Basic realm=\"r\""},
       noUser,
       {"Can not use NTLM auth without username/password.", "Can not use Basic auth without username/password."},
       "Can not use NTLM auth without username/password. Can not use Basic auth without username/password."},
      {"Basic switched off",
       {"Basic realm=\"r\""},
       basicOff,
       {},
       "The parent proxy offers no scheme that is enabled and can be answered (it offers Basic)."},
      // Digest variants the library cannot compute: no scheme, as above.
      {"Digest with SHA-256",
       {"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256, qop=\"auth\""},
       credentials(),
       {digestUnanswerable},
       digestUnanswerable},
      {"Digest with MD5-sess",
       {"Digest realm=\"r\", nonce=\"n\", algorithm=MD5-sess, qop=\"auth\""},
       credentials(),
       {digestUnanswerable},
       digestUnanswerable},
      {"Digest with auth-int only",
       {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\""},
       credentials(),
       {digestUnanswerable},
       digestUnanswerable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedParent parent([&](const ScriptedRequest&, size_t) { return ScriptedParent::challenge(c.challenges); });
    startEngine(viaParent("127.0.0.1", parent.port(), c.auth));
    expectFailureVerdict(fetchThroughProxy(port(), "GET", "http://origin.test/page"));
    const auto requests = parent.requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("", requests[0].header("Proxy-Authorization"));
    const std::string text = dump();
    for (const auto& line : c.dumpLines) EXPECT_NE(std::string::npos, text.find(line)) << line;
    EXPECT_EQ(0u, statistics().lastExceptionText.rfind(c.reason, 0)) << statistics().lastExceptionText;
    _engine.reset();
  }
}

// Two requests are expected: one without credentials, answered with 407, and one with Basic
// credentials, answered with 403.
TEST_F(ParentAuth, BasicInCapitalsSucceedsAndA403IsRelayed) {
  ScriptedParent parent([](const ScriptedRequest& request, size_t) {
    if (request.header("Proxy-Authorization").empty()) {
      // The joined field matches neither of its schemes, so what remains is Basic, whose word must
      // be recognised in any case.
      ScriptedReply reply = ScriptedParent::challenge({"Negotiate,NTLM", "BASIC realm=\"corp\""});
      // Not a challenge, whatever it says.
      reply.head += "X-Proxy-Note: Negotiate YIIBzgYGKwYBBQUCoIIB\r\n";
      return reply;
    }
    // A status other than 407 means the parent accepted the credentials, so the engine has to pass
    // it on instead of trying another scheme.
    return ScriptedParent::status(403, "Forbidden", "not for you");
  });
  startEngine(viaParent("127.0.0.1", parent.port(), credentials()));
  const Fetched fetched = fetchThroughProxy(port(), "GET", "http://origin.test/page");
  EXPECT_EQ(403, fetched.status);
  EXPECT_EQ("not for you", fetched.body);
  expectSuccess("Basic", AuthType::BASIC, kUser);

  const auto requests = parent.requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ(base64(kUser + ":" + kPassword), credentialsOf(requests[1], "Basic"));
  const std::string text = dump();
  EXPECT_NE(std::string::npos, text.find("Authorizing at parent proxy via HTTP Basic as 'alice'."));
  // The dump may name the user but must not hold the password, neither in plain text nor in the
  // base64 form sent on the wire.
  EXPECT_EQ(std::string::npos, text.find(kPassword));
  EXPECT_EQ(std::string::npos, text.find(base64(kUser + ":" + kPassword)));
}

// The parent computes the Digest response on its own from what it received and compares it with
// the one the engine sent.
TEST_F(ParentAuth, DigestAnswersTheLaterChallengeForTheRequestLineSent) {
  ScriptedParent parent([](const ScriptedRequest& request, size_t) {
    const std::string credentials = credentialsOf(request, "Digest");
    if (credentials.empty()) {
      return ScriptedParent::challenge({"Digest realm=\"first\", nonce=\"n1\", qop=\"auth\"",
                                        "Digest realm=\"second\", nonce=\"n2\", qop=\"auth\""});
    }
    Poco::Net::HTTPAuthenticationParams params(credentials);
    // The first hash covers user, realm and password, the second method and target. The response
    // joins them with nonce, count and client nonce. A hash made for the first realm, or for a
    // target other than the one sent, does not match.
    const std::string ha1 = md5Hex(kUser + ":" + params.get("realm") + ":" + kPassword);
    const std::string ha2 = md5Hex(request.method + ":" + request.target);
    const std::string expected = md5Hex(ha1 + ":" + params.get("nonce") + ":" + params.get("nc") + ":" +
                                        params.get("cnonce") + ":auth:" + ha2);
    const bool good = params.get("realm") == "second" && params.get("nonce") == "n2" &&
                      params.get("uri") == request.target && params.get("response") == expected;
    // On a mismatch the reply is a bare "Digest", which offers no parameters to answer, so the
    // test ends in a failure instead of another round.
    return good ? ScriptedParent::status(200, "OK", "digest ok") : ScriptedParent::challenge({"Digest"});
  });
  startEngine(viaParent("127.0.0.1", parent.port(), credentials()));
  // The query string makes sure that it is part of the hashed target, and the method that POST is
  // hashed rather than GET.
  const Fetched fetched = fetchThroughProxy(port(), "POST", "http://origin.test/form?x=1", "a=b");
  EXPECT_EQ(200, fetched.status);
  EXPECT_EQ("digest ok", fetched.body);
  expectSuccess("Digest", AuthType::DIGEST, kUser);
  const auto requests = parent.requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ("a=b", requests[1].body);
}

// Negotiate is offered first but disabled in the settings, so the engine must go on to the second
// challenge.
TEST_F(ParentAuth, NegotiateSwitchedOffFallsToBasic) {
  ScriptedParent parent([](const ScriptedRequest& request, size_t) {
    if (credentialsOf(request, "Basic").empty()) return ScriptedParent::challenge({"Negotiate", "Basic realm=\"r\""});
    return ScriptedParent::status(200, "OK", "fine");
  });
  ProxyAuthOptions auth = credentials();
  auth.set_enable_kerberos(false);
  startEngine(viaParent("127.0.0.1", parent.port(), auth));
  EXPECT_EQ(200, fetchThroughProxy(port(), "GET", "http://origin.test/").status);
  expectSuccess("Basic", AuthType::BASIC, kUser);
  EXPECT_EQ(2u, parent.requests().size());
  // Not even an attempt may be noted, as the scheme is skipped before it starts.
  EXPECT_EQ(std::string::npos, dump().find("Kerberos"));
}

// Answers of a scripted parent to the NTLM negotiate message, and what the
// handshake makes of them.
TEST_F(ParentAuth, NtlmNegotiateAnswers) {
  // Each row fixes the parent's answer to the type-1 message; the other answers are the same for
  // all rows.
  struct Case {
    const char* name;
    ScriptedReply answerToType1;
    const char* body;  // of the client's POST; none: a GET
    const char* dumpLine;
    int clientStatus;
    const char* method;  // the scheme that ends up working
    // Three stands for the plain request, the type-1 message and the Basic request. Two means that
    // nothing followed the type-1 message.
    size_t requests;     // as the parent received them
  };
  const Case cases[] = {
      {"no type-2 message", ScriptedParent::challenge({"NTLM", "Basic realm=\"r\""}), "payload",
       "No type 2 msg found, failed.", 200, "Basic", 3},
      {"type-2 message too short", ScriptedParent::challenge({"NTLM TlRMTVNTUAACAAAA"}), "payload",
       "Can not answer the type 2 msg, failed.", 200, "Basic", 3},
      // The parent has acted on the request: no scheme may repeat it.
      {"not a 407 to a GET", ScriptedParent::status(200, "OK", "fine"), nullptr,
       "Not 407 reply, taking it as the final answer.", 200, "NTLM", 2},
      // ... and it saw the request without its body, so its answer is no answer.
      {"not a 407 to a POST", ScriptedParent::status(200, "OK", "fine"), "payload", "Not 407 reply, failed.", 503, "",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedParent parent([&](const ScriptedRequest& request, size_t) {
      // Checked first, so the row's answer goes to the negotiate message alone. Basic credentials
      // are accepted, and anything else gets both challenges.
      if (ntlmType(request) == 1) return c.answerToType1;
      if (!credentialsOf(request, "Basic").empty()) return ScriptedParent::status(200, "OK", "fine");
      return ScriptedParent::challenge({"NTLM", "Basic realm=\"r\""});
    });
    startEngine(viaParent("127.0.0.1", parent.port(), credentials()));
    // A null body selects the GET form; the difference matters because a POST body is held back
    // during the negotiate step.
    const Fetched fetched = c.body ? fetchThroughProxy(port(), "POST", "http://origin.test/once", c.body)
                                   : fetchThroughProxy(port(), "GET", "http://origin.test/once");
    EXPECT_EQ(c.clientStatus, fetched.status);
    EXPECT_EQ(c.method, statistics().lastSuccessfulAuthMethod);
    EXPECT_NE(std::string::npos, dump().find(c.dumpLine));
    const auto requests = parent.requests();
    EXPECT_EQ(c.requests, requests.size());
    for (const auto& request : requests) {
      // No row supplies a challenge that can be answered, so the handshake must not reach its
      // third message.
      EXPECT_NE(3, ntlmType(request)) << "a type-3 message was sent";
      // The negotiate message never carries the body; every other request does.
      EXPECT_EQ(ntlmType(request) == 1 || !c.body ? "" : c.body, request.body);
    }
    _engine.reset();
  }
}

// A wrong password costs one failed logon, not one per scheme and request:
// a directory would lock the account after a few. New credentials go at once.
TEST_F(ParentAuth, AWrongPasswordIsSentOnceForTwentyRequests) {
  // Whether the password the parent's directory knows has been given.
  std::atomic<bool> right{false};
  ScriptedParent parent([&](const ScriptedRequest& request, size_t) {
    if (ntlmType(request) == 1) return ScriptedParent::challenge({"NTLM " + kType2});
    if (right && ntlmType(request) == 3) return ScriptedParent::status(200, "OK", "in");
    return ScriptedParent::challenge({"NTLM", "Basic realm=\"r\""});
  });
  // Requests that carried the password: an NTLM type-3 message or Basic.
  const auto logons = [&] {
    size_t count = 0;
    for (const ScriptedRequest& request : parent.requests())
      if (ntlmType(request) == 3 || !credentialsOf(request, "Basic").empty()) ++count;
    return count;
  };
  startEngine(viaParent("127.0.0.1", parent.port(), credentials(kUser, "wrong")));
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    const Fetched fetched = fetchThroughProxy(port(), "GET", "http://origin.test/page");
    EXPECT_EQ(503, fetched.status);
    EXPECT_EQ(kFailed, fetched.body);
  }
  EXPECT_EQ(1u, logons());
  ASSERT_TRUE(_engine->listener().waitForFinished(20));
  for (const FinishedRequestInfo& info : _engine->listener().finished()) {
    // The row names the refused scheme and its user.
    EXPECT_EQ(AuthType::NTLM, info.auth_type()) << info.communication_dump();
    EXPECT_EQ(kUser, info.auth_principal());
    EXPECT_EQ(RequestLogLevel::MISUSE, info.result_type());
  }
  const Statistics held = statistics();
  EXPECT_EQ(AuthFailing, held.serverStatus);
  EXPECT_NE(std::string::npos,
            held.lastExceptionText.find("The parent proxy refused the NTLM credentials of 'alice'; Tarnwick sends "
                                        "them again in "))
      << held.lastExceptionText;

  // The user types the right password: it goes at once.
  right = true;
  _engine->server().SetSettings(viaParent("127.0.0.1", parent.port(), credentials(kUser, "right")));
  EXPECT_EQ(200, fetchThroughProxy(port(), "GET", "http://origin.test/page").status);
  EXPECT_EQ(WorkingWell, statistics().serverStatus);
  EXPECT_EQ(2u, logons());
}

TEST_F(ParentAuth, NtlmStartsAgainOnANewConnectionWhenTheParentDropsIt) {
  std::atomic<int> negotiates{0};
  ScriptedParent parent([&](const ScriptedRequest& request, size_t) {
    switch (ntlmType(request)) {
      case 1:
        // Closes the connection right after the first challenge.
        return ScriptedParent::challenge({"NTLM " + kType2}, negotiates++ == 0);
      case 3: return ScriptedParent::status(200, "OK", "through");
      default: return ScriptedParent::challenge({"NTLM"});
    }
  });
  startEngine(viaParent("127.0.0.1", parent.port(), credentials()));
  const Fetched fetched = fetchThroughProxy(port(), "POST", "http://origin.test/upload", "the body");
  EXPECT_EQ(200, fetched.status);
  EXPECT_EQ("through", fetched.body);
  expectSuccess("NTLM", AuthType::NTLM, kUser);
  EXPECT_NE(std::string::npos, dump().find("Lost keepalive connection ("));

  const auto requests = parent.requests();
  ASSERT_FALSE(requests.empty());
  const ScriptedRequest& last = requests.back();
  EXPECT_EQ(3, ntlmType(last));
  EXPECT_EQ(2, negotiates);
  EXPECT_EQ("the body", last.body);
  // The handshake started over from the first challenge on the new connection.
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(1, ntlmType(requests[requests.size() - 2]));
  EXPECT_EQ(last.connection, requests[requests.size() - 2].connection);
}

// The parent closes the connection that NTLM authenticated just as the next
// request arrives on it: the request starts on the new connection as any
// does to a parent that accepted NTLM, with its negotiate message (two legs
// there, not three).
TEST_F(ParentAuth, RetryAfterAnAuthenticatedConnectionClosedStartsWithTheNegotiateMessage) {
  ScriptedParent parent([&](const ScriptedRequest& request, size_t) {
    switch (ntlmType(request)) {
      case 1: return ScriptedParent::challenge({"NTLM " + kType2});
      case 3: return ScriptedParent::status(200, "OK", "in");
      default:
        if (request.connection == 0 && request.target.find("/second") != std::string::npos)
          return ScriptedParent::drop();
        return ScriptedParent::challenge({"NTLM"});
    }
  });
  startEngine(viaParent("127.0.0.1", parent.port(), credentials()));
  ASSERT_EQ(200, fetchThroughProxy(port(), "GET", "http://origin.test/first").status);
  ASSERT_EQ(200, fetchThroughProxy(port(), "GET", "http://origin.test/second").status);
  ASSERT_TRUE(_engine->listener().waitForFinished(2));
  const std::string second = _engine->listener().finishedFor("http://origin.test/second").communication_dump();
  EXPECT_NE(std::string::npos, second.find("Using a kept connection, authenticated already.")) << second;
  EXPECT_NE(std::string::npos, second.find("The kept connection was closed by the peer")) << second;
  expectSuccess("NTLM", AuthType::NTLM, kUser);

  std::vector<ScriptedRequest> retried;
  for (const ScriptedRequest& request : parent.requests())
    if (request.connection == 1) retried.push_back(request);
  ASSERT_EQ(2u, retried.size());
  EXPECT_EQ(1, ntlmType(retried[0]));
  EXPECT_EQ(3, ntlmType(retried[1]));
}

// A parent that answers 407 from the head alone and reads none of the body.
// With a body larger than the socket buffers hold, sending it without
// watching for that answer would wait until the session timeout.
TEST_F(ParentAuth, ParentAnsweringBeforeTheBodyStillGetsItWithCredentials) {
  // 16 << 20 is 16,777,216 bytes, or 16 MiB.
  const size_t size = 16 << 20;
  std::atomic<int> connections{0};
  // Atomic, like the connection count, because the peer's handler writes it and the test body
  // reads it.
  std::atomic<size_t> received{0};
  std::mutex mutex;
  std::condition_variable secondDone;
  std::string authorization, bodySha;  // GUARDED_BY(mutex)
  Testing::RawPeer parent([&](Poco::Net::StreamSocket& socket) {
    // True for the first connection, which gets the 407, and false for the one that must bring the
    // credentials and the body.
    const bool first = connections++ == 0;
    socket.setReceiveTimeout(Poco::Timespan(20, 0));
    // The head is read byte by byte, so the loop stops right behind the blank line and leaves the
    // whole body to be hashed.
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && socket.receiveBytes(&c, 1) == 1) head += c;
    if (first) {
      Testing::sendAll(socket,
                       "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"r\"\r\n"
                       "Content-Length: 0\r\n\r\n");
      // Reads nothing more while the engine goes on; its close of this
      // connection waits behind the unread bytes, so wait for the second one.
      std::unique_lock<std::mutex> lock(mutex);
      // The predicate covers both a spurious wake-up and a result that was stored before the wait
      // began. The time limit lets the handler return even if no second connection comes.
      secondDone.wait_for(lock, std::chrono::seconds(20), [&] { return !bodySha.empty(); });
      return;
    }
    Testing::Sha256 sha;
    std::string chunk(1 << 16, '\0');
    size_t got = 0;
    while (got < size) {
      // Never asks for more than is left of the body, so the last read ends exactly at `size`. A
      // close or an error leaves `got` short, which the test sees through `received`.
      const int n = socket.receiveBytes(chunk.data(), static_cast<int>(std::min(chunk.size(), size - got)));
      if (n <= 0) break;
      sha.update(chunk.data(), static_cast<size_t>(n));
      got += static_cast<size_t>(n);
    }
    {
      // The inner scope releases the mutex before the notification, so the woken handler can take
      // it at once.
      std::lock_guard<std::mutex> lock(mutex);
      const size_t at = head.find("Proxy-Authorization: ");
      // Keeps the field from its name up to the line end, or an empty text when it is absent.
      authorization = at == std::string::npos ? "" : head.substr(at, head.find("\r\n", at) - at);
      bodySha = sha.hex();
    }
    secondDone.notify_all();
    // Stored before the reply goes out, because the test body reads it as soon as the client has
    // its answer.
    received = got;
    Testing::sendAll(socket, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nstored");
  });
  Settings settings = viaParent("127.0.0.1", parent.port(), credentials());
  // Shorter than the 20 seconds the first handler waits, so an engine stuck in sending the body
  // would fail the test by its own timeout.
  settings.mutable_server()->set_http_session_timeout(10);
  startEngine(settings);
  const Fetched fetched = fetchThroughProxy(port(), "POST", "http://origin.test/upload", Testing::pattern(0, size));
  EXPECT_EQ(200, fetched.status);
  EXPECT_EQ("stored", fetched.body);
  expectSuccess("Basic", AuthType::BASIC, kUser);
  EXPECT_EQ(size, received.load());
  std::lock_guard<std::mutex> lock(mutex);
  // Position 0 means the field was found and carries Basic credentials.
  EXPECT_EQ(0u, authorization.find("Proxy-Authorization: Basic "));
  EXPECT_EQ(Testing::sha256OfPattern(size), bodySha);
  EXPECT_EQ(2, connections.load());
}

// ---------------------------------------------------------------------------
// Squid as the parent.

struct SquidCase {
  const char* name;
  std::vector<AuthenticatingSquid::Scheme> schemes;
  // The name expected in the statistics; `type` is the matching value in the request record.
  const char* method;
  AuthType::Enum type;
};

// Adds a real squid to the fixture; its tests are skipped where squid is not installed.
class ParentAuthSquid : public ParentAuth {
 protected:
  void SetUp() override {
    // The skip returns from this function only, so a derived SetUp has to ask IsSkipped() before
    // it goes on.
    if (!Testing::Squid::available()) GTEST_SKIP() << "squid is not installed";
  }
  // Needs no fixture state and is therefore static. The Kerberos fixture hides it with a member of
  // the same name that depends on its realm.
  static AuthenticatingSquid::Options squidOptions(std::vector<AuthenticatingSquid::Scheme> schemes) {
    AuthenticatingSquid::Options options;
    options.schemes = std::move(schemes);
    options.user = kUser;
    options.password = kPassword;
    return options;
  }
};

// The two Basic rows differ in how squid stores the password; the engine should behave the same
// for both.
const SquidCase kPasswordSchemes[] = {
    {"Basic with a bcrypt entry", {AuthenticatingSquid::BasicBcrypt}, "Basic", AuthType::BASIC},
    {"Basic with an MD5 entry", {AuthenticatingSquid::BasicMd5}, "Basic", AuthType::BASIC},
    {"Digest", {AuthenticatingSquid::Digest}, "Digest", AuthType::DIGEST},
    {"NTLM", {AuthenticatingSquid::Ntlm}, "NTLM", AuthType::NTLM},
};

// Follows a 1 MiB body through the engine and squid to the origin, where its length and hash are
// compared with the pattern.
TEST_F(ParentAuthSquid, LargePostArrivesOnceIntactWithEachScheme) {
  const size_t size = 1 << 20;
  const std::string body = Testing::pattern(0, size);
  for (const SquidCase& c : kPasswordSchemes) {
    SCOPED_TRACE(c.name);
    // A new origin per case, so its request count starts at zero.
    Testing::OriginServer origin;
    AuthenticatingSquid squid(squidOptions(c.schemes));
    startEngine(viaParent("127.0.0.1", squid.port(), credentials()));
    const Fetched fetched = fetchThroughProxy(port(), "POST", origin.url("/upload"), body);
    EXPECT_EQ(200, fetched.status) << fetched.body;
    expectSuccess(c.method, c.type, kUser);
    // The attempts that squid answers with 407 must stop there; a count of 2 would mean the upload
    // was carried out twice.
    EXPECT_EQ(1u, origin.requestCount());
    // lastRequest() needs a request to return. The engine left standing by this jump is replaced
    // by the next startEngine.
    if (origin.requestCount() == 0) continue;
    EXPECT_EQ(size, origin.lastRequest().bodySize);
    EXPECT_EQ(Testing::sha256OfPattern(size), origin.lastRequest().bodySha256);
    EXPECT_EQ(std::string::npos, dump().find(kPassword));
    _engine.reset();
  }
}

TEST_F(ParentAuthSquid, WrongPasswordGivesFailureVerdict) {
  for (const SquidCase& c : kPasswordSchemes) {
    SCOPED_TRACE(c.name);
    Testing::OriginServer origin;
    AuthenticatingSquid squid(squidOptions(c.schemes));
    startEngine(viaParent("127.0.0.1", squid.port(), credentials(kUser, "wrong-password")));
    expectFailureVerdict(fetchThroughProxy(port(), "POST", origin.url("/upload"), "data"), c.type);
    EXPECT_EQ(std::string("The parent proxy refused the ") + c.method + " credentials of 'alice'.",
              statistics().lastExceptionText);
    EXPECT_EQ(0u, origin.requestCount());
    _engine.reset();
  }
}

// After the CONNECT has been authorised, bytes must pass in both directions, which the echo peer
// shows.
TEST_F(ParentAuthSquid, ConnectTunnelThroughAuthenticatingSquid) {
  for (const SquidCase& c : kPasswordSchemes) {
    SCOPED_TRACE(c.name);
    Testing::RawPeer peer(&Testing::RawPeer::echo);
    AuthenticatingSquid squid(squidOptions(c.schemes));
    startEngine(viaParent("127.0.0.1", squid.port(), credentials()));
    Poco::Net::StreamSocket socket = Testing::connectLocal(port());
    std::string rest;
    // Fatal, because without a tunnel the echo below would have nothing to test.
    ASSERT_EQ(200, openTunnel(socket, peer.authority(), rest));
    EXPECT_EQ("ping through the tunnel", echoThrough(socket, rest, "ping through the tunnel"));
    // Checked before the client closes its socket, so the record must not depend on that close.
    expectSuccess(c.method, c.type, kUser);
    socket.close();
    _engine.reset();
  }
}

// ---------------------------------------------------------------------------
// Kerberos.

class ParentAuthKerberos : public ParentAuthSquid {
 protected:
  void SetUp() override {
    ParentAuthSquid::SetUp();
    // Without this the realm would be set up even for a skipped test.
    if (IsSkipped()) return;
    _realm = std::make_unique<Fixtures::KdcRealm>();
  }
  void TearDown() override {
    // The engine has to go before the realm whose tickets it uses. Left to the destructors the
    // order would be the reverse, since members of the derived class are destroyed before those of
    // the base.
    _engine.reset();
    _realm.reset();
  }

  // Extends the base options with the realm's configuration, keytab and service principal, so it
  // may be called only after SetUp has created the realm.
  AuthenticatingSquid::Options squidOptions(std::vector<AuthenticatingSquid::Scheme> schemes) {
    AuthenticatingSquid::Options options = ParentAuthSquid::squidOptions(std::move(schemes));
    options.krb5Config = _realm->dir() + "/krb5.conf";
    options.keytab = _realm->keytab();
    options.servicePrincipal = _realm->servicePrincipal();
    return options;
  }

  // Stays null when the test is skipped; resetting it in TearDown is then harmless.
  std::unique_ptr<Fixtures::KdcRealm> _realm;
};

// Four blocks share one squid, one origin and one realm, and their order matters: the first
// expects an origin count of exactly 1, and the third changes the ticket cache and puts it back.
TEST_F(ParentAuthKerberos, NegotiateWithSquid) {
  Testing::OriginServer origin;
  AuthenticatingSquid squid(squidOptions({AuthenticatingSquid::Negotiate}));
  const size_t size = 1 << 20;
  {
    SCOPED_TRACE("default ticket, 1 MiB POST");
    // Default options name neither user nor principal, which leaves the default ticket. The parent
    // is given as "localhost" because the service name is built from the host.
    startEngine(viaParent("localhost", squid.port(), ProxyAuthOptions()));
    const Fetched fetched = fetchThroughProxy(port(), "POST", origin.url("/upload"), Testing::pattern(0, size));
    EXPECT_EQ(200, fetched.status) << fetched.body;
    // The parent's final token is meant for the engine and must not reach the client.
    EXPECT_FALSE(fetched.head.has("Proxy-Authenticate"));
    expectSuccess("Kerberos", AuthType::KERBEROS, _realm->user());
    ASSERT_EQ(1u, origin.requestCount());
    EXPECT_EQ(Testing::sha256OfPattern(size), origin.lastRequest().bodySha256);
    const std::string text = dump();
    EXPECT_NE(std::string::npos, text.find("Authorizing at parent proxy via Kerberos using default ticket (if any)."));
    EXPECT_NE(std::string::npos, text.find("- Service: HTTP@localhost"));
    EXPECT_NE(std::string::npos, text.find("- User: " + _realm->user()));
    _engine.reset();
  }
  {
    SCOPED_TRACE("configured principal and a CONNECT tunnel");
    Testing::RawPeer peer(&Testing::RawPeer::echo);
    ProxyAuthOptions auth;
    // Names the principal that has a ticket, so the outcome is as before but the dump line shows
    // the chosen name.
    auth.set_user_principal(_realm->user());
    startEngine(viaParent("localhost", squid.port(), auth));
    Poco::Net::StreamSocket socket = Testing::connectLocal(port());
    std::string rest;
    ASSERT_EQ(200, openTunnel(socket, peer.authority(), rest));
    EXPECT_EQ("kerberised", echoThrough(socket, rest, "kerberised"));
    expectSuccess("Kerberos", AuthType::KERBEROS, _realm->user());
    EXPECT_NE(std::string::npos, dump().find("Authorizing at parent proxy via Kerberos as '" + _realm->user() + "'."));
    socket.close();
    _engine.reset();
  }
  {
    SCOPED_TRACE("no ticket");
    // Makes the default ticket disappear for this block.
    _realm->useEmptyCache();
    startEngine(viaParent("localhost", squid.port(), ProxyAuthOptions()));
    expectFailureVerdict(fetchThroughProxy(port(), "GET", origin.url("/")));
    EXPECT_NE(std::string::npos, dump().find("Authorization failed: "));
    // Puts the tickets back, so the next block fails because of its principal and not because of
    // an empty cache.
    _realm->restoreCache();
    _engine.reset();
  }
  {
    SCOPED_TRACE("principal without a ticket");
    ProxyAuthOptions auth;
    // The cache holds a ticket, but not for this principal, and the engine must not fall back to
    // the one that is there.
    auth.set_user_principal(_realm->otherUser());
    startEngine(viaParent("localhost", squid.port(), auth));
    expectFailureVerdict(fetchThroughProxy(port(), "GET", origin.url("/")));
    EXPECT_NE(std::string::npos, dump().find("Can not use Kerberos with principal '" + _realm->otherUser() + "': "));
  }
}

// Kerberos sends no password: it goes on while a refused password is held.
TEST_F(ParentAuthKerberos, IsNotHeldBackWithARefusedPassword) {
  Testing::OriginServer origin;
  AuthenticatingSquid squid(squidOptions({AuthenticatingSquid::Negotiate, AuthenticatingSquid::BasicMd5}));
  startEngine(viaParent("localhost", squid.port(), credentials(kUser, "wrong")));
  _realm->useEmptyCache();
  expectFailureVerdict(fetchThroughProxy(port(), "GET", origin.url("/")), AuthType::BASIC);
  EXPECT_NE(std::string::npos, dump().find("The parent proxy refused the Basic credentials of 'alice'."));
  _realm->restoreCache();
  EXPECT_EQ(200, fetchThroughProxy(port(), "GET", origin.url("/")).status);
  EXPECT_TRUE(_engine->listener().waitForFinished(2));
  // Both asked for the same target: the second is the one that succeeded.
  const std::vector<FinishedRequestInfo> records = _engine->listener().finished();
  const auto second = std::find_if(records.begin(), records.end(),
                                   [](const FinishedRequestInfo& record) { return record.http_status() == 200; });
  ASSERT_NE(second, records.end());
  EXPECT_EQ(AuthType::KERBEROS, second->auth_type()) << second->communication_dump();
  EXPECT_EQ(WorkingWell, statistics().serverStatus);
}

// Switches the schemes off one after another and expects the next in line: Kerberos, NTLM, Digest,
// Basic. Squid's list is given in the opposite order.
TEST_F(ParentAuthKerberos, AllFourSchemesInPreferenceOrder) {
  Testing::OriginServer origin;
  AuthenticatingSquid squid(squidOptions({AuthenticatingSquid::BasicMd5, AuthenticatingSquid::Digest,
                                          AuthenticatingSquid::Ntlm, AuthenticatingSquid::Negotiate}));
  struct Case {
    const char* name;
    // Flags for the schemes that are switched here; Basic is what remains when all three are
    // false.
    bool kerberos, ntlm, digest;
    const char* method;
    AuthType::Enum type;
    std::string principal;
  };
  const Case cases[] = {
      {"everything enabled", true, true, true, "Kerberos", AuthType::KERBEROS, _realm->user()},
      {"without Kerberos", false, true, true, "NTLM", AuthType::NTLM, kUser},
      {"without Kerberos and NTLM", false, false, true, "Digest", AuthType::DIGEST, kUser},
      {"Basic only", false, false, false, "Basic", AuthType::BASIC, kUser},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The username is set in all rows, yet with Kerberos enabled the reported principal must be
    // the ticket's user and not this name.
    ProxyAuthOptions auth = credentials();
    auth.set_enable_kerberos(c.kerberos);
    auth.set_enable_ntlm(c.ntlm);
    auth.set_enable_digest(c.digest);
    startEngine(viaParent("localhost", squid.port(), auth));
    EXPECT_EQ(200, fetchThroughProxy(port(), "POST", origin.url("/form"), "x=1").status);
    expectSuccess(c.method, c.type, c.principal);
    _engine.reset();
  }
  // One request per case: a scheme that was passed over or refused left no trace at the origin.
  EXPECT_EQ(4u, origin.requestCount());
}

// A parent that speaks Negotiate with a real acceptor, for answers squid does
// not give.
class ScriptedAcceptor {
 public:
  // The output token of one acceptor step.
  std::string step(const std::string& token) {
    // The same buffer carries the client's token in and the acceptor's output back.
    GSSBuffer buffer(token);
    _context.accept(buffer, _credential);
    return buffer.str();
  }

 private:
  GSSCredential _credential;  // the keytab of KRB5_KTNAME
  // Keeps the state of the handshake between steps, so an acceptor serves a single handshake.
  GSSContext _context;
};

// The acceptor really processes the client's token, and the rows then vary what the parent does
// with the result.
TEST_F(ParentAuthKerberos, ParentAnswersAfterTheAcceptorCompleted) {
  struct Case {
    const char* name;
    // The parent's answer to the Negotiate request, given the acceptor's token.
    std::function<ScriptedReply(const std::string& reply)> answer;
    int clientStatus;
    const char* dumpLine;
  };
  // Of the four answers only the one that is not a 407 and carries the genuine token may reach the
  // client.
  const Case cases[] = {
      {"200 with the final token",
       [](const std::string& token) {
         // The token travels on a 200, so the engine has to look for it in a successful reply too.
         // Until it has been processed the client side is still waiting, hence the CONTINUE_NEEDED
         // line.
         ScriptedReply reply = ScriptedParent::status(200, "OK", "verified");
         reply.head += "Proxy-Authenticate: Negotiate " + base64(token) + "\r\n";
         return reply;
       },
       200, "- GSS_S_CONTINUE_NEEDED."},
      // The parent cannot prove itself: its answer is not relayed.
      {"200 with a forged final token",
       [](const std::string&) {
         // Status and form are as in the row above; just the token's contents differ, so the 503
         // comes from checking the token.
         ScriptedReply reply = ScriptedParent::status(200, "OK", "forged");
         reply.head += "Proxy-Authenticate: Negotiate " + base64("not a kerberos token") + "\r\n";
         return reply;
       },
       503, "Authorization failed: "},
      {"407 after completion",
       [](const std::string& token) { return ScriptedParent::challenge({"Negotiate " + base64(token)}); }, 503,
       "Authorization rejected (407 after GSS_S_COMPLETE)."},
      // A field of another name is no token, whatever it says.
      {"407 without a token",
       [](const std::string& token) {
         // The real challenge is bare and the genuine token sits in an unrelated field, which must
         // not be picked up.
         ScriptedReply reply = ScriptedParent::challenge({"Negotiate"});
         reply.head += "X-Negotiate-Echo: Negotiate " + base64(token) + "\r\n";
         return reply;
       },
       503, "Authorization rejected (token missing)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    // A new one per case, because a completed context cannot take another handshake. Declared
    // before the parent, so it outlives the handler that refers to it.
    ScriptedAcceptor acceptor;
    ScriptedParent parent([&](const ScriptedRequest& request, size_t) {
      const std::string token = credentialsOf(request, "Negotiate");
      if (token.empty()) return ScriptedParent::challenge({"Negotiate"});
      // The handler uses the acceptor's state, so one step has to finish before another begins.
      std::lock_guard<std::mutex> lock(mutex);
      return c.answer(acceptor.step(unbase64(token)));
    });
    startEngine(viaParent("localhost", parent.port(), ProxyAuthOptions()));
    const Fetched fetched = fetchThroughProxy(port(), "GET", "http://origin.test/");
    EXPECT_EQ(c.clientStatus, fetched.status);
    // Holds for both outcomes, including the first row, whose 200 reply does carry this field.
    EXPECT_FALSE(fetched.head.has("Proxy-Authenticate"));
    EXPECT_NE(std::string::npos, dump().find(c.dumpLine));
    if (c.clientStatus == 200) {
      expectSuccess("Kerberos", AuthType::KERBEROS, _realm->user());
    } else {
      EXPECT_EQ(kFailed, fetched.body);
      EXPECT_EQ(AuthFailing, statistics().serverStatus);
    }
    _engine.reset();
  }
}

// Looks just at the dump: which service name the engine builds from the parent's host and the two
// settings.
TEST_F(ParentAuthKerberos, ServiceNameFromSettings) {
  struct Case {
    const char* parentHost;
    const char* serviceType;
    const char* servicePrincipal;
    const char* serviceLine;
    bool reverseDns;
  };
  const Case cases[] = {
      {"localhost", "", "", "- Service: HTTP@localhost", false},
      {"127.0.0.1", "", "", "- Service: HTTP@localhost", true},
      {"127.0.0.1", "", "proxy.corp.test", "- Service: HTTP@proxy.corp.test", false},
      {"localhost", "host", "", "- Service: host@localhost", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serviceLine);
    // Answers with a bare challenge each time, so no request succeeds; the name is worked out
    // before that matters.
    ScriptedParent parent([](const ScriptedRequest&, size_t) { return ScriptedParent::challenge({"Negotiate"}); });
    ProxyAuthOptions auth;
    auth.set_service_type(c.serviceType);
    auth.set_service_principal(c.servicePrincipal);
    startEngine(viaParent(c.parentHost, parent.port(), auth));
    // The reply is ignored, but the call must complete so that there is a record to read.
    fetchThroughProxy(port(), "GET", "http://origin.test/");
    const std::string text = dump();
    EXPECT_NE(std::string::npos, text.find(c.serviceLine)) << text;
    // Compares in both directions: the lookup line must be there when expected and absent
    // otherwise.
    EXPECT_EQ(c.reverseDns, text.find("is an IP address, using reverse DNS.") != std::string::npos);
    _engine.reset();
  }
}

TEST_F(ParentAuthKerberos, ServiceNameIsWorkedOutForEachParent) {
  // The first parent drops every authorising request, so the candidate fails
  // and the next one, addressed by its IP literal, is tried.
  ScriptedParent dropping([](const ScriptedRequest& request, size_t) {
    // The first request gets a challenge, so the engine does work out a service name for this
    // parent before it is dropped.
    return request.header("Proxy-Authorization").empty() ? ScriptedParent::challenge({"Negotiate"})
                                                         : ScriptedParent::drop();
  });
  Testing::OriginServer origin;
  AuthenticatingSquid squid(squidOptions({AuthenticatingSquid::Negotiate}));
  // The order counts: "localhost" is tried first, and the address after it needs a lookup that the
  // first parent did not.
  startEngine(viaParents({{"localhost", dropping.port()}, {"127.0.0.1", squid.port()}}, ProxyAuthOptions()));
  EXPECT_EQ(200, fetchThroughProxy(port(), "GET", origin.url("/")).status);
  expectSuccess("Kerberos", AuthType::KERBEROS, _realm->user());
  // A name carried over from the first parent would have left this line out.
  EXPECT_NE(std::string::npos, dump().find("- Parent proxy '127.0.0.1' is an IP address, using reverse DNS."));
}

// ---------------------------------------------------------------------------
// The scheme a parent accepted, started with on a new connection.

// Occurrences of `text` in `within`.
size_t countOf(const std::string& within, const std::string& text) {
  size_t count = 0;
  for (size_t at = within.find(text); at != std::string::npos; at = within.find(text, at + 1)) ++count;
  return count;
}

// The record of the request whose dump mentions `path`.
FinishedRequestInfo recordFor(Testing::RecordingListener& listener, const std::string& path) {
  for (const FinishedRequestInfo& info : listener.finished())
    if (info.communication_dump().find(path) != std::string::npos) return info;
  return FinishedRequestInfo();
}

// On a new connection to a parent that accepted NTLM or Kerberos before,
// the first leg carries the first message: NTLM takes two legs instead of
// three and Kerberos one, except that NTLM goes the whole way with a body
// (the body would go on a leg that is answered with the challenge). A
// tunnel holds the connection that the first request authenticated, so the
// counted request needs a new one.
TEST_F(ParentAuthKerberos, NewConnectionStartsWithTheSchemeAcceptedBefore) {
  struct Case {
    const char* name;
    AuthenticatingSquid::Scheme scheme;
    const char* body;  // of the counted request, a POST; none: a GET
    size_t legs;       // parent requests of the counted request
    AuthType::Enum type;
    const char* startLine;  // in its dump; none: it did not start with a scheme
  };
  const Case cases[] = {
      {"NTLM, a GET", AuthenticatingSquid::Ntlm, nullptr, 2, AuthType::NTLM,
       "Starting with NTLM, which the parent accepted before, as 'alice'."},
      {"NTLM, a POST", AuthenticatingSquid::Ntlm, "a=1", 3, AuthType::NTLM, nullptr},
      {"Kerberos, a GET", AuthenticatingSquid::Negotiate, nullptr, 1, AuthType::KERBEROS,
       "Starting with Kerberos, which the parent accepted before."},
      {"Kerberos, a POST", AuthenticatingSquid::Negotiate, "a=1", 1, AuthType::KERBEROS,
       "Starting with Kerberos, which the parent accepted before."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Testing::OriginServer origin;
    Testing::RawPeer echo(&Testing::RawPeer::echo);
    AuthenticatingSquid squid(squidOptions({c.scheme}));
    startEngine(viaParent("localhost", squid.port(), credentials()));
    ASSERT_EQ(200, fetchThroughProxy(port(), "GET", origin.url("/first")).status);
    ASSERT_TRUE(_engine->listener().waitForFinished(1));

    Poco::Net::StreamSocket tunnel = Testing::connectLocal(port());
    std::string rest;
    ASSERT_EQ(200, openTunnel(tunnel, echo.authority(), rest));
    ASSERT_EQ("held", echoThrough(tunnel, rest, "held"));
    const Fetched counted = c.body ? fetchThroughProxy(port(), "POST", origin.url("/counted"), c.body)
                                   : fetchThroughProxy(port(), "GET", origin.url("/counted"));
    EXPECT_EQ(200, counted.status) << counted.body;
    tunnel.close();
    ASSERT_TRUE(_engine->listener().waitForFinished(3));

    const FinishedRequestInfo info = recordFor(_engine->listener(), "/counted");
    const std::string text = info.communication_dump();
    EXPECT_EQ(c.type, info.auth_type()) << text;
    EXPECT_EQ(std::string::npos, text.find("Using a kept connection")) << text;
    EXPECT_EQ(c.legs, countOf(text, "Sent request.")) << text;
    EXPECT_EQ(c.startLine != nullptr, text.find("Starting with") != std::string::npos) << text;
    if (c.startLine) {
      EXPECT_NE(std::string::npos, text.find(c.startLine)) << text;
    }
    // The parent's own count: every leg, its 407s too, is a line of its log.
    ASSERT_TRUE(Testing::eventually([&] { return countOf(squid.squid().accessLog(), "/counted") >= c.legs; }));
    EXPECT_EQ(c.legs, countOf(squid.squid().accessLog(), "/counted")) << squid.squid().accessLog();
    ASSERT_EQ(2u, origin.requestCount());
    if (c.body) {
      EXPECT_EQ(c.body, origin.lastRequest().body);
    }
    _engine.reset();
  }
}

// A parent that accepted a scheme answers the first leg of a later request
// with a 407: that request goes the whole way once (no loop), and when the
// parent refuses, nothing is started with any more. Each final answer
// closes its connection, so every request comes on a new one.
TEST_F(ParentAuthKerberos, FirstLegAnsweredWith407FallsBackOnce) {
  using Script = std::function<ScriptedReply(const ScriptedRequest& request, bool later)>;
  const auto closing = [](ScriptedReply reply) {
    reply.head += "Connection: close\r\n";
    reply.close = true;
    return reply;
  };
  // The acceptor's answer to a Kerberos token: 200 with its final token.
  const auto kerberosAccepts = [closing](const std::string& token) {
    ScriptedReply reply = ScriptedParent::status(200, "OK", "verified");
    reply.head += "Proxy-Authenticate: Negotiate " + base64(ScriptedAcceptor().step(unbase64(token))) + "\r\n";
    return closing(reply);
  };
  const auto ntlmAccepts = [closing](const ScriptedRequest& request) {
    if (ntlmType(request) == 1) return ScriptedParent::challenge({"NTLM " + kType2});
    if (ntlmType(request) == 3) return closing(ScriptedParent::status(200, "OK", "signed in"));
    return ScriptedParent::challenge({"NTLM"});
  };
  std::atomic<int> tokensLater{0};
  struct Expected {
    int status;
    size_t legs;
    const char* firstLegScheme;  // the scheme word of its first leg; "" for none
  };
  struct Case {
    const char* name;
    Script script;  // `later`: the requests after the first
    Expected second, third;
  };
  const Case cases[] = {
      {"NTLM, then Basic only",
       [&](const ScriptedRequest& request, bool later) {
         if (!later) return ntlmAccepts(request);
         if (!credentialsOf(request, "Basic").empty()) return closing(ScriptedParent::status(200, "OK", "basic"));
         return ScriptedParent::challenge({"Basic realm=\"corp\""});
       },
       {200, 2, "NTLM"},
       {200, 1, "Basic"}},
      {"NTLM, then refused",
       [&](const ScriptedRequest& request, bool later) {
         if (later && ntlmType(request) == 3) return ScriptedParent::challenge({"NTLM"});
         return ntlmAccepts(request);
       },
       {503, 2, "NTLM"},
       {503, 1, ""}},  // held back
      {"Kerberos, then one 407 to its token",
       [&](const ScriptedRequest& request, bool later) {
         const std::string token = credentialsOf(request, "Negotiate");
         if (token.empty() || (later && tokensLater++ == 0)) return ScriptedParent::challenge({"Negotiate"});
         return kerberosAccepts(token);
       },
       {200, 2, "Negotiate"},
       {200, 1, "Negotiate"}},
      {"Kerberos, then refused",
       [&](const ScriptedRequest& request, bool later) {
         const std::string token = credentialsOf(request, "Negotiate");
         if (token.empty() || later) return ScriptedParent::challenge({"Negotiate"});
         return kerberosAccepts(token);
       },
       {503, 2, "Negotiate"},
       {503, 2, ""}},
      {"Kerberos, then a parent that cannot prove itself",
       [&](const ScriptedRequest& request, bool later) {
         const std::string token = credentialsOf(request, "Negotiate");
         if (token.empty()) return ScriptedParent::challenge({"Negotiate"});
         if (!later) return kerberosAccepts(token);
         ScriptedReply reply = ScriptedParent::status(200, "OK", "forged");
         reply.head += "Proxy-Authenticate: Negotiate " + base64("not a kerberos token") + "\r\n";
         return closing(reply);
       },
       {503, 1, "Negotiate"},
       {503, 2, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tokensLater = 0;
    std::mutex mutex;  // the acceptor's library state is the process's
    ScriptedParent parent([&](const ScriptedRequest& request, size_t) {
      std::lock_guard<std::mutex> lock(mutex);
      return c.script(request, request.connection > 0);
    });
    startEngine(viaParent("localhost", parent.port(), credentials()));
    ASSERT_EQ(200, fetchThroughProxy(port(), "GET", "http://origin.test/first").status);
    const Fetched second = fetchThroughProxy(port(), "GET", "http://origin.test/second");
    const Fetched third = fetchThroughProxy(port(), "GET", "http://origin.test/third");
    ASSERT_TRUE(_engine->listener().waitForFinished(3));
    const std::vector<ScriptedRequest> seen = parent.requests();
    const struct {
      const char* name;
      const Fetched& fetched;
      const Expected& expected;
      int connection;
    } later[] = {{"second", second, c.second, 1}, {"third", third, c.third, 2}};
    for (const auto& request : later) {
      SCOPED_TRACE(request.name);
      EXPECT_EQ(request.expected.status, request.fetched.status) << request.fetched.body;
      std::vector<ScriptedRequest> legs;
      for (const ScriptedRequest& leg : seen)
        if (leg.connection == request.connection) legs.push_back(leg);
      ASSERT_EQ(request.expected.legs, legs.size());
      const std::string authorization = legs[0].header("Proxy-Authorization");
      EXPECT_EQ(request.expected.firstLegScheme, authorization.substr(0, authorization.find(' ')));
    }
    const std::string secondDump = _engine->listener().finishedFor("http://origin.test/second").communication_dump();
    EXPECT_NE(std::string::npos, secondDump.find("Starting with")) << secondDump;
    _engine.reset();
  }
}

}  // namespace
}  // namespace Tarnwick
