#include "Core/StatusRules.h"

namespace Tarnwick {

namespace {

void fail(Statistics& statistics, int code, const std::string& text) {
  statistics.serverStatus = code;
  statistics.lastExceptionText = text;
}

}  // namespace

void applyStatusNote(Statistics& statistics, const StatusNote& note) {
  switch (note.kind) {
    case StatusNote::PacProblem: fail(statistics, note.code, note.text); break;
    case StatusNote::ParentUnreachable:
    case StatusNote::OriginAskedForCredentials:
    case StatusNote::BodyStoreFailed: fail(statistics, ConnectionFailing, note.text); break;
    case StatusNote::ParentAnswered:
      // The parent is back; refused credentials are not cured by it.
      if (statistics.serverStatus == ConnectionFailing) statistics.serverStatus = WorkingWell;
      break;
    case StatusNote::AuthAccepted:
      statistics.serverStatus = WorkingWell;
      statistics.lastSuccessfulAuthMethod = note.text;
      break;
    case StatusNote::AuthRefused: fail(statistics, AuthFailing, note.text); break;
    case StatusNote::Direct:
      if (!note.fallback) statistics.serverStatus = ConnectingDirectly;
      break;
    case StatusNote::DirectFailed:
      // A web server that cannot be reached directly by plan is no fault of
      // Tarnwick's route; after a failed plan the plan's failure stands.
      if (!note.fallback) fail(statistics, ConnectingDirectly, note.text);
      break;
  }
}

}  // namespace Tarnwick
