// ITypeInfo over one described interface, and the name look-up automation uses.
#pragma once

#include "platform/com/Interfaces.h"
#include "platform/com/TypeLib.h"

// The ids of `count` names: names[0] a member of `type` (without regard to case), the rest the
// names of its parameters, whose ids are their positions. DISP_E_UNKNOWNNAME when one is not
// found (its id DISPID_UNKNOWN, the others still filled in).
HRESULT TypeIdsOfNames(const TypeDesc& type, const OLECHAR* const* names, UINT count, DISPID* ids);

// A new ITypeInfo (one reference, the caller's) describing `type`.
HRESULT CreateTypeInfo(const TypeDesc& type, ITypeInfo** out);
