// The candidates of one request, in the order they are tried: the proxies
// a PAC script returns, the parents the selected rule names, then the
// last-resort direct connection. A target on this machine goes direct only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <Poco/URI.h>

#include "Core/Server.h"

namespace Tarnwick {

class ExchangeLog;
class ServerContext;

// One candidate as the loop hands it to the handler that tries it.
struct Candidate {
  // Type NONE: direct to the target.
  const ProxySpec& spec;
  // Goes to a parent proxy (not direct).
  bool viaParent = false;
  // The planned route of this request failed before this one (its PAC
  // script, or a parent candidate): a direct attempt now is a fallback,
  // which leaves the status with that failure.
  bool plannedRouteFailed = false;
  // A parent proxy comes after this one (after a direct one, only a parent
  // may still be tried).
  bool parentFollows = false;
};

class ParentCandidates {
 public:
  ParentCandidates(ServerContext& context, ExchangeLog& log) : _context(context), _log(log) {}

  // Builds the list of `config` for the target; its text, which holds no
  // user-info, goes to the PAC script.
  void build(const ProxyConfig& config, const Poco::URI& target, bool targetIsLocal);

  size_t size() const { return _list.size(); }
  const ProxySpec& at(size_t index) const { return *_list[index]; }
  bool targetIsLocal() const { return _targetIsLocal; }
  // The PAC script could not be fetched or run: what follows is a fallback.
  bool pacFailed() const { return _pacFailed; }
  // Whether the candidate goes to a parent proxy (not direct).
  bool viaParent(size_t index) const { return !_targetIsLocal && _list[index]->type() != ProxyType::NONE; }

  // Whether a parent proxy comes after the candidate: the loop tries no
  // second direct connection, so only a parent may follow a direct one.
  bool parentAfter(size_t index) const;

  // Dumps where the candidate came from.
  void announce(size_t index, const std::string& targetHost);

  // Why the candidate (the parent, or the target when going direct) is this
  // engine's own listener; empty when it is not.
  std::string ownListenerLoop(size_t index, const std::string& targetHost, uint16_t targetPort) const;

  static std::string describe(const ProxySpec& spec);

 private:
  // Appends what the PAC script at `pacURL` returns for `targetURL`.
  void DownloadAndExecutePACURL(const std::string& pacURL, const std::string& targetURL);

  ServerContext& _context;
  ExchangeLog& _log;
  // Into the rule's configuration (the handler holds its settings), into
  // what the PAC script returned, or the default (direct) spec: every
  // request builds the list, and copies of the specs would cost more than
  // the rest of it.
  std::vector<const ProxySpec*> _list;
  std::vector<ProxySpec> _pacProxies;
  bool _targetIsLocal = false;
  bool _pacFailed = false;
  // The boundaries only choose each candidate's dump line.
  size_t _pacEnd = 0;
  size_t _configEnd = 0;
  size_t _directEnd = 0;
};

}  // namespace Tarnwick
