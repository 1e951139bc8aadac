// VARIANT and DISPPARAMS: the values that automation calls take and return (the types in use).
#pragma once

#include <string>

#include "platform/com/Bstr.h"
#include "platform/com/ComTypes.h"

using VARTYPE = WORD;
enum : VARTYPE {
    VT_EMPTY = 0,     // no value (also: a method without a result)
    VT_NULL = 1,      // script's null
    VT_I2 = 2,        // SHORT in iVal
    VT_I4 = 3,        // LONG in lVal
    VT_R4 = 4,        // float in fltVal
    VT_R8 = 5,        // double in dblVal
    VT_BSTR = 8,      // BSTR in bstrVal, which may be null
    VT_BOOL = 11,     // VARIANT_BOOL in boolVal
    VT_VARIANT = 12,  // only with VT_BYREF: a VARIANT in pvarVal
    VT_I1 = 16,       // signed char in cVal
    VT_UI1 = 17,      // BYTE in bVal
    VT_UI2 = 18,      // USHORT in uiVal
    VT_UI4 = 19,      // ULONG in ulVal
    VT_INT = 22,      // INT in intVal
    VT_UINT = 23,     // UINT in uintVal
    VT_BYREF = 0x4000,  // with a type: a pointer to a value of that type, in byref (the caller owns it)
};

using SHORT = std::int16_t;
using USHORT = std::uint16_t;
using INT = std::int32_t;
using VARIANT_BOOL = std::int16_t;
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

struct VARIANT {
    VARTYPE vt;
    WORD reserved1, reserved2, reserved3;
    union {
        LONG lVal;
        SHORT iVal;
        signed char cVal;
        BYTE bVal;
        USHORT uiVal;
        ULONG ulVal;
        INT intVal;
        UINT uintVal;
        float fltVal;
        double dblVal;
        VARIANT_BOOL boolVal;
        BSTR bstrVal;
        BSTR* pbstrVal;
        VARIANT* pvarVal;
        void* byref;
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

// Changes `from` to type `to` as automation changes an argument to the type its method declares,
// and stores the result, a value of its own, in `into` (cleared first; not `from`). `flags` are
// not used (0). A reference (VT_BYREF, a VARIANT by reference included) is read through, one
// level deep. The changes: a value of the types above to its own type; to VT_BSTR from VT_EMPTY
// (""), from whole numbers and booleans (their decimal text: VARIANT_TRUE is "-1") and from
// VT_R4 and VT_R8 (7 and 15 significant digits, "1E+20" for large and small). Anything else,
// VT_NULL included, gives DISP_E_TYPEMISMATCH, a null reference E_INVALIDARG; `into` is then
// VT_EMPTY.
HRESULT VariantChangeType(VARIANT* into, const VARIANT* from, USHORT flags, VARTYPE to);

// "BSTR", "long" or "void": the names a type library shows for the types in use.
std::string vartypeName(VARTYPE type);
// The reverse of vartypeName; false for other names.
bool vartypeFromName(const std::string& name, VARTYPE& type);
