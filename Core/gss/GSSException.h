#pragma once

#include <gssapi/gssapi.h>

#include <exception>

namespace Tarnwick {

// A failed GSS-API call: its major and minor status, their texts as the
// library displays them (at most 127 characters each) and the name of the
// failing function (at most 63 characters).
class GSSException : public std::exception {
 public:
  GSSException(OM_uint32 major, OM_uint32 minor, const char* function);
  ~GSSException() override;

  // The minor text when there is a minor status, the major text otherwise.
  const char* what() const noexcept override;

  OM_uint32 major() const { return _major; }
  OM_uint32 minor() const { return _minor; }
  const char* majorText() const { return _majorText; }
  const char* minorText() const { return _minorText; }
  const char* function() const { return _function; }

 private:
  static constexpr unsigned kTextSize = 128;
  static constexpr unsigned kFunctionSize = 64;

  // nested: made for a failure of gss_display_status itself; such an
  // exception does not look further when displaying fails again.
  GSSException(OM_uint32 major, OM_uint32 minor, const char* function, bool nested);
  void setFunction(const char* function);
  void takeOverDisplayFailure(const OM_uint32 failure[2]);
  // Returns false when gss_display_status failed; *failure then holds its
  // major and minor status.
  static bool displayStatus(OM_uint32 status, int type, char* out, unsigned size, OM_uint32 failure[2]);

  OM_uint32 _major;
  OM_uint32 _minor;
  char _majorText[kTextSize];
  char _minorText[kTextSize];
  char _function[kFunctionSize];
};

}  // namespace Tarnwick
