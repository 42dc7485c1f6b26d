// The response to a client's request: the library's server response, told
// that its request is a HEAD (the library's own request class tells it so,
// and only that class can), so that a head-only answer carries no body.
#pragma once

#include <memory>
#include <ostream>

#include <Poco/Net/HTTPServerResponseImpl.h>

namespace Tarnwick {

class ClientSession;

class ClientResponse : public Poco::Net::HTTPServerResponseImpl {
 public:
  explicit ClientResponse(ClientSession& session);
  ~ClientResponse() override;

  // REQUIRES: before send().
  void setHeadRequest(bool head) { _headRequest = head; }

  std::ostream& send() override;
  bool sent() const override;

 private:
  ClientSession& _session;
  bool _headRequest = false;
  std::unique_ptr<std::ostream> _headOnly;
};

}  // namespace Tarnwick
