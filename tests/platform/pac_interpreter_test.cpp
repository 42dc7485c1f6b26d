// PAC scripts run in our Duktape build: results, the helper functions, and
// scripts that fail, loop or eat memory.
#include <ctime>

#include <gtest/gtest.h>

#include "platform/PacException.h"
#include "platform/PacInterpreter.h"

namespace Tarnwick {
namespace {

// FindProxyForURL returning String(expression).
std::string evaluate(const std::string& expression, const std::string& url = "http://www.example.com/x",
                     const std::string& host = "www.example.com") {
  // String() is needed because a script that returns something other than text, such as null,
  // counts as failed. It turns true into "true" and null into "null", so the tests can compare
  // plain text.
  return runFindProxyForURL("function FindProxyForURL(url, host) { return String(" + expression + "); }", url, host);
}

TEST(PacInterpreter, ReturnsTheScriptsText) {
  // The answer comes back as the script wrote it; it is not split into its proxy entries here.
  EXPECT_EQ(runFindProxyForURL("function FindProxyForURL(u, h) { return 'PROXY p:8080; DIRECT'; }", "http://a/", "a"),
            "PROXY p:8080; DIRECT");
}

TEST(PacInterpreter, TargetArrivesAsArgumentsNotAsCode) {
  // Pasted into the source of a call, this text would close the string literal and run the throw.
  // Passed as a value, it comes back unchanged, quotes and backslash included.
  const std::string url = "http://x/'); throw new Error('injected'); ('\"\\";
  const std::string host = "h\"'; DIRECT";
  EXPECT_EQ(runFindProxyForURL("function FindProxyForURL(u, h) { return u + '|' + h; }", url, host), url + "|" + host);
}

TEST(PacInterpreter, HelperFunctions) {
  // Some results worth knowing: dnsDomainLevels counts dots, so 'www' has 0. In shExpMatch only *
  // and ? are special, so brackets stand for themselves and 'a[.]b' does not match 'a.b'.
  struct Case {
    const char* expression;
    const char* expected;
  } cases[] = {
      {"isPlainHostName('www')", "true"},
      {"isPlainHostName('www.example.com')", "false"},
      {"dnsDomainIs('www.Example.com', '.example.com')", "true"},
      {"dnsDomainIs('www.example.org', '.example.com')", "false"},
      {"localHostOrDomainIs('www', 'www.example.com')", "true"},
      {"localHostOrDomainIs('www.example.com', 'www.example.com')", "true"},
      {"localHostOrDomainIs('www.example.org', 'www.example.com')", "false"},
      {"dnsDomainLevels('www')", "0"},
      {"dnsDomainLevels('www.example.com')", "2"},
      {"shExpMatch('http://www.example.com/a/b', '*.example.com/*')", "true"},
      {"shExpMatch('www.example.com', 'www.?xample.com')", "true"},
      {"shExpMatch('www.example.com', '*.org')", "false"},
      {"shExpMatch('a.b', 'a[.]b')", "false"},
      {"isInNet('10.1.2.3', '10.0.0.0', '255.0.0.0')", "true"},
      {"isInNet('11.1.2.3', '10.0.0.0', '255.0.0.0')", "false"},
      {"isInNet('192.168.7.200', '192.168.7.128', '255.255.255.128')", "true"},
      {"isInNet('localhost', '127.0.0.0', '255.0.0.0')", "true"},
      {"isInNet('10.1.2.3', '10.0.0.0', '255.0.0')", "false"},
      {"dnsResolve('localhost')", "127.0.0.1"},
      // No name that would need a DNS server: the tests stay on loopback.
      {"dnsResolve('')", "null"},
      {"isResolvable('localhost')", "true"},
      {"isResolvable('')", "false"},
      {"/^\\d+\\.\\d+\\.\\d+\\.\\d+$/.test(myIpAddress())", "true"},
      {"weekdayRange('SUN', 'SAT')", "true"},
      {"weekdayRange('NOPE')", "false"},
      {"dateRange(1, 31)", "true"},
      {"dateRange('JAN', 'DEC')", "true"},
      {"dateRange(1970, 2999)", "true"},
      {"dateRange(1970, 1971)", "false"},
      {"timeRange(0, 24)", "true"},
      {"timeRange(0, 0, 0, 23, 59, 59, 'GMT')", "true"},
  };
  // The expression is printed on failure, since the line number is the same for every case.
  for (const Case& c : cases) EXPECT_EQ(evaluate(c.expression), c.expected) << c.expression;
}

TEST(PacInterpreter, DayAndMonthNamesMatchToday) {
  static const char* days[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
  static const char* months[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  // UTC, to agree with the 'GMT' argument in the calls below; without that argument the helpers
  // would go by local time, where the day or hour may be another.
  gmtime_r(&now, &utc);
  // The remainder carries Saturday over to Sunday: (6 + 1) % 7 = 0.
  const std::string today = days[utc.tm_wday], tomorrow = days[(utc.tm_wday + 1) % 7];
  const std::string month = months[utc.tm_mon];
  EXPECT_EQ(evaluate("weekdayRange('" + today + "', 'GMT')"), "true");
  EXPECT_EQ(evaluate("weekdayRange('" + tomorrow + "', 'GMT')"), "false");
  // A range that wraps round the week and still holds today.
  EXPECT_EQ(evaluate("weekdayRange('" + tomorrow + "', '" + today + "', 'GMT')"), "true");
  EXPECT_EQ(evaluate("dateRange('" + month + "', 'GMT')"), "true");
  // tm_year counts from 1900, so 125 stands for 2025.
  EXPECT_EQ(evaluate("dateRange(" + std::to_string(utc.tm_year + 1900) + ", 'GMT')"), "true");
  // A single hour covers the whole of it, from minute 0 to 59.
  EXPECT_EQ(evaluate("timeRange(" + std::to_string(utc.tm_hour) + ", 'GMT')"), "true");
}

TEST(PacInterpreter, FailuresBecomeErrors) {
  struct Case {
    const char* script;
    // Just a part of the message is compared, because the engine's own text may surround it.
    const char* messagePart;
  } cases[] = {
      {"function FindProxyForURL(u, h) { throw new Error('no route for you'); }", "no route for you"},
      {"function FindProxyForURL(u, h) { return 'DIRECT' ", "SyntaxError"},
      {"var x = 1;", "no function FindProxyForURL"},
      {"function FindProxyForURL(u, h) { return null; }", "returned no text"},
      {"function FindProxyForURL(u, h) { return undefinedThing; }", "ReferenceError"},
  };
  // The cases fail at different stages: a syntax error before anything runs, a missing function
  // after the script has loaded, the others inside the call. All must arrive as the same exception
  // type.
  for (const Case& c : cases) {
    try {
      runFindProxyForURL(c.script, "http://a/", "a");
      // Reached if no exception was thrown. It records the failure without leaving the loop, so
      // the remaining scripts still run.
      ADD_FAILURE() << c.script << " did not fail";
    } catch (const PacException& e) {
      EXPECT_NE(e.message().find(c.messagePart), std::string::npos) << c.script << ": " << e.message();
    }
  }
}

TEST(PacInterpreter, EndlessLoopStopsAtTheDeadline) {
  PacLimits limits;
  limits.runTime = std::chrono::milliseconds(300);
  // The third script loops at top level, before any function could be called, so loading the
  // script has to count against the limit too.
  for (const char* script :
       {"function FindProxyForURL(u, h) { while (1) {} }",
        // Catching the timeout does not keep the script alive.
        "function FindProxyForURL(u, h) { for (;;) { try { while (1) {} } catch (e) {} } }", "while (true) {}"}) {
    try {
      runFindProxyForURL(script, "http://a/", "a", limits);
      ADD_FAILURE() << script << " did not fail";
    } catch (const PacException& e) {
      // The message names the limit that was set, which tells this stop from any other script
      // error.
      EXPECT_NE(e.message().find("ran longer than 300 ms"), std::string::npos) << e.message();
    }
  }
}

TEST(PacInterpreter, FinalizersThatNeverEndAreStoppedToo) {
  // Objects kept by globals are finalized only when the heap is destroyed,
  // after the script's own run; those finalizers are bounded as well.
  for (const char* finalizer :
       {"function () { while (1) {} }", "function () { for (;;) { try { while (1) {} } catch (e) {} } }"}) {
    // Duktape.fin attaches the finalizer to each of 20 objects. The global array keeps them
    // reachable, so they are not collected during the run.
    const std::string script = std::string(
                                   "var kept = [];"
                                   "for (var i = 0; i < 20; i++) { kept.push({}); Duktape.fin(kept[i], ") +
                               finalizer +
                               "); }"
                               "function FindProxyForURL(u, h) { return 'DIRECT'; }";
    // The answer was complete before the finalizers ran, so cutting them off must not turn it into
    // an error.
    EXPECT_EQ(runFindProxyForURL(script, "http://a/", "a"), "DIRECT") << finalizer;
  }
}

TEST(PacInterpreter, MemoryHogHitsTheCap) {
  PacLimits limits;
  // 8 << 20 is 8 * 1048576 = 8388608 bytes, which the message gives as 8 MiB.
  limits.memoryBytes = 8u << 20;
  try {
    // The growing length makes each string a new one; equal strings would be stored once by the
    // engine. The array holds on to them, so garbage collection cannot free any.
    runFindProxyForURL("function FindProxyForURL(u, h) { var a = []; for (;;) a.push('x' + a.length + 'y'); }",
                       "http://a/", "a", limits);
    ADD_FAILURE() << "did not fail";
  } catch (const PacException& e) {
    EXPECT_NE(e.message().find("more than 8 MiB"), std::string::npos) << e.message();
  }
  // The next evaluation has a fresh heap.
  EXPECT_EQ(runFindProxyForURL("function FindProxyForURL(u, h) { return 'DIRECT'; }", "http://a/", "a", limits),
            "DIRECT");
}

TEST(PacInterpreter, EachEvaluationStartsClean) {
  // The script keeps an existing count and starts at 0 if there is none. If globals survived
  // between evaluations, the second call would return p:2.
  const std::string script =
      "var count = (typeof count === 'undefined') ? 0 : count;"
      "function FindProxyForURL(u, h) { count++; return 'PROXY p:' + count; }";
  EXPECT_EQ(runFindProxyForURL(script, "http://a/", "a"), "PROXY p:1");
  EXPECT_EQ(runFindProxyForURL(script, "http://a/", "a"), "PROXY p:1");
}

TEST(PacInterpreter, ShellExpressionMatching) {
  // A star also stands for no characters at all.
  EXPECT_TRUE(shellExpressionMatches("", "*"));
  EXPECT_TRUE(shellExpressionMatches("abc", "a*c"));
  // The first "bc" fits the pattern but leaves text over, so the star has to grow from nothing to
  // "bc" and let the last "bc" match.
  EXPECT_TRUE(shellExpressionMatches("abcbc", "a*bc"));
  // The pattern must cover the whole text: after "abc" a "b" remains, and no longer star makes the
  // end fit.
  EXPECT_FALSE(shellExpressionMatches("abcb", "a*bc"));
  // A question mark takes exactly one character, never none.
  EXPECT_FALSE(shellExpressionMatches("ab", "a?b"));
  // Long inputs with many stars stay quick (no exponential backtracking).
  EXPECT_FALSE(shellExpressionMatches(std::string(20000, 'a'), "*a*a*a*a*a*a*a*a*b"));
}

}  // namespace
}  // namespace Tarnwick
