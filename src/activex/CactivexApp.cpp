/*
 * The control module's application object; start-up and exit are left entirely to
 * COleControlModule.
 */
#include "activex/CactivexApp.h"

BOOL CactivexApp::InitInstance() { return COleControlModule::InitInstance(); }

int CactivexApp::ExitInstance() { return COleControlModule::ExitInstance(); }
