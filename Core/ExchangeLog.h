// What one request leaves behind: its record for the event listener and the
// communication dump inside it. Dump lines are separated by a single line
// feed; each indent level is four spaces. Messages are dumped with " < "
// before each line of what the engine received and " > " before what it
// sent, every credential and cookie masked. Nothing reads the dump once the
// record is delivered (a relayed answer is delivered before its handler
// says it replied): what comes after is not written.
#pragma once

#include <string>

#include <Poco/Format.h>
#include <Poco/Net/HTTPMessage.h>
#include <Poco/Net/HTTPRequest.h>

#include "Core/Server.h"

namespace Tarnwick {

class ServerContext;

class ExchangeLog {
 public:
  void line(int indent, const std::string& text);
  template <typename... Args>
  void formattedLine(int indent, const std::string& format, Args&&... args) {
    if (_delivered) return;
    line(indent, Poco::format(format, std::forward<Args>(args)...));
  }
  void message(int indent, bool received, const Poco::Net::HTTPMessage& message);
  // A request head with the URI's user-info and the credentials of its
  // fields masked; the request itself is left as it is.
  void request(int indent, bool received, const Poco::Net::HTTPRequest& request);
  // Appends a message head, one dump line per line of the head.
  void head(int indent, bool received, const std::string& head);

  FinishedRequestInfo& record() { return _record; }

  // The record is never delivered (the engine's own self-test).
  void withhold() { _delivered = true; }
  // Numbers the record and hands it to the context's listener, once: a
  // listener that throws does not get it again.
  void deliver(ServerContext& context);

 private:
  std::string _text;
  FinishedRequestInfo _record;
  bool _delivered = false;
};

}  // namespace Tarnwick
