#pragma once

// Value classes over the GSS-API C bindings (Kerberos through MIT krb5).
// Every failing call throws GSSException.

#include <gssapi/gssapi_krb5.h>
#include "Core/gss/GSSBuffer.h"
#include "Core/gss/GSSContext.h"
#include "Core/gss/GSSCredential.h"
#include "Core/gss/GSSException.h"
#include "Core/gss/GSSName.h"
#include "Core/gss/GSSOIDSet.h"
#include "Core/gss/GSSOid.h"
