// The rules of the status code, one row per situation a request can leave:
// the status before, what the request found, the status after.
#include <gtest/gtest.h>

#include "Core/StatusRules.h"

namespace Tarnwick {
namespace {

// The text member comes last with a default so that a row can omit it, which then asserts that the
// note leaves the earlier text alone.
struct Row {
  const char* name;
  int before;
  StatusNote note;
  int after;
  // The text after; the text before is "earlier".
  const char* text = "earlier";
};

// The true at the end of some Direct and DirectFailed notes keeps the earlier failure on show.
// From ConnectionFailing, a plain Direct gives ConnectingDirectly, but with true the status stays
// ConnectionFailing and even a new "no host" text is dropped. ParentAnswered lifts
// ConnectionFailing to WorkingWell but leaves AuthFailing, which in these rows only AuthAccepted
// clears.
TEST(StatusRules, NeverShowAFailureAsSuccess) {
  const Row rows[] = {
      {"a PAC URL that cannot be fetched",
       WorkingWell,
       {StatusNote::PacProblem, "no PAC", PACDownloadProblem},
       PACDownloadProblem,
       "no PAC"},
      {"a PAC script that fails",
       WorkingWell,
       {StatusNote::PacProblem, "bad PAC", PACExecuteProblem},
       PACExecuteProblem,
       "bad PAC"},
      {"direct by plan", NoRequests, {StatusNote::Direct}, ConnectingDirectly},
      {"direct by plan, after a failure", ConnectionFailing, {StatusNote::Direct}, ConnectingDirectly},
      {"direct by plan fails", NoRequests, {StatusNote::DirectFailed, "no host"}, ConnectingDirectly, "no host"},
      {"direct after a PAC problem works", PACDownloadProblem, {StatusNote::Direct, {}, 0, true}, PACDownloadProblem},
      {"direct after a PAC problem fails",
       PACDownloadProblem,
       {StatusNote::DirectFailed, "no host", 0, true},
       PACDownloadProblem},
      {"direct after a failed parent works", ConnectionFailing, {StatusNote::Direct, {}, 0, true}, ConnectionFailing},
      {"direct after a failed parent fails",
       ConnectionFailing,
       {StatusNote::DirectFailed, "no host", 0, true},
       ConnectionFailing},
      {"direct after refused credentials", AuthFailing, {StatusNote::Direct, {}, 0, true}, AuthFailing},
      {"a parent fails", WorkingWell, {StatusNote::ParentUnreachable, "refused"}, ConnectionFailing, "refused"},
      {"the parent answers again", ConnectionFailing, {StatusNote::ParentAnswered}, WorkingWell},
      {"the parent lets one address through", AuthFailing, {StatusNote::ParentAnswered}, AuthFailing},
      {"the parent answers, nothing failed", NoRequests, {StatusNote::ParentAnswered}, NoRequests},
      {"credentials refused", WorkingWell, {StatusNote::AuthRefused, "refused NTLM"}, AuthFailing, "refused NTLM"},
      {"credentials accepted", AuthFailing, {StatusNote::AuthAccepted, "NTLM"}, WorkingWell},
      {"a web server asks for credentials",
       ConnectingDirectly,
       {StatusNote::OriginAskedForCredentials, "407"},
       ConnectionFailing,
       "407"},
      {"no folder takes a body",
       WorkingWell,
       {StatusNote::BodyStoreFailed, "No space left on device"},
       ConnectionFailing,
       "No space left on device"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh record for each row keeps one row's result from becoming the next row's starting
    // point.
    Statistics statistics;
    statistics.serverStatus = row.before;
    // Must equal the default of Row::text, or the rows that omit their text would fail.
    statistics.lastExceptionText = "earlier";
    // Differs from the "NTLM" that the AuthAccepted row carries, so an overwrite shows.
    statistics.lastSuccessfulAuthMethod = "Basic";
    applyStatusNote(statistics, row.note);
    EXPECT_EQ(row.after, statistics.serverStatus);
    EXPECT_EQ(row.text, statistics.lastExceptionText);
    // Only accepted credentials may replace the method. The AuthRefused row also carries a text,
    // "refused NTLM", and that must go to the exception text while "Basic" stays.
    EXPECT_EQ(row.note.kind == StatusNote::AuthAccepted ? "NTLM" : "Basic", statistics.lastSuccessfulAuthMethod);
  }
}

}  // namespace
}  // namespace Tarnwick
