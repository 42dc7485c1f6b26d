// Message heads as text, byte for byte as the library's writers put them on
// the wire: the start line, one "Name: value" line per field, each ended by
// CR LF, then an empty line. Made without a stream, for the dumps that every
// request writes.
#pragma once

#include <cstddef>
#include <string>

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NameValueCollection.h>

namespace Tarnwick {

// The head of `request` with `uri` in place of its own request target.
std::string requestHead(const Poco::Net::HTTPRequest& request, const std::string& uri);
// `room`: bytes reserved behind the head, for what is sent with it.
std::string responseHead(const Poco::Net::HTTPResponse& response, size_t room = 0);
// The status of a response as a number. A parent may send any three digits,
// and a status outside the library's enumeration must not be read through
// it (the sanitizer build stops at such a read).
int statusCode(const Poco::Net::HTTPResponse& response);

}  // namespace Tarnwick
