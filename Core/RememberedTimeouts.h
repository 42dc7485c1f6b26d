// A stream socket that remembers the send and receive timeouts last set on
// it. The engine sets them for every request (the client's for the answer,
// a kept upstream connection's for the new request), nearly always to the
// value they have already: setting that value again costs no system call.
// It also remembers where its newest receive put its bytes, so that a reader
// of the session above it can see the session's unread bytes at once.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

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

  // The bytes the newest receive put, where it put them. While a session
  // has bytes buffered, its newest receive was the refill that filled its
  // buffer, so these end with the session's unread bytes; a reader checks
  // that before it trusts them.
  std::string_view lastReceived() const { return {_lastData, _lastSize}; }

  // A new descriptor starts with the system's timeouts.
  void close() override {
    forget();
    Poco::Net::StreamSocketImpl::close();
  }

 protected:
  // REQUIRES: called by every override of receiveBytes with what it received.
  void noteReceived(const void* buffer, int n) {
    _lastData = static_cast<const char*>(buffer);
    _lastSize = n > 0 ? static_cast<size_t>(n) : 0;
  }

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
  const char* _lastData = nullptr;
  size_t _lastSize = 0;
};

}  // namespace Tarnwick
