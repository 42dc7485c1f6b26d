#include "platform/PacFetcher.h"

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <mutex>

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/NetSSL.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/RejectCertificateHandler.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include "platform/PacException.h"

namespace Tarnwick {

namespace {

std::string readAtMost(std::istream& in, size_t maxBytes) {
  std::string text;
  char buffer[16384];
  while (in) {
    in.read(buffer, sizeof buffer);
    text.append(buffer, static_cast<size_t>(in.gcount()));
    if (text.size() > maxBytes)
      throw PacException("the PAC script is larger than " + std::to_string(maxBytes) + " bytes");
  }
  return text;
}

std::string readFile(const Poco::URI& uri, size_t maxBytes) {
  if (!uri.getHost().empty() && Poco::icompare(uri.getHost(), "localhost") != 0)
    throw PacException("a file:// PAC URL must name a local file");
  const std::string& path = uri.getPath();
  struct stat info {};
  if (path.empty() || ::stat(path.c_str(), &info) != 0) throw PacException("the PAC file " + path + " does not exist");
  if (!S_ISREG(info.st_mode)) throw PacException("the PAC file " + path + " is not a regular file");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw PacException("the PAC file " + path + " cannot be read");
  return readAtMost(in, maxBytes);
}

bool isLoopbackHost(const std::string& host) {
  if (Poco::icompare(host, "localhost") == 0) return true;
  Poco::Net::IPAddress address;
  return Poco::Net::IPAddress::tryParse(host, address) &&
         (address.isLoopback() || (address.isIPv4Mapped() && address.toString().find("::ffff:127.") == 0));
}

Poco::Net::Context::Ptr clientContext() {
  static std::once_flag once;
  static Poco::Net::Context::Ptr context;
  std::call_once(once, [] {
    Poco::Net::initializeSSL();
    context = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "", "",
                                     Poco::Net::Context::VERIFY_RELAXED, 9, true);
    // Without handlers of its own the SSL manager would look for an
    // application configuration; a certificate that fails is refused.
    Poco::Net::SSLManager::instance().initializeClient(nullptr, new Poco::Net::RejectCertificateHandler(false),
                                                       context);
  });
  return context;
}

std::unique_ptr<Poco::Net::HTTPClientSession> sessionFor(const Poco::URI& uri, const PacFetchOptions& options) {
  std::unique_ptr<Poco::Net::HTTPClientSession> session;
  if (uri.getScheme() == "https")
    session = std::make_unique<Poco::Net::HTTPSClientSession>(uri.getHost(), uri.getPort(), clientContext());
  else
    session = std::make_unique<Poco::Net::HTTPClientSession>(uri.getHost(), uri.getPort());
  session->setProxyConfig(Poco::Net::HTTPClientSession::ProxyConfig());  // always direct
  const Poco::Timespan connect(std::chrono::microseconds(options.connectTimeout).count());
  const Poco::Timespan read(std::chrono::microseconds(options.readTimeout).count());
  session->setTimeout(connect, read, read);
  return session;
}

bool isRedirect(Poco::Net::HTTPResponse::HTTPStatus status) {
  using R = Poco::Net::HTTPResponse;
  return status == R::HTTP_MOVED_PERMANENTLY || status == R::HTTP_FOUND || status == R::HTTP_SEE_OTHER ||
         status == R::HTTP_TEMPORARY_REDIRECT || status == R::HTTP_PERMANENT_REDIRECT;
}

std::string fetchOverNetwork(Poco::URI uri, const PacFetchOptions& options) {
  for (int redirects = 0;; ++redirects) {
    if (uri.getScheme() != "http" && uri.getScheme() != "https")
      throw PacException("the PAC URL was redirected to an unsupported scheme");
    if (uri.getHost().empty()) throw PacException("the PAC URL names no host");
    if (options.ownPort != 0 && uri.getPort() == options.ownPort && isLoopbackHost(uri.getHost()))
      throw PacException("the PAC URL points at Tarnwick's own port");

    auto session = sessionFor(uri, options);
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, uri.getPathEtc().empty() ? "/" : uri.getPathEtc(),
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    request.set("Accept", "application/x-ns-proxy-autoconfig, */*");
    session->sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::istream& body = session->receiveResponse(response);
    const auto status = response.getStatus();
    if (status == Poco::Net::HTTPResponse::HTTP_OK) return readAtMost(body, options.maxBytes);
    if (isRedirect(status) && response.has("Location")) {
      if (redirects >= options.maxRedirects) throw PacException("the PAC URL was redirected too often");
      uri.resolve(response.get("Location"));
      continue;
    }
    throw PacException("the PAC server answered " + std::to_string(static_cast<int>(status)) + " " +
                       response.getReason());
  }
}

}  // namespace

std::string fetchPacScript(const std::string& url, const PacFetchOptions& options) {
  try {
    Poco::URI uri(url);
    const std::string scheme = uri.getScheme();
    if (scheme == "file") return readFile(uri, options.maxBytes);
    if (scheme == "http" || scheme == "https") return fetchOverNetwork(uri, options);
    throw PacException("PAC URLs of the scheme '" + scheme + "' are not supported");
  } catch (const PacException&) {
    throw;
  } catch (const Poco::TimeoutException&) {
    throw PacException("the PAC server did not answer in time");
  } catch (const Poco::Exception& e) {
    throw PacException("could not fetch the PAC script: " + e.displayText());
  } catch (const std::exception& e) {
    throw PacException(std::string("could not fetch the PAC script: ") + e.what());
  }
}

}  // namespace Tarnwick
