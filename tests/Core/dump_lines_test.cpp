// The exact lines of a communication dump, indent included, for a relayed
// request and an established tunnel: texts whose deviation no other check
// would notice.
#include <gtest/gtest.h>

#include <sstream>
#include <string_view>

#include "Core/ConnectivityProbe.h"
#include "tests/fixtures/Bytes.h"
#include "tests/fixtures/EngineFixture.h"
#include "tests/fixtures/OriginServer.h"
#include "tests/fixtures/Ports.h"
#include "tests/fixtures/RawHttp.h"
#include "tests/fixtures/RawPeer.h"

namespace Tarnwick::Testing {
namespace {

// Drives a relayed GET and a CONNECT tunnel through an engine on loopback and compares the
// finished request's whole communication dump with expected lines. splitDump sorts the dump into
// the engine's own step lines and the start line of each dumped message, so header lines stay out
// of the comparison. Both dump tests wait for the finished record before they read it. The last
// test pins the text and length of a constant instead.
struct Split {
  std::vector<std::string> steps;     // every line but dumped message lines
  std::vector<std::string> messages;  // the first line of each dumped message
};

// Dumped message lines are those whose text after the indent begins with
// " < " or " > "; of each message only its start line is kept.
Split splitDump(const std::string& dump) {
  Split split;
  std::istringstream lines(dump);
  std::string line;
  bool inMessage = false;
  while (std::getline(lines, line)) {
    // An empty or blank line yields npos here and so counts as a step.
    const std::string::size_type text = line.find_first_not_of(' ');
    // The order of the tests keeps each index in range: npos is ruled out first, then `text >= 1`
    // covers line[text - 1] and the size test covers line[text + 1]. For "     > GET /x HTTP/1.1"
    // text is 5, with spaces at 4 and 6, so it is a message line.
    const bool message = text != std::string::npos && text >= 1 && line.size() >= text + 2 &&
                         (line[text] == '<' || line[text] == '>') && line[text + 1] == ' ' && line[text - 1] == ' ';
    if (!message) {
      split.steps.push_back(line);
      // Only a step line ends a message. Two messages without a step between them would count as
      // one.
      inMessage = false;
    } else if (!inMessage) {
      split.messages.push_back(line);
      inMessage = true;
    }
  }
  return split;
}

TEST(DumpLines, RelayedDirectRequest) {
  OriginServer origin;
  EngineFixture engine;
  const std::string port = std::to_string(origin.port());
  rawExchange(engine.port(), "GET " + origin.url("/x") + " HTTP/1.0\r\nHost: 127.0.0.1:" + port + "\r\n\r\n");
  ASSERT_TRUE(engine.listener().waitForFinished(1));
  const Split dump = splitDump(engine.listener().finished()[0].communication_dump());
  const std::vector<std::string> steps = {
      "Got a request.",
      "Selected configuration 'default': target host matches '*'.",
      "Not using parent proxy because target host '127.0.0.1' is localhost.",
      "Using default HTTP request handler.",
      "    Connecting directly to 127.0.0.1:" + port + ".",
      "    Sent request.",
      "    Receiving response.",
  };
  EXPECT_EQ(dump.steps, steps);
  // getline removes just the newline, so each start line still ends in its carriage return.
  const std::vector<std::string> messages = {
      " < GET " + origin.url("/x") + " HTTP/1.0\r",
      "     > GET /x HTTP/1.1\r",
      "     < HTTP/1.1 200 OK\r",
  };
  EXPECT_EQ(dump.messages, messages);
}

TEST(DumpLines, EstablishedDirectTunnel) {
  RawPeer peer(RawPeer::speakFirst("hi"));
  EngineFixture engine;
  Poco::Net::StreamSocket client = connectLocal(engine.port());
  sendAll(client, "CONNECT " + peer.authority() + " HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(engine.listener().waitForFinished(1));
  const Split dump = splitDump(engine.listener().finished()[0].communication_dump());
  const std::vector<std::string> steps = {
      "Got a request.",
      "Selected configuration 'default': target host matches '*'.",
      "Not using parent proxy because target host '127.0.0.1' is localhost.",
      "Using CONNECT method handler.",
      "    Connecting directly to " + peer.authority() + ".",
      "    Connection established.",
      "    This request is now dumped; traffic forwarding continues in background.",
  };
  EXPECT_EQ(dump.steps, steps);
  EXPECT_EQ(dump.messages, std::vector<std::string>{" < CONNECT " + peer.authority() + " HTTP/1.1\r"});
}

// A listener that reads the dumps of failed requests only, as the error log does.
class FailuresOnlyListener : public RecordingListener {
 public:
  bool wantsDump(const FinishedRequestInfo& info) override {
    return info.result_type() >= RequestLogLevel::COMMUNICATION_FAILURE;
  }
};

// The dump with the time its answers were dated left out: two requests may
// fall in two seconds.
std::string undated(std::string dump) {
  static constexpr std::string_view kDate = "Date: ";
  for (size_t at = dump.find(kDate); at != std::string::npos; at = dump.find(kDate, at + kDate.size())) {
    const size_t value = at + kDate.size();
    dump.erase(value, dump.find_first_of("\r\n", value) - value);
  }
  return dump;
}

// The dump is built only for the listener that reads it, and then whole: a
// failed request's dump is the one a listener that reads every dump gets.
TEST(DumpLines, BuiltWholeOnlyForTheRecordsTheListenerReads) {
  OriginServer origin;
  EngineFixture engine;
  const ClosedLoopbackPort closed;
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed.port()) + "/gone";
  const std::string fetchRefused = "GET " + refused + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  rawExchange(engine.port(), fetchRefused);
  ASSERT_TRUE(engine.listener().waitForFinished(1));
  const FinishedRequestInfo everyDump = engine.listener().finished()[0];
  ASSERT_EQ(everyDump.result_type(), RequestLogLevel::COMMUNICATION_FAILURE);

  auto failuresOnly = std::make_shared<FailuresOnlyListener>();
  engine.server().setEventListener(failuresOnly);
  rawExchange(engine.port(), "GET " + origin.url("/x") + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  rawExchange(engine.port(), fetchRefused);
  ASSERT_TRUE(failuresOnly->waitForFinished(2));
  const FinishedRequestInfo success = failuresOnly->finished()[0];
  EXPECT_EQ(success.communication_dump(), "");
  // The rest of the record is there as ever.
  EXPECT_EQ(success.http_status(), 200u);
  EXPECT_EQ(success.uri(), origin.url("/x"));
  EXPECT_EQ(success.serial_number(), everyDump.serial_number() + 1);
  const FinishedRequestInfo failure = failuresOnly->finished()[1];
  EXPECT_EQ(failure.result_type(), RequestLogLevel::COMMUNICATION_FAILURE);
  EXPECT_NE(everyDump.communication_dump().find("Date: "), std::string::npos);
  EXPECT_EQ(undated(failure.communication_dump()), undated(everyDump.communication_dump()));
  EXPECT_NE(failure.communication_dump().find("Connecting directly to 127.0.0.1:"), std::string::npos);
}

TEST(DumpLines, SelfTestHeaderValue) {
  const std::string value = kSelfTestHeaderValue;
  EXPECT_EQ(value,
            "Tarnwick is testing if the remote proxy is accessible and talks HTTP. This request is supposed to fail.");
  EXPECT_EQ(value.size(), 103u);
}

}  // namespace
}  // namespace Tarnwick::Testing
