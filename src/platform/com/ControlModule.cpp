/*
 * Tracks the module's application object and whether its start succeeded. AfxModuleLifetime ties
 * InitInstance and ExitInstance to the construction and destruction of a static. COleControlModule
 * adds the registering and revoking of class factories.
 */
#include "platform/com/ControlModule.h"

#include <dlfcn.h>

#include <filesystem>

#include "platform/com/ObjectFactory.h"

namespace {
CWinApp* application = nullptr;
bool ready = false;
}  // namespace

CWinApp::CWinApp() { application = this; }

CWinApp::~CWinApp() {
    // Clears the record only if no later application object has replaced this one.
    if (application == this) application = nullptr;
}

BOOL CWinApp::InitInstance() { return TRUE; }

int CWinApp::ExitInstance() { return 0; }

BOOL COleControlModule::InitInstance() {
    COleObjectFactory::RegisterAll();
    return CWinApp::InitInstance();
}

int COleControlModule::ExitInstance() {
    COleObjectFactory::RevokeAll();
    return CWinApp::ExitInstance();
}

CWinApp* AfxGetApp() { return application; }

BOOL AfxModuleReady() { return ready; }

AfxModuleLifetime::AfxModuleLifetime(CWinApp& app, const ModuleResources& resources) : app_(app) {
    // Resources are set before InitInstance so that start-up code can load them, and they are
    // cleared only after ExitInstance.
    AfxSetResources(&resources);
    ready = app_.InitInstance();
}

AfxModuleLifetime::~AfxModuleLifetime() {
    if (ready) app_.ExitInstance();
    ready = false;
    AfxSetResources(nullptr);
}

std::string AfxModulePath() {
    Dl_info info{};
    // Asking the loader about this function's own address names the file that holds it.
    if (::dladdr(reinterpret_cast<void*>(&AfxModulePath), &info) == 0 || !info.dli_fname) return "";
    std::error_code ec;
    const std::filesystem::path path = std::filesystem::weakly_canonical(info.dli_fname, ec);
    return ec ? std::string(info.dli_fname) : path.string();
}
