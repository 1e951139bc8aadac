/*
 * Resolves automation names against a TypeDesc, and wraps one TypeDesc as an ITypeInfo. Name
 * matching folds only ASCII letters. The wrapped type keeps its own copy of the description, so
 * later changes to the caller's TypeDesc do not reach it.
 */
#include "platform/com/TypeInfo.h"

#include "platform/com/ComObject.h"

namespace {

bool sameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string nameOf(const OLECHAR* name) {
    BStr copy(SysAllocString(name));
    return copy.utf8();
}

class TypeInfo final : public ComObject<ITypeInfo, IID_ITypeInfo> {
public:
    explicit TypeInfo(const TypeDesc& type) : type_(type) {}

    HRESULT GetIDsOfNames(const OLECHAR* const* names, UINT count, DISPID* ids) override {
        return TypeIdsOfNames(type_, names, count, ids);
    }

    HRESULT GetDocumentation(DISPID member, BSTR* name, BSTR* docString) override {
        const std::string* foundName = nullptr;
        const std::string* foundHelp = nullptr;
        if (member == MEMBERID_NIL) {
            foundName = &type_.name, foundHelp = &type_.help;
        }
        // Later matches replace earlier ones, so when ids repeat, the last function with that id
        // wins, even over the type itself.
        for (const FuncDesc& f : type_.funcs) {
            if (f.id == member) foundName = &f.name, foundHelp = &f.help;
        }
        if (!foundName) return TYPE_E_ELEMENTNOTFOUND;
        // Either output may be null to skip it.
        if (name) *name = bstrFromUtf8(*foundName);
        if (docString) *docString = bstrFromUtf8(*foundHelp);
        return S_OK;
    }

private:
    TypeDesc type_;
};

}  // namespace

HRESULT TypeIdsOfNames(const TypeDesc& type, const OLECHAR* const* names, UINT count, DISPID* ids) {
    if ((count && !names) || (count && !ids)) return E_INVALIDARG;
    if (count == 0) return S_OK;
    const FuncDesc* func = nullptr;
    const std::string member = nameOf(names[0]);
    for (const FuncDesc& f : type.funcs) {
        // There is no break: when several functions match without regard to case, the last one is
        // used.
        if (sameName(f.name, member)) func = &f;
    }
    ids[0] = func ? func->id : DISPID_UNKNOWN;
    HRESULT hr = func ? S_OK : DISP_E_UNKNOWNNAME;
    for (UINT i = 1; i < count; ++i) {
        ids[i] = DISPID_UNKNOWN;
        const std::string param = nameOf(names[i]);
        // For Move(long x, long y) and the names {"move", "Y"}, ids become {Move's id, 1}. When no
        // member is found, every parameter stays DISPID_UNKNOWN.
        for (size_t p = 0; func && p < func->params.size(); ++p) {
            if (sameName(func->params[p].name, param)) ids[i] = DISPID(p);
        }
        if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
}

HRESULT CreateTypeInfo(const TypeDesc& type, ITypeInfo** out) {
    if (!out) return E_POINTER;
    *out = new TypeInfo(type);
    (*out)->AddRef();
    return S_OK;
}
