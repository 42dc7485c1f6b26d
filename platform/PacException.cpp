/*
 * Generates the members of PacException with Poco's macro, under Poco::RuntimeException.
 */
#include "platform/PacException.h"

#include <typeinfo>

namespace Tarnwick {

POCO_IMPLEMENT_EXCEPTION(PacException, Poco::RuntimeException, "PAC failure")

}  // namespace Tarnwick
