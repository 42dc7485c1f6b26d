// The four texts of a row of the latest-requests list, computed from a
// finished request's record on every read. Texts come by key; the
// placeholders in braces are filled after the look-up.
#pragma once

#include <QString>

#include "settings.pb.h"

namespace Tarnwick {

class LatestRequestItem {
 public:
  explicit LatestRequestItem(const FinishedRequestInfo& record) : _record(record) {}

  // The result class, with the HTTP status for an answer that came back.
  QString resultDescription() const;
  // The method and the URI.
  QString urlDescription() const;
  // The parent proxy's address and port, or the direct text.
  QString parentProxyDescription() const;
  // The scheme and the user at the parent; nothing for a direct request.
  QString authenticationDescription() const;

 private:
  const FinishedRequestInfo& _record;
};

}  // namespace Tarnwick
