// CactivexApp: the control module's application object.
#pragma once

#include "platform/com/ControlModule.h"

class CactivexApp : public COleControlModule {
public:
    BOOL InitInstance() override;
    int ExitInstance() override;
};

extern CactivexApp theApp;
