// Nimbra_Update.exe: the dialog program.
#include <windows.h>

#include <commctrl.h>

#include <cstdio>

#include "common/AppHelpers.h"
#include "common/Globals.h"
#include "win32/MainDialog.h"
#include "netmodule/NetModule.h"

using namespace nimbra::net;

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    // The satellite library replaces the resources before anything is shown: the
    // texts come from its string table (the loader the command line uses too),
    // templates, icon and logo from its module.
    nimbra::LoadResourceLibrary();
    HMODULE resources = static_cast<HMODULE>(nimbra::ResourceLibraryModule());
    if (!resources) resources = instance;

    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_WIN95_CLASSES};
    InitCommonControlsEx(&controls);

    {
        nimbra::win32::MainDialog dialog(resources, nimbra::core::RealUpdateServices());
        dialog.Run();
    }
    // The window may end while the network-module worker still runs (Close, Esc or
    // the close box, after the confirmation). The program ends and the run stops
    // where it is; the worker has touched only state that is never destroyed.
    if (nimbra::g_mainDialog->m_updating) {
        std::fflush(nullptr);
        ExitProcess(0);
    }
    nimbra::net::WaitIChipWorker();
    return 0;
}
