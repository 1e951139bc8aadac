// VARIANT and DISPPARAMS: the values that automation calls take and return (the types in use).
#pragma once

#include <string>

#include "platform/com/Bstr.h"
#include "platform/com/ComTypes.h"

using VARTYPE = WORD;
enum : VARTYPE {
    VT_EMPTY = 0,  // no value (also: a method without a result)
    VT_I4 = 3,     // LONG in lVal
    VT_BSTR = 8,   // BSTR in bstrVal, which may be null
};

struct VARIANT {
    VARTYPE vt;
    WORD reserved1, reserved2, reserved3;
    union {
        LONG lVal;
        BSTR bstrVal;
    };
};

// An invocation's arguments: `rgvarg` holds them last to first, as automation passes them.
struct DISPPARAMS {
    VARIANT* rgvarg;
    DISPID* rgdispidNamedArgs;
    UINT cArgs;
    UINT cNamedArgs;
};

struct EXCEPINFO;  // rich error details: never filled here

// Invoke flags.
constexpr WORD DISPATCH_METHOD = 1;
constexpr WORD DISPATCH_PROPERTYGET = 2;

void VariantInit(VARIANT* v);
// Frees what the variant owns (a BSTR) and leaves it VT_EMPTY.
HRESULT VariantClear(VARIANT* v);

// "BSTR", "long" or "void": the names a type library shows for the types in use.
std::string vartypeName(VARTYPE type);
// The reverse of vartypeName; false for other names.
bool vartypeFromName(const std::string& name, VARTYPE& type);
