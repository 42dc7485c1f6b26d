// A stream socket that remembers the send and receive timeouts last set on
// it. The engine sets them for every request (the client's for the answer,
// a kept upstream connection's for the new request), nearly always to the
// value they have already: setting that value again costs no system call.
#pragma once

#include <optional>

#include <Poco/Net/StreamSocketImpl.h>
#include <Poco/Timespan.h>

namespace Tarnwick {

class RememberedTimeoutsSocketImpl : public Poco::Net::StreamSocketImpl {
 public:
  using Poco::Net::StreamSocketImpl::StreamSocketImpl;

  void setSendTimeout(const Poco::Timespan& timeout) override {
    if (_send == timeout) return;
    Poco::Net::StreamSocketImpl::setSendTimeout(timeout);
    _send = timeout;
  }
  Poco::Timespan getSendTimeout() override { return _send ? *_send : Poco::Net::StreamSocketImpl::getSendTimeout(); }
  void setReceiveTimeout(const Poco::Timespan& timeout) override {
    if (_receive == timeout) return;
    Poco::Net::StreamSocketImpl::setReceiveTimeout(timeout);
    _receive = timeout;
  }
  Poco::Timespan getReceiveTimeout() override {
    return _receive ? *_receive : Poco::Net::StreamSocketImpl::getReceiveTimeout();
  }

  // The receive timeout last set; empty when none was set on this descriptor.
  const std::optional<Poco::Timespan>& rememberedReceiveTimeout() const { return _receive; }

  // A new descriptor starts with the system's timeouts.
  void close() override {
    forget();
    Poco::Net::StreamSocketImpl::close();
  }

 protected:
  void init(int af) override {
    forget();
    Poco::Net::StreamSocketImpl::init(af);
  }

 private:
  void forget() {
    _send.reset();
    _receive.reset();
  }

  std::optional<Poco::Timespan> _send;
  std::optional<Poco::Timespan> _receive;
};

}  // namespace Tarnwick
