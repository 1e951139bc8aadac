// CactivexPropPage: the control's property page (dialog 200, caption "General"; nothing to set).
#pragma once

#include "platform/com/ObjectFactory.h"
#include "platform/com/PropertyPage.h"

class CactivexPropPage : public COlePropertyPage {
public:
    class CactivexPropPageFactory : public COleObjectFactory {
    public:
        CactivexPropPageFactory();
        // Registers the page's class with its ProgID and type name (string 2), or removes them.
        BOOL UpdateRegistry(BOOL registering) override;
    };
    static CactivexPropPageFactory factory;

    CactivexPropPage();
};
