// Nimbra_Update: the dialog program.
//
//   Nimbra_Update [--lang ja|en] [FOLDER]
//
// FOLDER (also --dir FOLDER) holds the firmware files; a file stands for its
// folder, as the desktop entry may hand one over.
#include <QApplication>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "common/AppHelpers.h"
#include "core/Explain.h"
#include "core/FirmwareFolder.h"
#include "common/Globals.h"
#include "common/Language.h"
#include "netmodule/NetModule.h"
#include "qt/NimbraUpdateWindow.h"
#include "platform/ProgramFolder.h"

using namespace nimbra::net;
using namespace nimbra::core;

namespace {

const char* kUsage =
    "Usage: Nimbra_Update [--lang ja|en] [FOLDER]\n"
    "The window that updates the firmware of a Nimbra logger. FOLDER holds the\n"
    "firmware files (default: the folder chosen last time in the window).\n";

struct Options {
    std::string lang;
    std::string folder;
};

// 0 parsed; else the exit code.
int Parse(int argc, char** argv, Options& opt) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return -1;
        } else if (a == "--lang" || a == "--dir" || a.rfind("--lang=", 0) == 0 || a.rfind("--dir=", 0) == 0) {
            const auto eq = a.find('=');
            const char* v = eq == std::string::npos ? value() : argv[i] + eq + 1;
            if (!v) {
                std::fprintf(stderr, "Nimbra_Update: %s needs a value\n%s", a.c_str(), kUsage);
                return 2;
            }
            (a.rfind("--lang", 0) == 0 ? opt.lang : opt.folder) = v;
        } else if (!a.empty() && a[0] == '-' && a != "-") {
            // Qt's own options (-platform, -display ...) are taken by QApplication.
            if (a == "-platform" || a == "-display" || a == "-style" || a == "-qwindowgeometry") ++i;
        } else if (opt.folder.empty()) {
            opt.folder = a;
        }
    }
    if (!opt.lang.empty() && opt.lang != "ja" && opt.lang != "en") {
        std::fprintf(stderr, "Nimbra_Update: --lang takes ja or en\n");
        return 2;
    }
    return 0;
}

// SIGINT, SIGTERM and SIGHUP (Ctrl-C in the terminal that started it, the session
// ending) close the window as its close box does, without the question: during a
// write the write stops at the next block and boot mode is left first. They are
// taken by one thread of their own, so no serial read or sleep is cut short.
std::atomic<nimbra::qt::NimbraUpdateWindow*> g_window{nullptr};

void BlockStopSignals(sigset_t& stopSet) {
    sigemptyset(&stopSet);
    sigaddset(&stopSet, SIGINT);
    sigaddset(&stopSet, SIGTERM);
    sigaddset(&stopSet, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSet, nullptr);
}

void WatchStopSignals(const sigset_t& stopSet) {
    std::thread([stopSet] {
        for (;;) {
            int sig = 0;
            if (sigwait(&stopSet, &sig) != 0) continue;
            QMetaObject::invokeMethod(qApp, [] {
                if (auto* w = g_window.load()) w->RequestClose();
                else QCoreApplication::exit(0);
            }, Qt::QueuedConnection);
        }
    }).detach();
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    if (const int r = Parse(argc, argv, opt)) return r < 0 ? 0 : r;
    // Before any thread is made: every thread inherits the blocked signals.
    sigset_t stopSet;
    BlockStopSignals(stopSet);

    // The texts of one language for the whole run, before anything is shown. The
    // program's own folder is where the satellites lie, whatever folder the
    // firmware comes from.
    const std::string programFolder = nimbra::platform::ProgramFolder();
    std::string problem;
    const std::string language = nimbra::UseLanguage(opt.lang, programFolder, &problem);
    if (!problem.empty()) std::fprintf(stderr, "Nimbra_Update: %s\n", problem.c_str());

    QApplication app(argc, argv);
    nimbra::qt::UseQtTranslations(language);
    WatchStopSignals(stopSet);
    int exitCode = 0;
    {
        std::string folderProblem;
        const std::string folder =
            nimbra::core::StartFolder(opt.folder, nimbra::qt::RememberedFolder(), programFolder, &folderProblem);
        nimbra::qt::NimbraUpdateWindow window(nimbra::core::RealUpdateServices());
        window.SetFirmwareFolder(folder);
        window.Start();
        if (!folderProblem.empty())
            window.SetStatusText(nimbra::FillTextFields(nimbra::LoadMessage(3205), {folderProblem}));
        g_window.store(&window);
        window.exec();
        g_window.store(nullptr);
    }
    // The window ends only once a run has ended or stopped safely; a network-module
    // worker still running (the window cannot have closed during its transfer)
    // would be an error of ours: the program then ends without waiting for it.
    if (nimbra::g_mainDialog->m_updating) {
        std::fflush(nullptr);
        _exit(exitCode);
    }
    nimbra::net::WaitIChipWorker();
    return exitCode;
}
