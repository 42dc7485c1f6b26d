// Counts each accepted request and builds the handler that serves it.
#pragma once

#include <memory>

#include <Poco/Net/HTTPRequestHandlerFactory.h>

#include "Core/ServerContext.h"

namespace Tarnwick {

class RequestHandlerFactory : public Poco::Net::HTTPRequestHandlerFactory {
 public:
  explicit RequestHandlerFactory(std::shared_ptr<ServerContext> context) : _context(std::move(context)) {}

  Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override;

 private:
  std::shared_ptr<ServerContext> _context;
};

}  // namespace Tarnwick
