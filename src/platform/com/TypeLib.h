// Type libraries: the description of a module's automation interfaces and classes, recorded in
// the registry by RegisterTypeLib and read back by LoadRegTypeLib.
#pragma once

#include <string>
#include <vector>

#include "platform/com/ComTypes.h"
#include "platform/com/Variant.h"

struct ParamDesc {
    std::string name;
    VARTYPE type;
};

struct FuncDesc {
    DISPID id;
    std::string name;
    std::string help;
    VARTYPE result;  // VT_EMPTY: no result
    std::vector<ParamDesc> params;
};

struct TypeDesc {
    enum Kind { DispInterface, CoClass };
    Kind kind;
    GUID guid;
    std::string name;
    std::string help;
    std::vector<FuncDesc> funcs;        // a dispatch interface's methods
    std::string defaultInterface;       // a class: the interface it exposes
    std::string sourceInterface;        // a class: the events it sources
};

struct TypeLibDesc {
    GUID libid;
    std::string name;
    std::string help;
    WORD major;
    WORD minor;
    LCID lcid;
    std::vector<std::string> imports;  // libraries it imports, by file name
    std::vector<TypeDesc> types;

    // The type named `name`, or null.
    const TypeDesc* find(const std::string& name) const;
    const TypeDesc* find(REFGUID guid) const;
};

// Records the library under HKEY_CLASSES_ROOT\TypeLib\{libid}\major.minor: its help string as the
// key's value, `modulePath` under <lcid in hex>\win32, FLAGS and HELPDIR, and the description
// under Types; every dispatch interface under HKEY_CLASSES_ROOT\Interface\{iid}. All or nothing:
// TYPE_E_REGISTRYACCESS when the registry refuses the write.
HRESULT RegisterTypeLib(const TypeLibDesc& lib, const std::string& modulePath, const std::string& helpDir);

// Removes what RegisterTypeLib recorded for this library version and locale (the TypeLib\{libid}
// key too once no version is left). TYPE_E_REGISTRYACCESS when the registry refuses the change,
// TYPE_E_LIBNOTREGISTERED when nothing is registered.
HRESULT UnRegisterTypeLib(REFGUID libid, WORD major, WORD minor, LCID lcid);

// Reads the registered description back. The library must be registered for `lcid`, for its
// primary language or for the neutral locale 0, in that order; else TYPE_E_LIBNOTREGISTERED.
HRESULT LoadRegTypeLib(REFGUID libid, WORD major, WORD minor, LCID lcid, TypeLibDesc& out);

constexpr HRESULT TYPE_E_REGISTRYACCESS = HRESULT(0x8002801Cu);
