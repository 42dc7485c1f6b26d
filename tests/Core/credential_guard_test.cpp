// The back-off of refused credentials, on a clock the test moves.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "Core/CredentialGuard.h"

namespace Tarnwick {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

ProxySpec parent(const std::string& host) {
  ProxySpec spec;
  spec.set_type(ProxyType::HTTP);
  spec.set_host(host);
  spec.set_port(3128);
  return spec;
}

ProxyAuthOptions credentials(const std::string& password, const std::string& domain = "") {
  ProxyAuthOptions options;
  options.set_username("alice");
  options.set_password(password);
  options.set_domain(domain);
  return options;
}

TEST(CredentialGuard, HoldsRefusedCredentialsWithADoublingBackOff) {
  CredentialGuard guard;
  const auto start = CredentialGuard::Clock::now();
  const ProxySpec corp = parent("proxy.corp");
  const ProxyAuthOptions wrong = credentials("wrong");
  EXPECT_FALSE(guard.admit(corp, wrong, start));
  guard.refused(corp, wrong, "NTLM", start);
  EXPECT_EQ(start + minutes(5), guard.admit(corp, wrong, start)->until);
  // A request sent before the hold, refused as well, does not lengthen it.
  guard.refused(corp, wrong, "NTLM", start + seconds(1));

  struct Step {
    const char* name;
    CredentialGuard::Clock::duration at;
    bool admitted;
  };
  // Refused at 0: held 5 min; the one let through at 5 min is refused: held
  // 10 min, then 20, then 30 at the most.
  const Step steps[] = {
      {"within the first back-off", minutes(4), false},
      {"after it, one request", minutes(5), true},
      {"while that one is out", minutes(5) + seconds(1), false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::optional<CredentialGuard::Hold> hold = guard.admit(corp, wrong, start + step.at);
    EXPECT_EQ(step.admitted, !hold);
    if (hold) {
      EXPECT_EQ("NTLM", hold->refusedScheme);
    }
  }
  auto now = start + minutes(5);
  for (const minutes backOff : {minutes(10), minutes(20), minutes(30), minutes(30)}) {
    SCOPED_TRACE(backOff.count());
    guard.refused(corp, wrong, "Basic", now);
    EXPECT_TRUE(guard.admit(corp, wrong, now + backOff - seconds(1)));
    EXPECT_FALSE(guard.admit(corp, wrong, now + backOff));
    now += backOff;
  }

  // Other credentials, another domain or another parent are not held.
  EXPECT_FALSE(guard.admit(corp, credentials("right"), now));
  EXPECT_FALSE(guard.admit(corp, credentials("wrong", "CORP"), now));
  EXPECT_FALSE(guard.admit(parent("other.corp"), wrong, now));

  // Accepted, nothing is held any more.
  guard.refused(corp, wrong, "Basic", now);
  guard.accepted(corp, wrong);
  EXPECT_FALSE(guard.admit(corp, wrong, now));
}

}  // namespace
}  // namespace Tarnwick
