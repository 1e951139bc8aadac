// A module's resources: string table, dialogs, bitmaps, version block and type libraries.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/com/ComTypes.h"
#include "platform/com/TypeLib.h"

struct DialogResource {
    std::string fontName;
    int pointSize;
    std::vector<std::string> staticTexts;
    int inputControls;
};

struct VersionResource {
    std::string productName;
    std::string fileVersion;
    std::string productVersion;
    std::string fileDescription;
    std::string companyName;
    std::string legalCopyright;
};

struct ModuleResources {
    std::map<UINT, std::string> strings;
    std::map<UINT, DialogResource> dialogs;
    std::map<UINT, std::vector<BYTE>> bitmaps;  // each a complete bitmap file's bytes
    VersionResource version;
    std::map<UINT, TypeLibDesc> typeLibs;
};

// Makes `resources` the module's table (the module's start-up does this once).
void AfxSetResources(const ModuleResources* resources);
// The module's table; empty when none was set.
const ModuleResources& AfxGetResources();
// String resource `id`; "" when there is none.
std::string AfxLoadString(UINT id);
