/*
 * Implements the control's COM side over hooks a derived control supplies: its dispatch map, class
 * id, type library and property pages. Automation calls find their dispatch entry, convert each
 * argument to the declared type and call the entry's invoke. Persistence runs DoPropExchange over
 * a stream exchange to load or save, and over a reset exchange for defaults, with a modified flag.
 * The window is a flag plus WM_CREATE and WM_DESTROY delivered straight to WindowProc.
 */
#include "platform/com/OleControl.h"

#include "platform/com/ControlRegistration.h"
#include "platform/com/MemoryStream.h"
#include "platform/com/ObjectFactory.h"
#include "platform/com/Resources.h"
#include "platform/com/TypeInfo.h"

namespace {

// The module's own description of the interface `iid` (type library resource 1), or null.
const TypeDesc* describedInterface(REFIID iid) {
    const auto& libs = AfxGetResources().typeLibs;
    // Only resource 1 is consulted, so names resolve from the module's own library whatever the
    // lcid, while GetTypeInfo loads the registered one.
    auto it = libs.find(1);
    return it == libs.end() ? nullptr : it->second.find(iid);
}

// A call's arguments in declaration order: a caller's value of the declared type is lent as it
// is, any other is changed to that type into a value of the call's own, freed after the call.
class Arguments {
public:
    // owned_ marks the values this object made by conversion; the others are shallow copies of the
    // caller's and must not be cleared, or the caller's BSTR would be freed twice.
    explicit Arguments(UINT count) : values_(count), owned_(count, false) {}
    ~Arguments() {
        for (size_t i = 0; i < values_.size(); ++i) {
            if (owned_[i]) VariantClear(&values_[i]);
        }
    }
    Arguments(const Arguments&) = delete;
    Arguments& operator=(const Arguments&) = delete;

    HRESULT take(UINT i, const VARIANT& given, VARTYPE declared) {
        if (given.vt == declared) {
            values_[i] = given;
            return S_OK;
        }
        // VariantChangeType needs an initialised destination; owned_ is set before the call so
        // even a failed conversion is cleared.
        VariantInit(&values_[i]);
        owned_[i] = true;
        return VariantChangeType(&values_[i], &given, 0, declared);
    }
    const VARIANT* values() const { return values_.data(); }

private:
    std::vector<VARIANT> values_;
    std::vector<bool> owned_;
};

}  // namespace

// Each live control holds one module lock, so the module cannot be unloaded while it exists.
COleControl::COleControl() { AfxOleLockApp(); }

COleControl::~COleControl() { AfxOleUnlockApp(); }

void COleControl::InitializeIIDs(const IID* dispatch, const IID* events) {
    dispatchIid_ = *dispatch;
    eventIid_ = *events;
}

HRESULT COleControl::QueryInterface(REFIID iid, void** out) {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == dispatchIid_) {
        *out = static_cast<IDispatch*>(this);
    } else if (iid == IID_IOleObject) {
        *out = static_cast<IOleObject*>(this);
    } else if (iid == IID_ISpecifyPropertyPages) {
        *out = static_cast<ISpecifyPropertyPages*>(this);
    } else if (iid == IID_IPersistStreamInit) {
        *out = static_cast<IPersistStreamInit*>(this);
    } else {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

ULONG COleControl::AddRef() { return ++refs_; }

ULONG COleControl::Release() {
    // The count is kept in a local because OnFinalRelease deletes this before the return.
    const ULONG left = --refs_;
    if (left == 0) OnFinalRelease();
    return left;
}

void COleControl::OnFinalRelease() {
    DestroyWindow();
    delete this;
}

HRESULT COleControl::GetTypeInfoCount(UINT* count) {
    if (!count) return E_POINTER;
    *count = 1;
    return S_OK;
}

HRESULT COleControl::GetTypeInfo(UINT index, LCID lcid, ITypeInfo** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (index != 0) return DISP_E_BADINDEX;
    GUID tlid{};
    WORD major = 0, minor = 0;
    GetTypeLibID(tlid, major, minor);
    TypeLibDesc lib;
    const HRESULT hr = LoadRegTypeLib(tlid, major, minor, lcid, lib);
    if (FAILED(hr)) return hr;
    const TypeDesc* type = lib.find(dispatchIid_);
    return type ? CreateTypeInfo(*type, out) : TYPE_E_ELEMENTNOTFOUND;
}

HRESULT COleControl::GetIDsOfNames(REFIID iid, const OLECHAR* const* names, UINT count, LCID, DISPID* ids) {
    if (!(iid == IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    const TypeDesc* type = describedInterface(dispatchIid_);
    if (!type) return DISP_E_UNKNOWNNAME;
    return TypeIdsOfNames(*type, names, count, ids);
}

const DispatchEntry* COleControl::findEntry(DISPID id) const {
    for (const DispatchEntry& e : GetDispatchMap()) {
        if (e.id == id) return &e;
    }
    return nullptr;
}

HRESULT COleControl::Invoke(DISPID id, REFIID iid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                            EXCEPINFO*, UINT* argError) {
    if (!(iid == IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    const DispatchEntry* entry = findEntry(id);
    if (!entry || !(flags & (DISPATCH_METHOD | DISPATCH_PROPERTYGET))) return DISP_E_MEMBERNOTFOUND;
    // A null params counts as no arguments; then any entry with parameters fails the count check,
    // so rgvarg is never read through null.
    const UINT count = params ? params->cArgs : 0;
    if (params && params->cNamedArgs) return DISP_E_NONAMEDARGS;
    if (count != entry->params.size()) return DISP_E_BADPARAMCOUNT;
    Arguments args(count);
    for (UINT i = 0; i < count; ++i) {
        // With three arguments, declared parameter 0 comes from rgvarg[2] and parameter 2 from
        // rgvarg[0]; argError reports the rgvarg index.
        const UINT at = count - 1 - i;  // automation passes them last first
        const HRESULT hr = args.take(i, params->rgvarg[at], entry->params[i]);
        if (FAILED(hr)) {
            if (argError) *argError = at;
            return hr;
        }
    }
    // Initialised first so a method without a result leaves VT_EMPTY in it.
    if (result) VariantInit(result);
    try {
        // args still owns the converted values here and frees them when the call returns or
        // throws.
        entry->invoke(*this, args.values(), result);
    } catch (...) {
        return DISP_E_EXCEPTION;  // nothing may unwind into the container
    }
    return S_OK;
}

HRESULT COleControl::DoVerb(LONG verb) {
    switch (verb) {
        case OLEIVERB_PRIMARY:
        case OLEIVERB_SHOW:
        case OLEIVERB_INPLACEACTIVATE:
            // All three verbs share the creation, which answers TRUE at once when the window
            // already exists.
            return CreateControlWindow() ? S_OK : E_FAIL;
        case OLEIVERB_PROPERTIES:
            return OnProperties() ? S_OK : E_FAIL;
        default:
            return E_NOTIMPL;
    }
}

HRESULT COleControl::Close(DWORD) {
    DestroyWindow();
    return S_OK;
}

HRESULT COleControl::GetUserClassID(CLSID* clsid) {
    if (!clsid) return E_POINTER;
    *clsid = GetClassID();
    return S_OK;
}

HRESULT COleControl::GetMiscStatus(DWORD aspect, DWORD* status) {
    if (!status) return E_POINTER;
    return OleRegGetMiscStatus(GetClassID(), aspect, status);
}

HRESULT COleControl::GetPages(CAUUID* pages) {
    if (!pages) return E_POINTER;
    const std::vector<CLSID> ids = GetPropPageIDs();
    // Copied into CoTaskMemAlloc memory the container frees; when the allocation fails the count
    // goes back to zero so no elements are claimed.
    pages->cElems = ULONG(ids.size());
    pages->pElems = static_cast<GUID*>(CoTaskMemAlloc(ids.size() * sizeof(GUID)));
    if (!pages->pElems) {
        pages->cElems = 0;
        return E_OUTOFMEMORY;
    }
    for (size_t i = 0; i < ids.size(); ++i) pages->pElems[i] = ids[i];
    return S_OK;
}

HRESULT COleControl::GetClassID(CLSID* clsid) { return GetUserClassID(clsid); }

HRESULT COleControl::IsDirty() { return modified_ ? S_OK : S_FALSE; }

HRESULT COleControl::Load(IStream* stream) {
    if (!stream) return E_POINTER;
    CStreamPropExchange exchange(*stream, TRUE);
    DoPropExchange(&exchange);
    if (FAILED(exchange.Result())) {
        OnResetState();  // nothing half-read stays
        return exchange.Result();
    }
    // Only a successful load clears the modified flag.
    modified_ = false;
    return S_OK;
}

HRESULT COleControl::Save(IStream* stream, BOOL clearDirty) {
    if (!stream) return E_POINTER;
    CStreamPropExchange exchange(*stream, FALSE);
    DoPropExchange(&exchange);
    if (FAILED(exchange.Result())) return exchange.Result();
    if (clearDirty) modified_ = false;
    return S_OK;
}

HRESULT COleControl::GetSizeMax(ULONGLONG* size) {
    if (!size) return E_POINTER;
    // Measures by running a full save pass into a scratch stream; the extra reference keeps it
    // alive through the pass and the Release frees it. size is set even when the pass failed,
    // alongside the failure.
    auto* stream = new MemoryStream;
    stream->AddRef();
    CStreamPropExchange exchange(*stream, FALSE);
    DoPropExchange(&exchange);
    *size = stream->bytes().size();
    stream->Release();
    return exchange.Result();
}

HRESULT COleControl::InitNew() {
    // Resets through a reset exchange pass, so InitNew and a failed Load end with the same
    // defaults.
    OnResetState();
    modified_ = false;
    return S_OK;
}

void COleControl::DoPropExchange(CPropExchange*) {}

void COleControl::OnResetState() {
    CResetPropExchange exchange;
    DoPropExchange(&exchange);
}

BOOL COleControl::ExchangeVersion(CPropExchange* pPX, DWORD versionDefault, BOOL convert) {
    DWORD version = 0;
    // version is a local, so what the pass exchanges into it is not kept by this method.
    return pPX->ExchangeVersion(version, versionDefault, convert);
}

DWORD COleControl::GetControlFlags() { return fastBeginPaint | clipPaintDC; }

BOOL COleControl::IsSubclassedControl() { return FALSE; }

BOOL COleControl::CreateControlWindow() {
    if (hasWindow_) return TRUE;
    CREATESTRUCT cs{"", "", 0};
    if (!PreCreateWindow(cs)) return FALSE;
    windowClass_ = cs.lpszClass ? cs.lpszClass : "";
    // Set before WM_CREATE so that, when OnCreate returns -1, DestroyWindow below still sends
    // WM_DESTROY and clears the flag.
    hasWindow_ = true;
    if (SendMessage(WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) != -1) return TRUE;
    DestroyWindow();  // a refused creation still ends with the window's destruction
    return FALSE;
}

void COleControl::DestroyWindow() {
    if (!hasWindow_) return;
    // WM_DESTROY goes out while the window still counts as existing; the flag drops only
    // afterwards, so a second call does nothing.
    SendMessage(WM_DESTROY);
    hasWindow_ = false;
}

LRESULT COleControl::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    return WindowProc(message, wParam, lParam);
}

LRESULT COleControl::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_CREATE:
            return OnCreate(reinterpret_cast<CREATESTRUCT*>(lParam));
        case WM_DESTROY:
            OnDestroy();
            return 0;
        case OCM_COMMAND:
            return OnOcmCommand(wParam, lParam);
        default:
            return 0;
    }
}

BOOL COleControl::PreCreateWindow(CREATESTRUCT&) { return TRUE; }

int COleControl::OnCreate(CREATESTRUCT*) { return 0; }

void COleControl::OnDestroy() {}

LRESULT COleControl::OnOcmCommand(WPARAM, LPARAM) { return 0; }

BOOL COleControl::OnProperties() {
    BOOL all = TRUE;
    for (const CLSID& page : GetPropPageIDs()) {
        // Pages are created through this module's registered factories, so a page class without
        // one counts as a failure and the loop goes on to the next page.
        COleObjectFactory* factory = COleObjectFactory::Find(page);
        IPropertyPage* p = nullptr;
        if (!factory || FAILED(factory->CreateInstance(nullptr, IID_IPropertyPage, reinterpret_cast<void**>(&p)))) {
            all = FALSE;
            continue;
        }
        PROPPAGEINFO info{};
        if (FAILED(p->GetPageInfo(&info))) all = FALSE;
        // Freed in every case; info starts zeroed, so a title GetPageInfo never set is null.
        SysFreeString(info.pszTitle);
        p->Release();
    }
    return all;
}
