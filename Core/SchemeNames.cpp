/*
 * Defines the shared challenge scheme words; the header's extern declarations give them external
 * linkage.
 */
#include "Core/Server.h"

namespace Tarnwick {

const std::string kSchemeNegotiate = "Negotiate";
const std::string kSchemeNTLM = "NTLM";

}  // namespace Tarnwick
