// Counts each accepted request and builds the handler that serves it.
#pragma once

#include <memory>

#include "Core/ClientExchange.h"
#include "Core/ServerContext.h"

namespace Tarnwick {

class RequestHandlerFactory : public ExchangeHandlerFactory {
 public:
  explicit RequestHandlerFactory(std::shared_ptr<ServerContext> context) : _context(std::move(context)) {}

  std::unique_ptr<ExchangeHandler> createHandler(const Poco::Net::HTTPServerRequest& request) override;

 private:
  std::shared_ptr<ServerContext> _context;
};

}  // namespace Tarnwick
