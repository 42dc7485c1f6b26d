// Header fields that belong to one connection and not to the message: they
// are never copied from one leg of a forwarded exchange to the next, where
// the sending side frames and manages its connection itself.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include <Poco/Net/HTTPMessage.h>
#include <Poco/Net/NameValueCollection.h>

namespace Tarnwick {

// What copyEndToEndFields saw on its way.
struct CopiedFields {
  // A Content-Length field is among those copied.
  bool contentLength = false;
  // The first Transfer-Encoding field of the source says "chunked", as
  // HTTPMessage::getChunkedTransferEncoding reads it.
  bool chunked = false;
};

// Replaces the fields of `to` with every field of `from` that is not
// hop-by-hop: neither one of the fixed names (Connection, Keep-Alive,
// Proxy-Connection, Proxy-Authenticate, TE, Trailer, Transfer-Encoding,
// Upgrade) nor a name listed in one of `from`'s Connection fields, nor one
// of `alsoLeftOut`. Order and spelling are kept.
CopiedFields copyEndToEndFields(const Poco::Net::NameValueCollection& from, Poco::Net::NameValueCollection& to,
                                std::initializer_list<std::string_view> alsoLeftOut = {});
// The same, the fields moved out of `from`, which is left without any.
CopiedFields takeEndToEndFields(Poco::Net::NameValueCollection& from, Poco::Net::NameValueCollection& to);

// The message's Connection field keeps its connection alive, as
// HTTPMessage::getKeepAlive reads it.
bool keepsAlive(const Poco::Net::HTTPMessage& message);

// The message asks for its connection to be closed after it: its first
// Connection field says "close" (or it has none, or an empty one, and the
// message speaks HTTP/1.0), or its first Proxy-Connection field does.
bool closesConnection(const Poco::Net::HTTPMessage& message);

// Removes every field whose name begins with "Proxy-" in exactly that letter
// case; fields of those names in other letter cases go with them.
void removeProxyHeaders(Poco::Net::NameValueCollection& headers);

// The origin form of a request target for the origin server itself: scheme
// and authority removed, the fragment dropped, an empty path made "/". Bytes
// are kept as they came (no decoding and re-encoding). A target without
// scheme and authority comes back unchanged.
std::string originForm(const std::string& target);

// A request target without the user-info of its authority: absolute form
// ("http://user:pw@host/" gives "http://host/") and authority form (a
// CONNECT target, "user:pw@host:443" gives "host:443"). Other targets come
// back unchanged.
std::string withoutUserInfo(const std::string& target);

// A request target in absolute form with an empty path gets "/".
std::string absoluteFormWithPath(const std::string& target);

// Methods that may be repeated without changing their effect.
bool isIdempotentMethod(const std::string& method);

}  // namespace Tarnwick
