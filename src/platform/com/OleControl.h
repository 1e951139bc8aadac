// COleControl: the framework's base of an ActiveX control: reference counting, automation
// through a dispatch map, the container's verbs, property pages, persistence through property
// exchange, and the control's window, whose creation and destruction reach the control as
// WM_CREATE and WM_DESTROY.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "platform/com/DispatchMap.h"
#include "platform/com/Interfaces.h"
#include "platform/com/PropExchange.h"

struct CREATESTRUCT {
    const char* lpszClass;  // the window class; a subclassed control names the class it builds on
    const char* lpszName;
    DWORD style;
};

// Window messages the framework delivers.
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT OCM__BASE = 0x2000;
constexpr UINT OCM_COMMAND = OCM__BASE + WM_COMMAND;  // WM_COMMAND reflected to the control

constexpr HRESULT DISP_E_UNKNOWNINTERFACE = HRESULT(0x80020001u);
constexpr HRESULT DISP_E_EXCEPTION = HRESULT(0x80020009u);
constexpr HRESULT DISP_E_BADINDEX = HRESULT(0x8002000Bu);

// One control instance. Created by its class factory with no reference; the last Release
// destroys its window (when it still has one) and then the object. Every call arrives on the
// container's thread; the window messages come from the container's verbs.
class COleControl : public IDispatch, public IOleObject, public ISpecifyPropertyPages, public IPersistStreamInit {
public:
    // Flags for GetControlFlags.
    enum ControlFlags : DWORD {
        fastBeginPaint = 0x0001,
        clipPaintDC = 0x0002,
        pointerInactive = 0x0004,
        noFlickerActivate = 0x0008,
        windowlessActivate = 0x0010,
        canOptimizeDraw = 0x0020,
    };

    COleControl();
    virtual ~COleControl();
    COleControl(const COleControl&) = delete;
    COleControl& operator=(const COleControl&) = delete;

    // IUnknown: IDispatch (also as the control's own dispatch interface), IOleObject,
    // ISpecifyPropertyPages and IPersistStreamInit.
    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // IDispatch: names and ids from the module's type library, calls through the dispatch map.
    HRESULT GetTypeInfoCount(UINT* count) override;
    HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** out) override;
    HRESULT GetIDsOfNames(REFIID iid, const OLECHAR* const* names, UINT count, LCID lcid, DISPID* ids) override;
    HRESULT Invoke(DISPID id, REFIID iid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* exception, UINT* argError) override;

    // IOleObject
    HRESULT DoVerb(LONG verb) override;
    HRESULT Close(DWORD saveOption) override;
    HRESULT GetUserClassID(CLSID* clsid) override;
    HRESULT GetMiscStatus(DWORD aspect, DWORD* status) override;

    // ISpecifyPropertyPages
    HRESULT GetPages(CAUUID* pages) override;

    // IPersistStreamInit, through DoPropExchange. InitNew resets the state (OnResetState). Load
    // reads it back; when the saved form cannot be read, the state is reset and the exchange's
    // failure returned (E_FAIL for data that ends early, or the stream's own). Save writes it.
    // E_POINTER for a null stream.
    HRESULT GetClassID(CLSID* clsid) override;
    HRESULT IsDirty() override;
    HRESULT Load(IStream* stream) override;
    HRESULT Save(IStream* stream, BOOL clearDirty) override;
    HRESULT GetSizeMax(ULONGLONG* size) override;
    HRESULT InitNew() override;

    virtual DWORD GetControlFlags();
    virtual BOOL IsSubclassedControl();

    // Creates the control's window (WM_CREATE); FALSE when OnCreate refused it (-1), after which
    // the window is destroyed again (WM_DESTROY). TRUE at once when there is a window.
    BOOL CreateControlWindow();
    // Destroys the window (WM_DESTROY) when there is one.
    void DestroyWindow();
    BOOL HasWindow() const { return hasWindow_; }
    // The window class the control's window was created with ("" before the first window).
    const std::string& GetWindowClassName() const { return windowClass_; }
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);

protected:
    // Names the control's dispatch interface (answered by QueryInterface) and its event interface.
    void InitializeIIDs(const IID* dispatch, const IID* events);

    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    virtual BOOL PreCreateWindow(CREATESTRUCT& cs);
    // The framework's creation: 0 (-1 would refuse the window).
    virtual int OnCreate(CREATESTRUCT* cs);
    virtual void OnDestroy();
    virtual LRESULT OnOcmCommand(WPARAM wParam, LPARAM lParam);
    // The Properties verb: creates each property page through its factory. TRUE when all could be.
    virtual BOOL OnProperties();
    // The last reference is gone: destroys the window, then the object.
    virtual void OnFinalRelease();

    // One pass of property exchange (loading, saving or resetting). A control exchanges its
    // version (ExchangeVersion) and its persistent properties, then calls this, the framework's
    // part: the stock properties, of which this platform offers none, so it exchanges nothing.
    virtual void DoPropExchange(CPropExchange* pPX);
    // Resets the control's state to its defaults: a reset pass of DoPropExchange.
    virtual void OnResetState();
    // Exchanges the control's version `versionDefault` (major in the high word); with `convert`
    // a saved form of another version is read too. FALSE when the pass failed.
    BOOL ExchangeVersion(CPropExchange* pPX, DWORD versionDefault, BOOL convert = TRUE);
    // Marks the state as changed (IsDirty) or not.
    void SetModifiedFlag(BOOL modified = TRUE) { modified_ = modified; }

    virtual const DispatchMap& GetDispatchMap() const = 0;
    virtual REFCLSID GetClassID() const = 0;
    virtual void GetTypeLibID(GUID& tlid, WORD& major, WORD& minor) const = 0;
    virtual std::vector<CLSID> GetPropPageIDs() const = 0;

private:
    const DispatchEntry* findEntry(DISPID id) const;

    std::atomic<ULONG> refs_{0};
    IID dispatchIid_{};
    IID eventIid_{};
    bool hasWindow_ = false;
    std::string windowClass_;
    bool modified_ = false;
};
