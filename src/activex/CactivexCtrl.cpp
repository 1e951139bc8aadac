#include "activex/CactivexCtrl.h"

#include "activex/RelayHelperStarter.h"
#include "activex/Resources.h"
#include "activex/TypeLibrary.h"
#include "platform/com/ControlRegistration.h"

namespace {

constexpr const char* controlProgId = "Kestiv TV Core 0.9.16";

IUnknown* createControl() { return static_cast<IDispatch*>(new CactivexCtrl); }

}  // namespace

CactivexCtrl::CactivexCtrlFactory::CactivexCtrlFactory()
    : COleObjectFactory(CLSID_activex, &createControl, FALSE, controlProgId) {}

BOOL CactivexCtrl::CactivexCtrlFactory::UpdateRegistry(BOOL registering) {
    if (registering) {
        return AfxOleRegisterControlClass(GetClassID(), GetProgID(), IDS_ACTIVEX, IDB_ACTIVEX,
                                          afxRegApartmentThreading, activexMiscStatus, LIBID_activexLib,
                                          activexLibMajor, activexLibMinor);
    }
    return AfxOleUnregisterClass(GetClassID(), GetProgID());
}

CactivexCtrl::CactivexCtrl() { InitializeIIDs(&IID__Dactivex, &IID__DactivexEvents); }

CactivexCtrl::~CactivexCtrl() = default;

const DispatchMap& CactivexCtrl::GetDispatchMap() const {
    static const DispatchMap map = {
        DISP_FUNCTION<&CactivexCtrl::httpFallbackRequest>(dispidHttpFallbackRequest),
        DISP_FUNCTION<&CactivexCtrl::httpFallbackConnect>(dispidHttpFallbackConnect),
    };
    return map;
}

REFCLSID CactivexCtrl::GetClassID() const { return CLSID_activex; }

void CactivexCtrl::GetTypeLibID(GUID& tlid, WORD& major, WORD& minor) const {
    tlid = LIBID_activexLib;
    major = activexLibMajor;
    minor = activexLibMinor;
}

std::vector<CLSID> CactivexCtrl::GetPropPageIDs() const { return {CLSID_activexPropPage}; }

DWORD CactivexCtrl::GetControlFlags() { return COleControl::GetControlFlags() | noFlickerActivate; }

// The control's window is a "STATIC" window that draws nothing.
BOOL CactivexCtrl::IsSubclassedControl() { return TRUE; }

BOOL CactivexCtrl::PreCreateWindow(CREATESTRUCT& cs) {
    cs.lpszClass = "STATIC";
    return COleControl::PreCreateWindow(cs);
}

LRESULT CactivexCtrl::OnOcmCommand(WPARAM, LPARAM) { return 0; }

BSTR CactivexCtrl::httpFallbackRequest(BSTR url) {
    const std::optional<std::string> announced = RelayHelperStarter::start(utf8FromBstr(url));
    return announced ? bstrFromUtf8(*announced) : nullptr;
}

void CactivexCtrl::httpFallbackConnect() {}
