#include "Core/AcceptedSchemes.h"

namespace Tarnwick {

AcceptedSchemes::Scheme AcceptedSchemes::scheme(const ConnectionPool::Key& parent) const {
  MutexLock lock(_mutex);
  auto it = _known.find(parent);
  return it == _known.end() ? Scheme::None : it->second;
}

void AcceptedSchemes::accepted(const ConnectionPool::Key& parent, Scheme scheme) {
  MutexLock lock(_mutex);
  if (parent.settings == nullptr || parent.settings != _current.get()) return;
  if (_known.size() >= kMostParents && _known.find(parent) == _known.end()) _known.erase(_known.begin());
  _known[parent] = scheme;
}

void AcceptedSchemes::forget(const ConnectionPool::Key& parent) {
  MutexLock lock(_mutex);
  _known.erase(parent);
}

void AcceptedSchemes::reset(std::shared_ptr<const Settings> current) {
  MutexLock lock(_mutex);
  _current = std::move(current);
  _known.clear();
}

}  // namespace Tarnwick
