/*
 * Sets up the control's property page, which has no settings, and its class factory. The factory
 * creates pages through createPage, registers the class with apartment threading under pageProgId
 * and the page's type-name string, or unregisters both.
 */
#include "activex/CactivexPropPage.h"

#include "activex/Resources.h"
#include "activex/TypeLibrary.h"
#include "platform/com/ControlRegistration.h"

namespace {
constexpr const char* pageProgId = "ACTIVEX.activexPropPage.1";

// The new page is handed out through its IPropertyPage interface.
IUnknown* createPage() { return static_cast<IPropertyPage*>(new CactivexPropPage); }
}  // namespace

CactivexPropPage::CactivexPropPageFactory::CactivexPropPageFactory()
    : COleObjectFactory(CLSID_activexPropPage, &createPage, FALSE, pageProgId) {}

BOOL CactivexPropPage::CactivexPropPageFactory::UpdateRegistry(BOOL registering) {
    if (registering) {
        return AfxOleRegisterPropertyPageClass(GetClassID(), IDS_ACTIVEX_PPG, afxRegApartmentThreading, GetProgID());
    }
    return AfxOleUnregisterClass(GetClassID(), GetProgID());
}

CactivexPropPage::CactivexPropPage() : COlePropertyPage(IDD_PROPPAGE_ACTIVEX, IDS_ACTIVEX_PPG_CAPTION) {}
