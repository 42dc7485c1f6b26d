#include "Core/AcceptedSchemes.h"

namespace Tarnwick {

AcceptedSchemes::Scheme AcceptedSchemes::scheme(const ConnectionPool::Key& parent) const {
  MutexLock lock(_mutex);
  auto it = _known.find(parent);
  return it == _known.end() ? Scheme::None : it->second.scheme;
}

void AcceptedSchemes::accepted(const ConnectionPool::Key& parent, Scheme scheme,
                               std::unique_ptr<Poco::Net::HTTPDigestCredentials> digest) {
  MutexLock lock(_mutex);
  if (parent.settings == nullptr || parent.settings != _current.get()) return;
  if (_known.size() >= kMostParents && _known.find(parent) == _known.end()) _known.erase(_known.begin());
  Entry& entry = _known[parent];
  entry.scheme = scheme;
  entry.digest = std::move(digest);
}

void AcceptedSchemes::forget(const ConnectionPool::Key& parent) {
  MutexLock lock(_mutex);
  _known.erase(parent);
}

bool AcceptedSchemes::answerDigest(const ConnectionPool::Key& parent, Poco::Net::HTTPRequest& request) {
  MutexLock lock(_mutex);
  auto it = _known.find(parent);
  if (it == _known.end() || it->second.scheme != Scheme::Digest || !it->second.digest) return false;
  // One credentials object per parent counts the nonce's uses across
  // requests, as the parent does.
  it->second.digest->updateProxyAuthInfo(request);
  return true;
}

void AcceptedSchemes::reset(std::shared_ptr<const Settings> current) {
  MutexLock lock(_mutex);
  _current = std::move(current);
  _known.clear();
}

}  // namespace Tarnwick
