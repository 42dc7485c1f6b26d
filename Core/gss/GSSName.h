#pragma once

#include <gssapi/gssapi.h>

#include <string>

#include "Core/gss/GSSBuffer.h"

namespace Tarnwick {

// Name types of imported and displayed names.
enum class GSSNameType {
  None = 0,               // GSS_C_NO_OID: the mechanism's default syntax
  UserName = 1,           // GSS_C_NT_USER_NAME
  MachineUidName = 2,     // GSS_C_NT_MACHINE_UID_NAME
  StringUidName = 3,      // GSS_C_NT_STRING_UID_NAME
  HostbasedService = 4,   // GSS_C_NT_HOSTBASED_SERVICE ("service@host")
  Anonymous = 5,          // GSS_C_NT_ANONYMOUS
  ExportName = 6,         // GSS_C_NT_EXPORT_NAME
  KerberosPrincipal = 7,  // GSS_KRB5_NT_PRINCIPAL_NAME
};

// One GSS-API name, empty or owned. Copies duplicate the name.
class GSSName {
 public:
  GSSName() = default;
  GSSName(const GSSName& other);
  GSSName(GSSName&& other) noexcept;
  // adopt: take the handle over; otherwise duplicate it.
  GSSName(gss_name_t name, bool adopt);
  GSSName(const gss_buffer_desc& text, GSSNameType type);
  GSSName(const char* text, GSSNameType type);
  GSSName(const std::string& text, GSSNameType type);
  ~GSSName();

  // An assignment that throws leaves the name unchanged.
  GSSName& operator=(const GSSName& other);
  GSSName& operator=(GSSName&& other) noexcept;
  GSSName& assign(const gss_buffer_desc& text, GSSNameType type);
  GSSName& assign(const std::string& text, GSSNameType type);

  void swap(GSSName& other) noexcept;

  // The display text; when type is given, it receives the name's type, or
  // stays unchanged when that type is none of GSSNameType.
  std::string display(GSSNameType* type = nullptr) const;
  GSSName canonicalize(gss_const_OID mechanism) const;
  GSSBuffer exportName(gss_const_OID mechanism) const;

  bool empty() const { return _name == GSS_C_NO_NAME; }
  gss_name_t handle() const { return _name; }

 private:
  static gss_name_t import(const gss_buffer_desc& text, GSSNameType type);

  gss_name_t _name = GSS_C_NO_NAME;
};

// Never throw: a failing comparison counts as not equal.
bool operator==(const GSSName& a, const GSSName& b);
// The text is imported as a host-based service name ("HTTP@proxy").
bool operator==(const GSSName& a, const std::string& b);
bool operator==(const GSSName& a, const char* b);

std::ostream& operator<<(std::ostream& out, const GSSName& name);

}  // namespace Tarnwick
