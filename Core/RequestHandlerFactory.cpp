#include "Core/RequestHandlerFactory.h"

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPServerRequest.h>

#include "Core/RequestHandlerConnect.h"
#include "Core/RequestHandlerDefault.h"

namespace Tarnwick {

std::unique_ptr<ExchangeHandler> RequestHandlerFactory::createHandler(const Poco::Net::HTTPServerRequest& request) {
  _context->countRequest();
  // The snapshot serves the whole request; later settings changes do not reach it.
  std::shared_ptr<const Settings> settings = _context->settingsSnapshot();
  if (request.getMethod() == Poco::Net::HTTPRequest::HTTP_CONNECT)
    return std::make_unique<RequestHandlerConnect>(_context, std::move(settings));
  return std::make_unique<RequestHandlerDefault>(_context, std::move(settings));
}

}  // namespace Tarnwick
