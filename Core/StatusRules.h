// What the requests tell the status code, and the one place that decides
// what the status then says. The request handlers only report what they
// found, through the verbs of ServerContext; these rules keep a failure
// from being shown as success:
// - a fallback after the planned route failed (a PAC problem, a failed
//   parent) keeps that failure's code and text, whether it works or not;
//   only a route that was direct by plan sets ConnectingDirectly;
// - once the parent refused the credentials, only a success that used
//   credentials clears AuthFailing (a parent that lets some addresses
//   through without any says nothing about them); new settings start over.
#pragma once

#include <string>

#include "Core/Server.h"

namespace Tarnwick {

struct StatusNote {
  enum Kind {
    // The PAC script could not be fetched (PACDownloadProblem) or run
    // (PACExecuteProblem): `code` says which.
    PacProblem,
    // An exchange with a parent failed, or a parent is this engine itself.
    ParentUnreachable,
    // A parent answered without asking for credentials.
    ParentAnswered,
    // The parent accepted the credentials of the scheme in `text`.
    AuthAccepted,
    // The parent refused the credentials, or none could be answered.
    AuthRefused,
    // A direct connection worked, or failed with `text`.
    Direct,
    DirectFailed,
    // A web server answered 407 on a direct path.
    OriginAskedForCredentials,
    // No spill folder could take a request body.
    BodyStoreFailed,
  };
  Kind kind;
  std::string text = {};
  int code = 0;
  // The route is a fallback after this request's planned one failed.
  bool fallback = false;
};

// Applies one note to the statistics (its code, text and method).
void applyStatusNote(Statistics& statistics, const StatusNote& note);

}  // namespace Tarnwick
