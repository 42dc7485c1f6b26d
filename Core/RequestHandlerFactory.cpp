#include "Core/RequestHandlerFactory.h"

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPServerRequest.h>

#include "Core/RequestHandlerParentAuth.h"

namespace Tarnwick {

Poco::Net::HTTPRequestHandler* RequestHandlerFactory::createRequestHandler(
    const Poco::Net::HTTPServerRequest& request) {
  _context->updateStatistics([](Statistics& statistics) { ++statistics.requestCount; });
  // The snapshot serves the whole request; later settings changes do not reach it.
  std::shared_ptr<const Settings> settings = _context->settingsSnapshot();
  if (request.getMethod() == Poco::Net::HTTPRequest::HTTP_CONNECT)
    return new RequestHandlerConnect(_context, std::move(settings));
  return new RequestHandlerDefault(_context, std::move(settings));
}

}  // namespace Tarnwick
