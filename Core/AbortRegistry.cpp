#include "Core/AbortRegistry.h"

namespace Tarnwick {

AbortRegistry::Token AbortRegistry::add(const Poco::Net::Socket& socket) {
  std::lock_guard<std::mutex> lock(_mutex);
  Token token = _next++;
  _sockets.emplace(token, socket);
  return token;
}

void AbortRegistry::remove(Token token) {
  std::lock_guard<std::mutex> lock(_mutex);
  _sockets.erase(token);
}

void AbortRegistry::abortAll() {
  std::lock_guard<std::mutex> lock(_mutex);
  for (auto& entry : _sockets) {
    try {
      // Shutting down (not closing) keeps the descriptor valid for its owner
      // while every blocked call on it returns.
      entry.second.impl()->shutdown();
    } catch (...) {
      // Already closed or never connected: nothing to cut.
    }
  }
}

}  // namespace Tarnwick
