// The COM interfaces the control, its module and its container use: the reference-counted
// IUnknown, class factories, automation, the OLE object's verbs and the property-page hooks,
// reduced to the methods in use.
#pragma once

#include "platform/com/Bstr.h"
#include "platform/com/ComTypes.h"
#include "platform/com/Variant.h"

// Every interface: QueryInterface hands out a counted pointer (S_OK, or E_NOINTERFACE with *out
// null); AddRef and Release return the new count, and the last Release frees the object.
// Objects are freed through Release only, never through an interface pointer's delete.
struct IUnknown {
    virtual HRESULT QueryInterface(REFIID iid, void** out) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};

struct IClassFactory : IUnknown {
    // A new object asked for as `iid`; `outer` must be null (no aggregation).
    virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) = 0;
    // Keeps the module loaded (TRUE) or lets it go again (FALSE).
    virtual HRESULT LockServer(BOOL lock) = 0;

protected:
    ~IClassFactory() = default;
};

// The description of one automation interface, from a registered type library.
struct ITypeInfo : IUnknown {
    // The dispatch ids of `count` member names (case-insensitive); DISP_E_UNKNOWNNAME when one is
    // unknown (its id is DISPID_UNKNOWN).
    virtual HRESULT GetIDsOfNames(const OLECHAR* const* names, UINT count, DISPID* ids) = 0;
    // The member's name and help string (MEMBERID_NIL: the interface's own); either out may be
    // null. TYPE_E_ELEMENTNOTFOUND for an unknown id.
    virtual HRESULT GetDocumentation(DISPID member, BSTR* name, BSTR* docString) = 0;

protected:
    ~ITypeInfo() = default;
};

constexpr DISPID DISPID_UNKNOWN = -1;
constexpr DISPID MEMBERID_NIL = -1;
constexpr HRESULT TYPE_E_ELEMENTNOTFOUND = HRESULT(0x8002802Bu);

struct IDispatch : IUnknown {
    virtual HRESULT GetTypeInfoCount(UINT* count) = 0;
    // The interface's description from the registered type library, loaded for `lcid`.
    virtual HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** out) = 0;
    // `iid` must be IID_NULL.
    virtual HRESULT GetIDsOfNames(REFIID iid, const OLECHAR* const* names, UINT count, LCID lcid, DISPID* ids) = 0;
    // Calls member `id` with `params` (no named arguments), each argument changed to the type the
    // member declares as VariantChangeType changes it; `result` (may be null) receives its value.
    // DISP_E_MEMBERNOTFOUND or DISP_E_BADPARAMCOUNT when the call does not fit; when an argument
    // cannot be changed, the change's failure (DISP_E_TYPEMISMATCH) with `argError` (may be null)
    // naming that argument by its place in rgvarg.
    virtual HRESULT Invoke(DISPID id, REFIID iid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                           EXCEPINFO* exception, UINT* argError) = 0;

protected:
    ~IDispatch() = default;
};

// OLE verbs, close options, drawing aspects and miscellaneous status bits.
constexpr LONG OLEIVERB_PRIMARY = 0;
constexpr LONG OLEIVERB_SHOW = -1;
constexpr LONG OLEIVERB_INPLACEACTIVATE = -5;
constexpr LONG OLEIVERB_PROPERTIES = -7;
constexpr DWORD OLECLOSE_NOSAVE = 1;
constexpr DWORD DVASPECT_CONTENT = 1;
constexpr DWORD OLEMISC_RECOMPOSEONRESIZE = 0x1;
constexpr DWORD OLEMISC_CANTLINKINSIDE = 0x10;
constexpr DWORD OLEMISC_INSIDEOUT = 0x80;
constexpr DWORD OLEMISC_ACTIVATEWHENVISIBLE = 0x100;
constexpr DWORD OLEMISC_SETCLIENTSITEFIRST = 0x20000;

// The container's side of an embedded control: activation (which creates the control's window),
// closing (which destroys it) and the registered status bits.
struct IOleObject : IUnknown {
    // OLEIVERB_PRIMARY, OLEIVERB_SHOW and OLEIVERB_INPLACEACTIVATE create the window when there is
    // none (E_FAIL when its creation fails); OLEIVERB_PROPERTIES shows the property pages.
    virtual HRESULT DoVerb(LONG verb) = 0;
    // Deactivates the control and destroys its window.
    virtual HRESULT Close(DWORD saveOption) = 0;
    virtual HRESULT GetUserClassID(CLSID* clsid) = 0;
    virtual HRESULT GetMiscStatus(DWORD aspect, DWORD* status) = 0;

protected:
    ~IOleObject() = default;
};

// A counted array of GUIDs in CoTaskMemAlloc memory (the receiver frees `pElems`).
struct CAUUID {
    ULONG cElems;
    GUID* pElems;
};

struct ISpecifyPropertyPages : IUnknown {
    // The class ids of the object's property pages.
    virtual HRESULT GetPages(CAUUID* pages) = 0;

protected:
    ~ISpecifyPropertyPages() = default;
};

struct PROPPAGEINFO {
    BSTR pszTitle;  // the receiver frees it
    UINT dialogId;  // the page's dialog resource
};

struct IPropertyPage : IUnknown {
    virtual HRESULT GetPageInfo(PROPPAGEINFO* info) = 0;

protected:
    ~IPropertyPage() = default;
};

// A sequential byte stream that a container hands to an object to load from or save into.
struct IStream : IUnknown {
    // Reads up to `size` bytes into `data`; `*read` (may be null) gets how many. S_OK also when the
    // stream ends first (fewer bytes, possibly none).
    virtual HRESULT Read(void* data, ULONG size, ULONG* read) = 0;
    // Writes `size` bytes; `*written` (may be null) gets how many.
    virtual HRESULT Write(const void* data, ULONG size, ULONG* written) = 0;

protected:
    ~IStream() = default;
};

using ULONGLONG = std::uint64_t;

// An object's persistent state in a stream: the container initialises a new object either from
// nothing (InitNew) or from data saved before (Load), and saves it back (Save).
struct IPersistStreamInit : IUnknown {
    virtual HRESULT GetClassID(CLSID* clsid) = 0;
    // S_OK when the state changed since it was last loaded or saved, else S_FALSE.
    virtual HRESULT IsDirty() = 0;
    // Initialises the object from `stream`; a failure HRESULT when the data cannot be read back.
    virtual HRESULT Load(IStream* stream) = 0;
    // Writes the state into `stream`; `clearDirty` makes IsDirty answer S_FALSE afterwards.
    virtual HRESULT Save(IStream* stream, BOOL clearDirty) = 0;
    // The most bytes Save would write.
    virtual HRESULT GetSizeMax(ULONGLONG* size) = 0;
    // Initialises the object with its defaults.
    virtual HRESULT InitNew() = 0;

protected:
    ~IPersistStreamInit() = default;
};

struct CATEGORYINFO {
    CATID catid;
    LCID lcid;
    OLECHAR szDescription[128];
};

// The component categories manager: categories with their descriptions, and the classes that
// implement them.
struct ICatRegister : IUnknown {
    virtual HRESULT RegisterCategories(ULONG count, const CATEGORYINFO* categories) = 0;
    virtual HRESULT UnRegisterCategories(ULONG count, const CATID* ids) = 0;
    virtual HRESULT RegisterClassImplCategories(REFCLSID clsid, ULONG count, const CATID* ids) = 0;
    virtual HRESULT UnRegisterClassImplCategories(REFCLSID clsid, ULONG count, const CATID* ids) = 0;

protected:
    ~ICatRegister() = default;
};

// Class contexts.
constexpr DWORD CLSCTX_INPROC_SERVER = 1;
