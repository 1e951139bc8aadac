// COlePropertyPage: the framework's base of a property page on a dialog resource.
#pragma once

#include "platform/com/ComObject.h"

// Created by its class factory with no reference; the last Release frees it.
class COlePropertyPage : public ComObject<IPropertyPage, IID_IPropertyPage> {
public:
    // The page shows dialog `dialogId`; its caption is string resource `captionId`.
    COlePropertyPage(UINT dialogId, UINT captionId);
    ~COlePropertyPage() override;

    // The caption as title and the dialog's id.
    HRESULT GetPageInfo(PROPPAGEINFO* info) override;

private:
    UINT dialogId_;
    UINT captionId_;
};
