/*
 * Base property page. Each live page holds an OLE app lock from construction to destruction, and
 * reports its dialog id and its caption, loaded from the string table.
 */
#include "platform/com/PropertyPage.h"

#include "platform/com/ObjectFactory.h"
#include "platform/com/Resources.h"

COlePropertyPage::COlePropertyPage(UINT dialogId, UINT captionId) : dialogId_(dialogId), captionId_(captionId) {
    AfxOleLockApp();
}

COlePropertyPage::~COlePropertyPage() { AfxOleUnlockApp(); }

HRESULT COlePropertyPage::GetPageInfo(PROPPAGEINFO* info) {
    if (!info) return E_POINTER;
    info->pszTitle = bstrFromUtf8(AfxLoadString(captionId_));
    info->dialogId = dialogId_;
    return info->pszTitle ? S_OK : E_OUTOFMEMORY;
}
