#include "Core/gss/GSSException.h"

#include <algorithm>
#include <cstring>

namespace Tarnwick {

GSSException::GSSException(OM_uint32 major, OM_uint32 minor, const char* function)
    : GSSException(major, minor, function, false) {}

GSSException::GSSException(OM_uint32 major, OM_uint32 minor, const char* function, bool nested)
    : _major(major), _minor(minor), _majorText{}, _minorText{}, _function{} {
  setFunction(function);
  OM_uint32 failure[2] = {0, 0};
  // The nested exception leaves a text it cannot display empty and goes on.
  const bool shown = (displayStatus(major, GSS_C_GSS_CODE, _majorText, kTextSize, failure) || nested) &&
                     displayStatus(minor, GSS_C_MECH_CODE, _minorText, kTextSize, failure);
  if (!shown && !nested) takeOverDisplayFailure(failure);
}

GSSException::~GSSException() = default;

const char* GSSException::what() const noexcept { return _minor != 0 ? _minorText : _majorText; }

void GSSException::setFunction(const char* function) {
  if (function == nullptr) function = "";
  const std::size_t n = std::min<std::size_t>(std::strlen(function), kFunctionSize - 1);
  std::memcpy(_function, function, n);
  _function[n] = '\0';
}

// The texts of this exception become those of the display failure; its own
// statuses stay. The second exception stops at its own first failure.
void GSSException::takeOverDisplayFailure(const OM_uint32 failure[2]) {
  const GSSException inner(failure[0], failure[1], "gss_display_status", true);
  std::memcpy(_majorText, inner._majorText, kTextSize);
  std::memcpy(_minorText, inner._minorText, kTextSize);
  std::memcpy(_function, inner._function, kFunctionSize);
}

bool GSSException::displayStatus(OM_uint32 status, int type, char* out, unsigned size, OM_uint32 failure[2]) {
  OM_uint32 context = 0;
  unsigned position = 0;
  out[0] = '\0';
  do {
    OM_uint32 minor = 0;
    gss_buffer_desc message = GSS_C_EMPTY_BUFFER;
    const OM_uint32 major = gss_display_status(&minor, status, type, GSS_C_NO_OID, &context, &message);
    if (major != GSS_S_COMPLETE) {
      failure[0] = major;
      failure[1] = minor;
      out[0] = '\0';
      return false;
    }
    // Messages run together; the last character always stays for the zero.
    const std::size_t n = std::min<std::size_t>(message.length, size - 1 - position);
    if (n > 0) std::memcpy(out + position, message.value, n);
    position += static_cast<unsigned>(n);
    gss_release_buffer(&minor, &message);
  } while (context != 0 && position < size - 1);
  out[position] = '\0';
  return true;
}

}  // namespace Tarnwick
