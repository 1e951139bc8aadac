#include "platform/com/Variant.h"

void VariantInit(VARIANT* v) {
    v->vt = VT_EMPTY;
    v->reserved1 = v->reserved2 = v->reserved3 = 0;
    v->bstrVal = nullptr;
}

HRESULT VariantClear(VARIANT* v) {
    if (!v) return E_INVALIDARG;
    if (v->vt == VT_BSTR) SysFreeString(v->bstrVal);
    VariantInit(v);
    return S_OK;
}

std::string vartypeName(VARTYPE type) {
    switch (type) {
        case VT_I4: return "long";
        case VT_BSTR: return "BSTR";
        default: return "void";
    }
}

bool vartypeFromName(const std::string& name, VARTYPE& type) {
    for (VARTYPE t : {VT_EMPTY, VT_I4, VT_BSTR}) {
        if (vartypeName(t) == name) {
            type = t;
            return true;
        }
    }
    return false;
}
