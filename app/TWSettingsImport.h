// Settings handed to the application without its window: a settings file
// on the command line (a JSON object, or a dictionary property list in XML
// or binary form) and the command keys -SetUsername, -SetPassword and
// -SetAutostart. The whole input is checked first, the settings keys with
// the service's own value rules; then the credentials go to the keyring, the
// login item is set, the other keys are written into the shared defaults in
// one replacement of the file, and the service is told to reload. A
// command-line value wins over the file's. Nothing needs a display.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include "platform/DefaultsSuite.h"

namespace Tarnwick {

class TWAppDefaults;

// Exit statuses of an import (sysexits.h values).
enum TWImportStatus {
  kImportDone = 0,
  kImportBadData = 65,      // not JSON nor a property list, not a dictionary, a value of the wrong kind
                            // (one the value rules refuse, or one the settings cannot keep)
  kImportNoInput = 66,      // the file is missing, unreadable, not a regular file or above 1 MiB
  kImportCannotWrite = 74,  // the keyring, the login item or the defaults could not be written
};

struct TWImportPlan {
  DefaultsChanges defaults;  // written at once
  std::optional<std::string> username, password;
  std::optional<bool> autostart;
};

class TWSettingsImport {
 public:
  // True when the application was given something to import.
  static bool isRequested(const TWAppDefaults& defaults);

  // Reads and checks the file (when given) and the command keys. On a
  // problem: nothing, with the status and the reason (never the file's
  // contents or a password) filled in.
  static std::optional<TWImportPlan> plan(const TWAppDefaults& defaults, int* status, std::string* reason);

  // Applies a checked plan; posts "reload-settings" after the keyring save
  // and after the defaults. Returns the status; `reason` on failure.
  static int apply(const TWImportPlan& plan, std::string* reason);

  // Both, with the reason on `errors`.
  static int run(const TWAppDefaults& defaults, std::ostream& errors);
};

}  // namespace Tarnwick
