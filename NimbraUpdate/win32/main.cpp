// Nimbra_Update.exe: the dialog program.
#include <windows.h>

#include <commctrl.h>

#include <cstdio>

#include "common/AppHelpers.h"
#include "common/Globals.h"
#include "core/MakerDlls.h"
#include "maker/win32/DllLoading.h"
#include "win32/MainDialog.h"
#include "netmodule/NetModule.h"

using namespace nimbra::net;

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    // Before anything loads a DLL by name: never from the current folder.
    nimbra::maker::RestrictDllSearch();
    // The satellite library replaces the resources before anything is shown: the
    // texts come from its string table (the loader the command line uses too),
    // templates, icon and logo from its module.
    nimbra::LoadResourceLibrary();
    HMODULE resources = static_cast<HMODULE>(nimbra::ResourceLibraryModule());
    if (!resources) resources = instance;

    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_WIN95_CLASSES};
    InitCommonControlsEx(&controls);

    // A maker's library that cannot be loaded is named in a box, with what to do,
    // before the window would fail at its first call.
    if (const std::vector<std::string> problems = nimbra::core::MakerDllProblems(); !problems.empty()) {
        std::string text;
        for (const std::string& p : problems) text += (text.empty() ? "" : "\n\n") + p;
        const auto wide = [](const std::string& utf8) {
            const std::u16string units = nimbra::Utf8ToUtf16(utf8);
            return std::wstring(units.begin(), units.end());
        };
        const std::wstring caption = wide(nimbra::LoadMessage(500));
        MessageBoxW(nullptr, wide(text).c_str(), caption.empty() ? L"Nimbra_Update" : caption.c_str(),
                    MB_OK | MB_ICONERROR);
        return 17;  // as the command line's code for it
    }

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
