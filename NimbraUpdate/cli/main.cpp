// nimbra-update: the Update button of the dialog program, headless. It runs the
// same core with the same checks, retries, recovery, chaining, messages and log
// records; message boxes become printed lines and the exit code tells the outcome.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "AppHelpers.h"
#include "CliView.h"
#include "Console.h"
#include "DeviceQueries.h"
#include "DryRun.h"
#include "ExitCodes.h"
#include "Globals.h"
#include "KorvatSarnComm.h"
#include "KorvatSarnUpdate.h"
#include "NetModule.h"
#include "PortDiagnosis.h"
#include "ProgramFolder.h"
#include "Text.h"
#include "UpdateCore.h"

namespace fs = std::filesystem;
using namespace nimbra;
using namespace nimbra::cli;

namespace {

const char* kUsage =
    "Usage: nimbra-update [options]\n"
    "\n"
    "Updates the firmware of the one Nimbra logger connected by USB: the main\n"
    "firmware (Nimbra.hex), then the network module (Nimbra_809.imf or\n"
    "Nimbra_810.imf, and Nimbra.img), as far as UpDateMng.txt asks for it.\n"
    "\n"
    "Options:\n"
    "  -d, --dir DIR     folder with Nimbra.hex, the images and UpDateMng.txt; it\n"
    "                    stands for the program's folder (also for the log viewer\n"
    "                    switch 'Skelmor'). Default: the program's own folder.\n"
    "      --lang ja|en  language of the messages (default: from the locale)\n"
    "      --json        one JSON object per line on stdout: step, progress,\n"
    "                    message, log and a final outcome event (with the\n"
    "                    library's code, its reason and the run log's path when\n"
    "                    the main-firmware update failed)\n"
    "      --list        show the connected loggers and their versions; no update\n"
    "      --check       dry run: the checks and version queries of an update, then\n"
    "                    what would be rewritten and why; writes nothing\n"
    "  -v, --verbose     also print the log lines on a terminal (they are always\n"
    "                    printed when the output is not a terminal)\n"
    "  -h, --help        this text\n"
    "\n"
    "Stopping: Ctrl-C, SIGTERM and SIGHUP all ask the update to stop. Before a\n"
    "write has started the run ends without writing anything; during the main\n"
    "firmware the write stops at the next block and the logger is taken out of\n"
    "its boot mode (its main firmware is then incomplete: run the update again);\n"
    "between the stages the network-module update is not started; a network-\n"
    "module transfer under way cannot be stopped safely and is finished first.\n"
    "\n"
    "After an update the logger's versions are read once more and printed; when\n"
    "they are not the ones UpDateMng.txt asked for, the run ends with code 15.\n"
    "\n"
    "Exit codes:\n"
    "   0  updated, or no update needed\n"
    "   1  other failure\n"
    "   2  bad command line\n"
    "   3  no logger connected\n"
    "   4  several loggers connected\n"
    "   5  the logger is not on its AC adapter\n"
    "   6  the logger did not report its versions\n"
    "   7  a firmware or image file is missing, unreadable or not valid (the\n"
    "      reason is printed)\n"
    "   8  no permission to open the logger's port\n"
    "   9  the logger's port is in use by another program\n"
    "  10  main-firmware update failed\n"
    "  11  the logger did not come back after the main-firmware update\n"
    "  12  network-module update failed\n"
    "  13  another update of this logger is running (its program and pid are named)\n"
    "  14  stopped on request (Ctrl-C, SIGTERM, SIGHUP)\n"
    "  15  after the update the logger does not report the versions written\n"
    "\n"
    "Environment: NIMBRA_VIRTUAL_BUS names the bus directory of a virtual logger\n"
    "(nimbra-sim); without it the real USB devices are used.\n";

struct Options {
    std::string dir;
    std::string lang;
    bool json = false;
    bool list = false;
    bool check = false;
    bool verbose = false;
};

// The run's core, for the stop signals; set while it exists.
std::atomic<UpdateCore*> g_core{nullptr};
std::atomic<int> g_stopSignals{0};
// The view the signal thread prints to; cleared (under the mutex) before it goes.
std::mutex g_noticeMutex;
CliView* g_noticeView = nullptr;

std::string LocaleLanguage() {
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(var);
        if (v && *v) return std::strncmp(v, "ja", 2) == 0 ? "ja" : "en";
    }
    return "en";
}

struct Run {
    CliView& view;
    Options& opt;
    bool fileProblem = false;
    UpdateCore* core = nullptr;
    std::string reason;   // the flash library's words for its failure
    std::string logPath;  // the library's run log of the main-firmware update
    std::vector<PortProblem> portProblems;
};

void LogToView(const std::string& text, const std::string&, void* context) {
    auto* run = static_cast<Run*>(context);
    if (run->opt.json)
        run->view.Event("{\"event\":\"log\",\"text\":" + JsonString(text) + "}");
    else if (run->view.Mode() == OutputMode::Plain || run->opt.verbose) {
        // The timers log the status line they have just shown: print it once.
        // A log line is one line: a line feed in it is shown escaped.
        if (text != run->view.Status()) run->view.Note("log", "  . " + Printable(text, false));
    }
}

void NoteMissing(Run& run, const std::string& what, const std::string& path) {
    run.fileProblem = true;
    run.view.Note("error", what + " is missing or unreadable: " + path);
}

int ListLoggers(CliView& view, const Options& opt) {
    std::uint16_t table[256] = {};
    const int ports = KorvatSarnUpdate_ComTable_PID(kLoggerProductId, table);
    auto problems = DiagnosePorts(kLoggerProductId);
    for (const auto& p : problems) view.Note("error", p.message);

    std::vector<int> usable;
    for (int n = 1; n < 256; ++n)
        if (table[n]) usable.push_back(n);
    std::uint32_t serials[256] = {};
    KorvatSarn_GetSerial(serials, 256, kLoggerProductId, 1);

    if (usable.empty() && serials[0] == 0) {
        view.Note("result", ports < 0 ? "No Nimbra logger has ever been connected to this computer."
                                      : "No Nimbra logger is connected.");
        return ExitForPortProblems(problems);
    }
    for (int i = 0; i < 256 && serials[i] != 0; ++i) {
        g_deviceSerial = serials[i];
        DialogData data;
        const int type = GetFirmVer(data);
        const int ac = GetNimbraStatus();
        // The command link does not say which COM port a logger's bridge has; with one
        // of each they belong together.
        const int com = (usable.size() == 1 && (i == 0 && serials[1] == 0)) ? usable[0] : 0;
        const char* acText = ac == 1 ? "connected" : ac == 0 ? "not connected" : "unknown";
        if (opt.json) {
            view.Event("{\"event\":\"logger\",\"com\":" + std::to_string(com) + ",\"serial\":" +
                       std::to_string(serials[i]) + ",\"firmware\":" + JsonString(data.m_devFirmVer) +
                       ",\"network\":" + JsonString(data.m_devNetVer) + ",\"ac\":" + std::to_string(ac) +
                       ",\"query\":" + std::to_string(type < 0 ? type : 0) + "}");
        } else {
            char serialHex[16];
            std::snprintf(serialHex, sizeof serialHex, "0x%08x", serials[i]);
            std::string line = (com ? "COM" + std::to_string(com) : std::string("COM?")) + "  serial " +
                               std::to_string(serials[i]) + " (" + serialHex + ")";
            // What the logger reports is shown escaped: a version may not move the
            // cursor, colour the terminal or start a line of its own.
            if (type == -1) line += "  versions: no answer (" + g_lastErrorText + ")";
            else line += "  firmware " + (data.m_devFirmVer.empty() ? "?" : Printable(data.m_devFirmVer, false)) +
                         "  network module " + (data.m_devNetVer.empty() ? "?" : Printable(data.m_devNetVer, false));
            line += std::string("  AC adapter: ") + acText;
            view.Note("logger", line);
        }
    }
    if (usable.size() > 1 || (serials[0] && serials[1])) return kExitSeveral;
    return kExitOk;
}

int ExitCodeOf(const Run& run, const UpdateCore& core) {
    switch (core.LastOutcome()) {
        case Outcome::Updated:
        case Outcome::NothingToDo: return kExitOk;
        case Outcome::NoLogger: return ExitForPortProblems(run.portProblems);
        case Outcome::SeveralLoggers: return kExitSeveral;
        case Outcome::NoAcAdapter: return kExitBattery;
        case Outcome::VersionQueryFailed: return kExitVersion;
        case Outcome::MainFailed:
            if (run.fileProblem) return kExitFiles;
            // Held at the 115200-baud reopen as much as at the start.
            return core.OutcomeCode() == -4 ? kExitPortBusy : kExitMainFailed;
        case Outcome::StandbyNotConfirmed: return kExitStandby;
        case Outcome::NetFailed: return run.fileProblem ? kExitFiles : kExitNetFailed;
        case Outcome::Busy: return kExitBusy;
        case Outcome::Stopped: return kExitStopped;
        case Outcome::FileRefused:
        case Outcome::PathRefused: return kExitFiles;
        case Outcome::None: break;
    }
    return kExitFailure;
}

// What a stop request does at the stage the run stands at.
const char* StopNotice(Stage stage) {
    switch (stage) {
        case Stage::Idle:
        case Stage::Checks: return "Stopping: the run ends before anything is written.";
        case Stage::MainFirmware:
            return "Stopping at the next block; the logger is taken out of its boot mode. Its main firmware is then "
                   "incomplete: run the update again.";
        case Stage::BetweenStages: return "Stopping: the network-module update will not be started.";
        case Stage::NetModule:
            return "The network-module transfer cannot be stopped safely; it is finished first.";
    }
    return "";
}

// A stop request (Ctrl-C, SIGTERM, SIGHUP; on Windows Ctrl-C, Ctrl-Break or the
// console closing) becomes the core's stop request. It arrives on the console's
// own thread, never inside a serial read or sleep of the run.
void OnStopRequest(int count) {
    g_stopSignals.store(count);
    std::lock_guard lock(g_noticeMutex);
    UpdateCore* core = g_core.load();
    if (core) core->RequestStop();
    if (g_noticeView) g_noticeView->Note("warning", StopNotice(core ? core->CurrentStage() : Stage::Idle));
}

void WatchStopSignals(CliView& view) {
    {
        std::lock_guard lock(g_noticeMutex);
        g_noticeView = &view;
    }
    WatchStopRequests(&OnStopRequest);
}

void StopWatchingSignals() {
    std::lock_guard lock(g_noticeMutex);
    g_noticeView = nullptr;
    g_core.store(nullptr);
}

// The logger's versions once more, after an update: does it hold what was written?
// Prints them; false (with the reason printed) when they are not the versions
// UpDateMng.txt asked for, or when the logger does not say.
bool ConfirmVersions(Run& run) {
    const DialogData& asked = *g_mainDialog;
    DialogData now;
    now.m_fileFirmVer = asked.m_fileFirmVer;
    now.m_fileNetVerN = asked.m_fileNetVerN;
    now.m_fileNetVerP = asked.m_fileNetVerP;
    now.m_fileWebFirm = asked.m_fileWebFirm;
    // The logger was reset at the end of the update and may still be starting.
    int type = -1;
    for (int attempt = 0; attempt < 20; ++attempt) {
        type = GetFirmVer(now);
        if (type >= 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    if (type < 0) {
        run.view.Note("error", "The logger did not report its versions after the update (" +
                                   Printable(g_lastErrorText, false) +
                                   "): what it now holds is not confirmed. Run nimbra-update --list to check.");
        return false;
    }
    run.view.Note("versions", "The logger now reports main firmware " + Printable(now.m_devFirmVer, false) +
                                  " and network module " + Printable(now.m_devNetVer, false) + ".");
    const int written = asked.m_updateType < 0 ? 3 : (asked.m_updateType & 3);
    const int differs = type & written;
    if (differs == 0) return true;
    std::string what;
    if (differs & 1)
        what += "main firmware " + Printable(now.m_devFirmVer, false) + " instead of " +
                Printable(asked.m_fileFirmVer, false);
    if (differs & 2) {
        if (!what.empty()) what += ", ";
        what += "network module " + Printable(now.m_devNetVer, false) + " instead of " +
                Printable(FileNetVerFor(asked, g_deviceSerial.load()), false);
    }
    run.view.Note("error", "The logger does not hold the versions UpDateMng.txt asked for: " + what +
                               ". The firmware files and UpDateMng.txt may not belong together; run the update "
                               "again, and if it persists, get a matching set of files.");
    return false;
}

}  // namespace

int nimbra::cli::Main(int argc, char** argv) {
    PrepareConsole();
    Options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](const char* name) -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "nimbra-update: %s needs a value\n", name);
                std::exit(kExitUsage);
            }
            return argv[++i];
        };
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return kExitOk;
        } else if (a == "-d" || a == "--dir") {
            opt.dir = value("--dir");
        } else if (a.rfind("--dir=", 0) == 0) {
            opt.dir = a.substr(6);
        } else if (a == "--lang") {
            opt.lang = value("--lang");
        } else if (a.rfind("--lang=", 0) == 0) {
            opt.lang = a.substr(7);
        } else if (a == "--json") {
            opt.json = true;
        } else if (a == "--list") {
            opt.list = true;
        } else if (a == "--check") {
            opt.check = true;
        } else if (a == "-v" || a == "--verbose") {
            opt.verbose = true;
        } else {
            std::fprintf(stderr, "nimbra-update: unknown option '%s' (see --help)\n", a.c_str());
            return kExitUsage;
        }
    }
    const LanguageChoice defaults = DefaultLanguage(GetModuleFolder());
    const bool langAsked = !opt.lang.empty();
    if (!langAsked) opt.lang = defaults.language.empty() ? LocaleLanguage() : defaults.language;
    if (opt.lang != "ja" && opt.lang != "en") {
        std::fprintf(stderr, "nimbra-update: --lang takes ja or en\n");
        return kExitUsage;
    }

    const std::string exeFolder = GetModuleFolder();
    if (!opt.dir.empty()) {
        // The name as the OS shows it: its own separators, no "." or ".." left.
        std::error_code ec;
        fs::path dir = fs::absolute(platform::PathFromUtf8(opt.dir), ec);
        if (ec || !fs::is_directory(dir, ec)) {
            std::fprintf(stderr, "nimbra-update: %s is not a folder\n", opt.dir.c_str());
            return kExitUsage;
        }
        SetModuleFolder(platform::Utf8FromPath(dir.make_preferred().lexically_normal()));
    }

    const OutputMode mode = opt.json ? OutputMode::Json : (IsTerminal(stdout) ? OutputMode::Terminal : OutputMode::Plain);
    CliView view(mode, stdout);

    if (!defaults.satellite.empty() && (!langAsked || defaults.satelliteLanguage == opt.lang) &&
        LoadResourceLibraryFrom(defaults.satellite)) {
        // The satellite beside the program speaks for it.
    } else if (opt.lang == "en") {
        const std::string langFolder = platform::InFolder(platform::InFolder(exeFolder, "lang"), "en");
        const std::string lib = platform::InFolder(langFolder, platform::SharedLibraryFileName("NimbraUpdateRes"));
        if (!LoadResourceLibraryFrom(lib))
            view.Note("warning", "English messages not found (" + lib + "); using Japanese.");
    }

    if (opt.list) return ListLoggers(view, opt);
    if (opt.check) return RunDryRun(view, opt.verbose);

    // Before any thread is made, so that every thread (the network-module worker
    // too) leaves the stop requests to the one that waits for them.
    WatchStopSignals(view);

    Run run{view, opt, false, nullptr, {}, {}, {}};
    SetLogSink(&LogToView, &run);
    SetActiveView(&view);

    const std::string folder = GetModuleFolder();
    if (!Readable(platform::InFolder(folder, "UpDateMng.txt")))
        view.Note("warning", "UpDateMng.txt is missing in " + folder +
                                 ": every part whose version the logger reports will be rewritten.");

    UpdateServices services = RealUpdateServices();
    auto comTable = services.comTablePid;
    services.comTablePid = [&run, comTable](int pid, std::uint16_t* table) {
        const int n = comTable(pid, table);
        if (n <= 0) {
            run.portProblems = DiagnosePorts(static_cast<std::uint16_t>(pid));
            for (const auto& p : run.portProblems) run.view.Note("error", p.message);
        }
        return n;
    };
    auto flash = services.flashUpdate;
    services.flashUpdate = [&run, flash](const char* path, int port, const char* product, const char* serial, int kb,
                                         int verify) {
        // `path` is the library's 8-bit copy; the file is named by the program's own.
        const std::string hexPath = g_mainHexPath;
        if (!Readable(hexPath)) NoteMissing(run, "The main firmware file", hexPath);
        const int r = flash(path, port, product, serial, kb, verify);
        // The library keeps both per thread; this is the thread that ran it. Its
        // texts are in its 8-bit code page.
        char buffer[4096] = {};
        if (KorvatSarnUpdate_GetLogPath(buffer, sizeof buffer) > 0) run.logPath = platform::Utf8FromLibraryText(buffer);
        if (KorvatSarnUpdate_GetLastReason(buffer, sizeof buffer) > 0)
            run.reason = platform::Utf8FromLibraryText(buffer);
        if (r < 0) {
            if (r == -3) run.fileProblem = true;  // the HEX file could not be made into an image
            if (!run.reason.empty()) run.view.Note("error", "Reason: " + Printable(run.reason, false));
            if (!run.logPath.empty()) run.view.Note("error", "Run log: " + Printable(run.logPath, false));
        }
        if (r == -4) {
            // Taken by another program at the 115200-baud reopen: say by whom.
            run.portProblems = DiagnosePorts(kLoggerProductId);
            bool named = false;
            for (const auto& p : run.portProblems) {
                if (p.kind != PortProblem::HeldElsewhere) continue;
                run.view.Note("error", p.message);
                named = true;
            }
            if (!named)
                run.view.Note("error", "COM" + std::to_string(port) +
                                           " was taken by another program during the update. Close it and try again.");
        }
        return r;
    };
    auto startNet = services.startNetWorker;
    services.startNetWorker = [&run, startNet](int imageNo) {
        const int type = g_mainDialog->m_updateType;
        const std::string folder = GetModuleFolder();
        const std::string imf = platform::InFolder(folder, imageNo == 809 ? "Nimbra_809.imf" : "Nimbra_810.imf");
        if ((type & 2) && !Readable(imf)) NoteMissing(run, "The network-module firmware", imf);
        if ((type & 4) && !Readable(g_webImagePath)) NoteMissing(run, "The web-content image", g_webImagePath);
        startNet(imageNo);
    };

    UpdateCore core(view, services);
    run.core = &core;
    g_core.store(&core);
    // A stop asked for before the core existed still counts.
    if (g_stopSignals.load() > 0) core.RequestStop();
    view.SetTimerHandler([](int id, void* c) { static_cast<Run*>(c)->core->OnTimer(id); }, &run);

    core.OnInitDialog();
    core.OnBnClickedUpdate();
    view.RunUntilIdle();
    WaitIChipWorker();
    view.FinishLine();

    int code = ExitCodeOf(run, core);
    const int libraryCode = core.LastOutcome() == Outcome::MainFailed ||
                                    (core.LastOutcome() == Outcome::Stopped && core.OutcomeCode() < 0)
                                ? core.OutcomeCode()
                                : 0;
    if (core.LastOutcome() == Outcome::Updated && !ConfirmVersions(run)) code = kExitNotConfirmed;

    auto lastBox = [&] { return run.view.Boxes().empty() ? std::string() : run.view.Boxes().back(); };
    std::string summary;
    switch (core.LastOutcome()) {
        case Outcome::Updated:
            summary = code == kExitOk ? "Done: " + lastBox()
                                      : "Failed: the update ran, but the logger does not report the versions written.";
            break;
        case Outcome::NothingToDo: summary = "Done: " + lastBox(); break;
        case Outcome::NoLogger:
            // A port that is there but cannot be used is not "no logger".
            summary = "Failed: " + (run.portProblems.empty() ? lastBox() : run.portProblems.front().message);
            break;
        case Outcome::Busy:
            summary = "Failed: another update of this logger is running: " + Printable(core.OutcomeText(), false) +
                      ". Wait until it has ended.";
            break;
        case Outcome::Stopped:
            if (libraryCode != 0)
                summary = "Stopped: the main-firmware write was cut short (" + run.view.Status() +
                          "); the logger is out of its boot mode, but its main firmware is incomplete. Run the update "
                          "again.";
            else if (g_mainResult == 0)
                summary = "Stopped: the main firmware was written; the network-module update was not started.";
            else
                summary = "Stopped: nothing was written.";
            break;
        case Outcome::MainFailed:
            summary = "Failed: " + run.view.Status();
            break;
        default:
            summary = "Failed: " + (run.view.Status().empty() ? lastBox() : run.view.Status());
    }
    if (opt.json) {
        std::string ev = "{\"event\":\"outcome\",\"result\":" + JsonString(OutcomeName(code)) +
                         ",\"exit\":" + std::to_string(code) + ",\"updateType\":" +
                         std::to_string(g_mainDialog->m_updateType.load());
        if (libraryCode) ev += ",\"libraryCode\":" + std::to_string(libraryCode);
        if (!run.reason.empty()) ev += ",\"reason\":" + JsonString(run.reason);
        if (!run.logPath.empty()) ev += ",\"log\":" + JsonString(run.logPath);
        ev += ",\"text\":" + JsonString(summary) + "}";
        view.Event(ev);
    } else {
        view.Note("result", summary);
    }
    StopWatchingSignals();
    SetActiveView(nullptr);
    SetLogSink(nullptr, nullptr);
    return code;
}
