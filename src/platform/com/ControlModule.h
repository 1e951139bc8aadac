// The module's application object (CWinApp, COleControlModule) and its start and end.
#pragma once

#include "platform/com/ComTypes.h"
#include "platform/com/Resources.h"

class CWinApp {
public:
    CWinApp();
    virtual ~CWinApp();
    CWinApp(const CWinApp&) = delete;
    CWinApp& operator=(const CWinApp&) = delete;

    // Called once when the module has been loaded and its statics built; FALSE fails the load.
    virtual BOOL InitInstance();
    // Called once when the module is unloaded, before its statics are destroyed.
    virtual int ExitInstance();
};

// The application object of a module that holds controls: its start registers the module's class
// factories, its end revokes them.
class COleControlModule : public CWinApp {
public:
    BOOL InitInstance() override;
    int ExitInstance() override;
};

// The module's application object, or null.
CWinApp* AfxGetApp();
// TRUE once InitInstance has succeeded and until ExitInstance.
BOOL AfxModuleReady();

// Placed after the module's other statics (in the same source file): its construction sets the
// resources and runs the application's InitInstance, its destruction runs ExitInstance.
class AfxModuleLifetime {
public:
    AfxModuleLifetime(CWinApp& app, const ModuleResources& resources);
    ~AfxModuleLifetime();
    AfxModuleLifetime(const AfxModuleLifetime&) = delete;
    AfxModuleLifetime& operator=(const AfxModuleLifetime&) = delete;

private:
    CWinApp& app_;
};

// The path of the module file (shared library or program) that holds this code, as the loader
// knows it; "" when unknown.
std::string AfxModulePath();
