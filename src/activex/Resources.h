// The control module's resources: strings, the property page's dialog, the toolbox bitmap, the
// version block and the type library.
#pragma once

#include "platform/com/Resources.h"

enum : UINT {
    IDS_ACTIVEX = 1,              // the control's type name
    IDS_ACTIVEX_PPG = 2,          // the property page's type name
    IDS_ACTIVEX_PPG_CAPTION = 200,
    IDD_PROPPAGE_ACTIVEX = 200,
    IDB_ACTIVEX = 1,
    IDR_TYPELIB = 1,
};

const ModuleResources& activexResources();
