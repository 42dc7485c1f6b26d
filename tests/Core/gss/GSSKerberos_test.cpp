// The wrapper against a real KDC: the initiator uses alice's ticket, the
// acceptor the keytab of HTTP/localhost, both in this process.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "Core/gss/GSS.h"
#include "tests/fixtures/KdcRealm.h"

namespace Tarnwick {
namespace {

// Establishes Kerberos contexts with both ends in one process and checks the names, credentials,
// tokens and exceptions that the wrapper gives back. One realm is created for the whole suite and
// shared; tests may switch its credential cache, and TearDown puts it back. establish passes a
// single buffer to and fro between the two contexts, while the failure tests look at the exception
// and at what the failed call left behind.
constexpr OM_uint32 kMutualAndReplay = GSS_C_MUTUAL_FLAG | GSS_C_REPLAY_FLAG;

class GSSKerberos : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A realm that cannot be created leaves the pointer null and its reason in realmError, which
    // SetUp then prints for each test.
    try {
      realm = std::make_unique<Fixtures::KdcRealm>();
    } catch (const std::exception& e) {
      realmError = e.what();
    }
  }
  static void TearDownTestSuite() { realm.reset(); }
  // A failed ASSERT here keeps the test body from running, so the tests can use realm without
  // checking it.
  void SetUp() override { ASSERT_TRUE(realm) << realmError; }
  void TearDown() override {
    // TearDown runs even when SetUp has failed, so realm may be null here.
    if (realm) realm->restoreCache();
  }

  // Runs both sides until the context is established; returns the
  // number of init steps.
  static int establish(GSSContext& initiator, GSSContext& acceptor, const GSSCredential& credential = GSSCredential()) {
    // The host-based form service@host, which Kerberos maps to the principal HTTP/localhost.
    const GSSName target("HTTP@localhost", GSSNameType::HostbasedService);
    const GSSCredential acceptorCredential;  // the default keytab
    GSSBuffer token;
    int steps = 0;
    bool initiatorNeedsMore = true;
    // `token` carries each side's output to the other. The first init fills it and wants more,
    // accept replaces it with the answer, and the second init uses that up and returns false,
    // which makes 2 steps.
    while (initiatorNeedsMore) {
      ++steps;
      initiatorNeedsMore = initiator.init(token, target, kMutualAndReplay, credential, gss_mech_krb5, 0);
      if (!initiatorNeedsMore) break;
      EXPECT_FALSE(token.empty());
      // The acceptor has to be finished after this one call, although the initiator still needs
      // its answer.
      EXPECT_FALSE(acceptor.accept(token, acceptorCredential));
    }
    EXPECT_TRUE(token.empty()) << "the last init step leaves no token to send";
    return steps;
  }

  static std::unique_ptr<Fixtures::KdcRealm> realm;
  static std::string realmError;
};

std::unique_ptr<Fixtures::KdcRealm> GSSKerberos::realm;
std::string GSSKerberos::realmError;

TEST_F(GSSKerberos, InitiatorAndAcceptorEstablishAContext) {
  GSSContext initiator, acceptor;
  // Mutual authentication takes two init steps: the second checks the
  // acceptor's answer.
  EXPECT_EQ(establish(initiator, acceptor), 2);
  EXPECT_EQ(initiator.initiatorName().display(), realm->user());
  EXPECT_EQ(acceptor.initiatorName().display(), realm->user());
}

TEST_F(GSSKerberos, CredentialsFromTheCacheAndForANamedPrincipal) {
  GSSOIDSet kerberos;
  kerberos.add(gss_mech_krb5);
  GSSCredential fromCache;
  // An empty name and an empty mechanism set leave the choice to the library, which takes the
  // principal of the cached ticket.
  fromCache.acquire(GSSName(), GSSOIDSet());
  EXPECT_EQ(fromCache.name().display(), realm->user());

  GSSCredential named;
  named.acquire(GSSName(realm->user(), GSSNameType::UserName), kerberos);
  named.acquire(GSSName(realm->user(), GSSNameType::UserName), kerberos);  // again: replaces it
  GSSNameType type = GSSNameType::None;
  // The name went in as a plain user name and comes back from the credential as a Kerberos
  // principal.
  EXPECT_EQ(named.name().display(&type), realm->user());
  EXPECT_EQ(type, GSSNameType::KerberosPrincipal);

  GSSContext initiator, acceptor;
  establish(initiator, acceptor, named);
  EXPECT_EQ(acceptor.initiatorName().display(), realm->user());

  // A principal without a cached ticket: the password gets one.
  GSSCredential other;
  const GSSName bob(realm->otherUser(), GSSNameType::UserName);
  EXPECT_THROW(other.acquire(bob, kerberos), GSSException);
  // The failed acquire must leave the object empty, so that it can be used for the next attempt.
  EXPECT_TRUE(other.empty());
  other.acquireWithPassword(bob, GSSBuffer(realm->otherPassword()), kerberos);
  GSSContext bobInitiator, bobAcceptor;
  establish(bobInitiator, bobAcceptor, other);
  EXPECT_EQ(bobAcceptor.initiatorName().display(), realm->otherUser());

  try {
    other.acquireWithPassword(bob, GSSBuffer("wrong password"), kerberos);
    FAIL() << "no exception";
  } catch (const GSSException& e) {
    EXPECT_STREQ(e.function(), "gss_acquire_cred_with_password");
  }
}

TEST_F(GSSKerberos, MissingTicketThrowsWithTheLibrarysText) {
  // The cache stays empty for the rest of this test; TearDown restores it for the next one.
  realm->useEmptyCache();
  GSSContext context;
  const GSSName target("HTTP@localhost", GSSNameType::HostbasedService);
  GSSBuffer token;
  try {
    // The empty credential stands for the default one, which has no ticket to draw on now.
    context.init(token, target, kMutualAndReplay, GSSCredential(), gss_mech_krb5, 0);
    FAIL() << "no exception";
  } catch (const GSSException& e) {
    EXPECT_STREQ(e.function(), "gss_init_sec_context");
    EXPECT_EQ(e.major(), GSS_S_NO_CRED);
    EXPECT_NE(e.minor(), 0u);
    EXPECT_STREQ(e.what(), e.minorText());
    EXPECT_NE(std::strstr(e.what(), "credentials"), nullptr) << e.what();
  }
  EXPECT_TRUE(token.empty());

  GSSCredential credential;
  try {
    credential.acquire(GSSName(realm->user(), GSSNameType::UserName), GSSOIDSet());
    FAIL() << "no exception";
  } catch (const GSSException& e) {
    EXPECT_STREQ(e.function(), "gss_acquire_cred");
  }

  // The library names the cache in its text; a long name is cut to 127.
  realm->useEmptyCache(std::string(150, 'c'));
  // The 150 characters of the cache name alone exceed the limit, so the text is cut whatever else
  // it says.
  try {
    GSSContext other;
    other.init(token, target, kMutualAndReplay, GSSCredential(), gss_mech_krb5, 0);
    FAIL() << "no exception";
  } catch (const GSSException& e) {
    EXPECT_EQ(std::strlen(e.minorText()), 127u) << e.minorText();
  }
}

TEST_F(GSSKerberos, FailedStepKeepsThePeersToken) {
  GSSContext acceptor;
  // accept reads the peer's token from the same buffer in which it returns its own, so only a
  // successful step may replace the contents.
  GSSBuffer token("not a token");
  try {
    acceptor.accept(token, GSSCredential());
    FAIL() << "no exception";
  } catch (const GSSException& e) {
    EXPECT_STREQ(e.function(), "gss_accept_sec_context");
  }
  EXPECT_EQ(token.str(), "not a token");
}

}  // namespace
}  // namespace Tarnwick
