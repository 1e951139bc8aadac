/*
 * Implements VARIANT set-up and clearing, and the narrow type change that automation arguments
 * need. VariantChangeType first reads a reference through with readThrough into a shallow copy. It
 * then either copies a plain value of the requested type, duplicating a BSTR so the result owns
 * its own, or turns the value into text for VT_BSTR through valueText. vartypeName and
 * vartypeFromName give the name mapping that the type library keys use.
 */
#include "platform/com/Variant.h"

#include <cctype>
#include <charconv>
#include <optional>

namespace {

// The value `from` holds or, for a reference, the value it points at (a shallow copy).
HRESULT readThrough(const VARIANT& from, VARIANT& value) {
    VariantInit(&value);
    // Not a reference: the whole variant is copied as it is, a BSTR pointer included.
    if (!(from.vt & VT_BYREF)) {
        value = from;
        return S_OK;
    }
    if (!from.byref) return E_INVALIDARG;
    value.vt = VARTYPE(from.vt & ~VT_BYREF);
    switch (value.vt) {
        case VT_VARIANT:
            // Only one level is read: a VARIANT reference that itself holds a reference is
            // refused.
            if (from.pvarVal->vt & VT_BYREF) return DISP_E_TYPEMISMATCH;
            value = *from.pvarVal;
            return S_OK;
        case VT_I1: value.cVal = *static_cast<const signed char*>(from.byref); return S_OK;
        case VT_UI1: value.bVal = *static_cast<const BYTE*>(from.byref); return S_OK;
        case VT_I2: value.iVal = *static_cast<const SHORT*>(from.byref); return S_OK;
        case VT_UI2: value.uiVal = *static_cast<const USHORT*>(from.byref); return S_OK;
        case VT_BOOL: value.boolVal = *static_cast<const VARIANT_BOOL*>(from.byref); return S_OK;
        case VT_I4: value.lVal = *static_cast<const LONG*>(from.byref); return S_OK;
        case VT_UI4: value.ulVal = *static_cast<const ULONG*>(from.byref); return S_OK;
        case VT_INT: value.intVal = *static_cast<const INT*>(from.byref); return S_OK;
        case VT_UINT: value.uintVal = *static_cast<const UINT*>(from.byref); return S_OK;
        case VT_R4: value.fltVal = *static_cast<const float*>(from.byref); return S_OK;
        case VT_R8: value.dblVal = *static_cast<const double*>(from.byref); return S_OK;
        // The BSTR pointer is shared, not duplicated; VariantChangeType makes the copy.
        case VT_BSTR: value.bstrVal = *from.pbstrVal; return S_OK;
        default: return DISP_E_TYPEMISMATCH;
    }
}

// `digits` significant digits, "E" and upper case for the exponent and the special values.
std::string realText(double value, int digits) {
    char text[64];
    const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::general, digits).ptr;
    std::string out(text, end);
    // to_chars writes "1e+20" and "inf"; this turns them into "1E+20" and "INF".
    for (char& c : out) c = char(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// The text of a plain value; none for a value without one.
std::optional<std::string> valueText(const VARIANT& v) {
    switch (v.vt) {
        case VT_EMPTY: return "";
        case VT_I1: return std::to_string(v.cVal);
        case VT_UI1: return std::to_string(v.bVal);
        case VT_I2: return std::to_string(v.iVal);
        case VT_UI2: return std::to_string(v.uiVal);
        // A boolean becomes its integer value, so VARIANT_TRUE gives "-1".
        case VT_BOOL: return std::to_string(v.boolVal);
        case VT_I4: return std::to_string(v.lVal);
        case VT_UI4: return std::to_string(v.ulVal);
        case VT_INT: return std::to_string(v.intVal);
        case VT_UINT: return std::to_string(v.uintVal);
        // 0.1f widens to 0.100000001490116..., and 7 digits give "0.1". 1e20 as VT_R8 gives
        // "1E+20", because its exponent, 20, is not below 15.
        case VT_R4: return realText(v.fltVal, 7);
        case VT_R8: return realText(v.dblVal, 15);
        default: return std::nullopt;
    }
}

// The types a value may keep as they are: all above but references and objects.
bool plainType(VARTYPE t) {
    switch (t) {
        case VT_EMPTY: case VT_NULL: case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_BOOL:
        case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: case VT_R8: case VT_BSTR:
            return true;
        default:
            return false;
    }
}

}  // namespace

void VariantInit(VARIANT* v) {
    v->vt = VT_EMPTY;
    v->reserved1 = v->reserved2 = v->reserved3 = 0;
    v->bstrVal = nullptr;
}

HRESULT VariantClear(VARIANT* v) {
    if (!v) return E_INVALIDARG;
    // Only a BSTR is owned; other values need no freeing.
    if (v->vt == VT_BSTR) SysFreeString(v->bstrVal);
    VariantInit(v);
    return S_OK;
}

HRESULT VariantChangeType(VARIANT* into, const VARIANT* from, USHORT, VARTYPE to) {
    if (!into || !from) return E_INVALIDARG;
    // into must already hold a valid variant, since clearing it frees any BSTR it holds.
    VariantClear(into);
    VARIANT value;
    const HRESULT hr = readThrough(*from, value);
    if (FAILED(hr)) return hr;
    if (value.vt == to && plainType(to)) {
        *into = value;
        // A null BSTR stays null and succeeds. A non-null one is duplicated, so into owns its own
        // copy.
        if (to != VT_BSTR || !value.bstrVal) return S_OK;
        into->bstrVal = SysAllocStringLen(value.bstrVal, SysStringLen(value.bstrVal));
    } else {
        // Only a change to VT_BSTR goes through text. Any other change between types, such as
        // VT_BSTR to VT_I4, fails, as does text from VT_NULL.
        const std::optional<std::string> text = to == VT_BSTR ? valueText(value) : std::nullopt;
        if (!text) return DISP_E_TYPEMISMATCH;
        into->vt = VT_BSTR;
        into->bstrVal = bstrFromUtf8(*text);
    }
    // A null BSTR reaching this point is reported as E_OUTOFMEMORY, with into reset to VT_EMPTY.
    if (into->bstrVal) return S_OK;
    VariantInit(into);
    return E_OUTOFMEMORY;
}

std::string vartypeName(VARTYPE type) {
    switch (type) {
        case VT_I4: return "long";
        case VT_BSTR: return "BSTR";
        // Every other type, VT_EMPTY included, is named "void".
        default: return "void";
    }
}

bool vartypeFromName(const std::string& name, VARTYPE& type) {
    // "void" maps back to VT_EMPTY, the first type tried.
    for (VARTYPE t : {VT_EMPTY, VT_I4, VT_BSTR}) {
        if (vartypeName(t) == name) {
            type = t;
            return true;
        }
    }
    return false;
}
