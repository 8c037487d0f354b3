// nimbra-update: the Update button of the dialog program, headless. It runs the
// same core with the same checks, retries, recovery, chaining, messages and log
// records; message boxes become printed lines and the exit code tells the outcome.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "common/AppHelpers.h"
#include "cli/CliView.h"
#include "cli/Console.h"
#include "device/DeviceQueries.h"
#include "platform/Devices.h"
#include "cli/DryRun.h"
#include "cli/ExitCodes.h"
#include "common/Globals.h"
#include "maker/KorvatSarnComm.h"
#include "flashlib/KorvatSarnUpdate.h"
#include "common/Language.h"
#include "netmodule/NetModule.h"
#include "core/PortDiagnosis.h"
#include "platform/ProgramFolder.h"
#include "platform/Text.h"
#include "device/UpDateMng.h"
#include "core/FirmwareFolder.h"
#include "core/Settings.h"
#include "core/MakerDlls.h"
#include "core/UpdateCore.h"
#include "core/UpdateLock.h"
#include "cli/LibraryPath.h"
#include "common/ReasonWords.h"

using namespace nimbra::device;
using namespace nimbra::net;
using namespace nimbra::core;

namespace fs = std::filesystem;
using namespace nimbra;
using namespace nimbra::cli;

namespace {

// The help, in the run's language: usage, options, stopping, the check after an
// update, exit codes, environment.
std::string Usage() {
    std::string text;
    // 3650: the options beyond the update's own (quiet, version) and what the
    // version in the window's title is; 3611: which firmware folder is used
    // without --dir, after the options.
    for (int id : {3300, 3301, 3650, 3611, 3302, 3303, 3304, 3305}) {
        if (id != 3300 && id != 3650) text += '\n';  // 3650 goes on the option list
#ifdef _WIN32
        // Windows has no signals to name: its console's own ways to stop.
        text += Text(id == 3302 ? 3525 : id);
#else
        text += Text(id);
#endif
    }
    return text;
}

// The program's version and the flash library's, with where that library was
// loaded from (a copy of another build may lie there).
std::string VersionText() {
    std::string text = Text(3648, {NIMBRA_VERSION}) + "\n";
    const std::string where = LoadedLibraryPath(reinterpret_cast<const void*>(&KorvatSarnUpdate_GetStatus));
    text += Text(3649, {NIMBRA_VERSION, where.empty() ? std::string("?") : Printable(where, false)}) + "\n";
    return text;
}

struct Options {
    std::string dir;
    std::string lang;
    bool json = false;
    bool list = false;
    bool check = false;
    bool mainOnly = false;
    bool verbose = false;
    bool quiet = false;
};

// The run's core, for the stop signals; set while it exists.
std::atomic<UpdateCore*> g_core{nullptr};
std::atomic<int> g_stopSignals{0};
// The view the signal thread prints to; cleared (under the mutex) before it goes.
std::mutex g_noticeMutex;
CliView* g_noticeView = nullptr;

// --lang is taken before anything else is read, so that every line, the command
// line's own complaints included, is in the run's language. A value other than
// ja or en asks for nothing here; the parse below refuses it.
std::string RequestedLanguage(int argc, char** argv) {
    std::string lang;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--lang" && i + 1 < argc) lang = argv[++i];
        else if (a.rfind("--lang=", 0) == 0) lang = a.substr(7);
    }
    return IsKnownLanguage(lang) ? lang : std::string();
}

struct Run {
    CliView& view;
    Options& opt;
    UpdateCore* core = nullptr;
    bool silentAfter = false;  // the logger did not answer the versions query after the update
};

void LogToView(const std::string& text, const std::string&, void* context) {
    auto* run = static_cast<Run*>(context);
    if (run->opt.json)
        run->view.Log(text);
    else if (run->view.Mode() == OutputMode::Plain || run->opt.verbose) {
        // The timers log the status line they have just shown: print it once.
        if (text != run->view.Status()) run->view.Log(text);
    }
}

// What the command line says the moment the flash library's run has returned:
// the file it could not read, its reason and run log, where that log could not go,
// who took the port.
void SayLibraryRun(Run& run, const RunOutcome& r) {
    CliView& view = run.view;
    if (!r.file.empty() && !Readable(r.file)) view.Note("error", Text(3320, {Printable(r.file, false)}));
    const FlashRunWords& words = r.library;
    // The reason itself is said once, in the run's result line.
    if (r.code < 0 && !words.logPath.empty()) view.Note("error", Text(3325, {Printable(words.logPath, false)}));
    // Nowhere to keep the run log: say where it could not go.
    if (!words.logProblem.empty()) view.Note("warning", Text(3113, {Printable(words.logProblem, false)}));
    if (r.code == KORVATSARNUPDATE_PORT_HELD) {
        // Taken by another program at the 115200-baud reopen: say by whom.
        bool named = false;
        for (const auto& p : DiagnosePorts(kLoggerProductId)) {
            if (p.kind != PortProblem::HeldElsewhere) continue;
            view.Note("error", p.message);
            named = true;
        }
        if (!named) view.Note("error", Text(3326, {std::to_string(g_comPort.load())}));
    }
}

std::string AcText(int ac) { return Text(ac == kPowerAcAdapter ? 3377 : ac == kPowerBattery ? 3378 : 3379); }

std::string Hex32(std::uint32_t v) {
    char s[16];
    std::snprintf(s, sizeof s, "0x%08x", v);
    return s;
}

// A port that is there but refused (held, no permission) is a logger that is
// connected: the list says so and ends with that problem's code, never with 0. A
// logger that an update is writing is not asked anything: the list says that the
// update runs (as the update and the check do). A bridge whose logger does not
// answer (a logger left in its boot loader) and several loggers are said in words.
int ListLoggers(CliView& view, const Options& opt) {
    std::string holder;
    // The running update holds the port while it writes...
    if (PortHeldByUpdate(kLoggerProductId, holder) == 1) {
        view.Note("error", Text(3114, {Printable(holder, false)}));
        return kExitBusy;
    }
    std::uint16_t table[256] = {};
    const int ports = KorvatSarnUpdate_ComTable_PID(kLoggerProductId, table);
    const auto problems = DiagnosePorts(kLoggerProductId);
    for (const auto& p : problems) view.Note("error", p.message);

    std::vector<int> usable;
    for (int n = 1; n < 256; ++n)
        if (table[n]) usable.push_back(n);
    // The bridges that are there, whether their port opens or not.
    std::vector<int> present = usable;
    for (const auto& p : problems)
        if (p.kind != PortProblem::Other) present.push_back(p.com);
    std::sort(present.begin(), present.end());
    const int problemExit = problems.empty() ? kExitOk : ExitForPortProblems(problems);
    std::string portNames;
    for (int com : present) portNames += (portNames.empty() ? "COM" : ", COM") + std::to_string(com);

    if (!platform::CommandLinkReachesLoggers()) {
        // Only the bridges can be seen: the logger behind one cannot be asked anything.
        for (int com : present) {
            if (opt.json)
                view.Event("{\"event\":\"logger\",\"com\":" + std::to_string(com) + ",\"commandLink\":false}");
            else
                view.Note("logger", Text(3384, {std::to_string(com)}));
        }
        if (present.empty()) {
            view.Note("result", Text(ports < 0 ? 3380 : 3381));
            return ExitForPortProblems(problems);
        }
        if (problemExit != kExitOk) return problemExit;
        if (present.size() > 1) {
            view.Note("result", Text(3641, {portNames}));
            return kExitSeveral;
        }
        return kExitOk;
    }

    std::uint32_t serials[256] = {};
    KorvatSarn_GetSerial(serials, 256, kLoggerProductId, 1);
    int loggers = 0;
    while (loggers < 256 && serials[loggers] != 0) ++loggers;

    if (present.empty() && loggers == 0) {
        view.Note("result", Text(ports < 0 ? 3380 : 3381));
        return ExitForPortProblems(problems);
    }
    if (loggers == 0) {
        // A bridge is there, but nothing answers on its command link.
        for (int com : present) {
            if (opt.json)
                view.Event("{\"event\":\"logger\",\"com\":" + std::to_string(com) + ",\"answers\":false}");
            view.Note("error", Text(3642, {std::to_string(com)}));
        }
        return problemExit != kExitOk ? problemExit : kExitVersion;
    }
    bool busy = false;
    std::vector<std::string> silent;  // the loggers whose command link did not answer
    std::string serialNames;
    for (int i = 0; i < loggers; ++i) {
        g_deviceSerial = serials[i];
        serialNames += (serialNames.empty() ? "" : ", ") + std::to_string(serials[i]);
        // ... and holds the logger's lock from its first question to its end.
        if (UpdateLockHeld(LoggerLockKey(serials[i], 0), holder)) {
            view.Note("error", Text(3114, {Printable(holder, false)}));
            busy = true;
            continue;
        }
        DialogData data;
        const int type = GetFirmVer(data);
        const int ac = GetNimbraStatus();
        // The command link does not say which COM port a logger's bridge has; with one
        // of each they belong together.
        const int com = (present.size() == 1 && loggers == 1) ? present[0] : 0;
        if (opt.json) {
            view.Event("{\"event\":\"logger\",\"com\":" + std::to_string(com) + ",\"serial\":" +
                       std::to_string(serials[i]) + ",\"firmware\":" + JsonString(data.m_devFirmVer) +
                       ",\"network\":" + JsonString(data.m_devNetVer) + ",\"ac\":" + std::to_string(ac) +
                       ",\"query\":" + std::to_string(type < 0 ? type : 0) + "}");
        } else {
            const std::string comText = com ? std::to_string(com) : std::string("?");
            // What the logger reports is shown escaped: a version may not move the
            // cursor, colour the terminal or start a line of its own.
            auto shown = [](const std::string& v) { return v.empty() ? std::string("?") : Printable(v, false); };
            if (type == kFirmVerQueryFailed)
                view.Note("logger", Text(3383, {comText, std::to_string(serials[i]), Hex32(serials[i]),
                                                Printable(g_lastErrorText, false), AcText(ac)}));
            else
                view.Note("logger", Text(3382, {comText, std::to_string(serials[i]), Hex32(serials[i]),
                                                shown(data.m_devFirmVer), shown(data.m_devNetVer), AcText(ac)}));
        }
        if (type == kFirmVerQueryFailed) silent.push_back(com ? std::to_string(com) : std::string("?"));
    }
    // A logger that is there but does not answer (its main firmware cut off): said
    // in words, and not a list that went well.
    for (const std::string& com : silent) view.Note("error", Text(3642, {com}));
    if (busy) return kExitBusy;
    if (problemExit != kExitOk) return problemExit;
    if (!silent.empty()) return kExitVersion;
    if (present.size() > 1 || loggers > 1) {
        // Which ones: the ports of their bridges and the serial numbers they report.
        const std::string names = loggers > 1 && !portNames.empty() ? Text(3658, {portNames, serialNames})
                                  : loggers > 1                     ? Text(3658, {"?", serialNames})
                                                                    : portNames;
        view.Note("result", Text(3641, {names}));
        return kExitSeveral;
    }
    return kExitOk;
}

// Whether `status` is the step text `id` (a "[%d/100]" step by its words before
// the count).
bool IsStep(const std::string& status, int id) {
    const std::string text = LoadMessage(id);
    const std::size_t count = text.find('[');
    if (count == std::string::npos) return status == text;
    return status.compare(0, count + 1, text, 0, count + 1) == 0;
}

// What a stop request does to the main firmware at the step its status line shows:
// before the erase nothing is written; during programming the write stops at the
// next block; during the write check the firmware is written but not yet checked.
std::string MainFirmwareStopNotice(const std::string& status) {
    for (int id = 2001; id <= 2005; ++id)
        if (IsStep(status, id)) return Text(3645);
    if (IsStep(status, 2007)) return Text(3647);
    if (IsStep(status, 2008)) return Text(3646);
    return Text(3334);  // the erase under way, or no step seen yet: either can be true
}

// What a stop request does at the stage the run stands at.
std::string StopNotice(Stage stage, const std::string& status) {
    switch (stage) {
        case Stage::Idle:
        case Stage::Checks: return Text(3333);
        case Stage::MainFirmware: return MainFirmwareStopNotice(status);
        case Stage::BetweenStages: return Text(3335);
        case Stage::NetModule: return Text(3336);
    }
    return {};
}

// A stop request (Ctrl-C, SIGTERM, SIGHUP; on Windows Ctrl-C, Ctrl-Break or the
// console closing) becomes the core's stop request. It arrives on the console's
// own thread, never inside a serial read or sleep of the run.
void OnStopRequest(int count) {
    g_stopSignals.store(count);
    std::lock_guard lock(g_noticeMutex);
    UpdateCore* core = g_core.load();
    if (core) core->RequestStop();
    if (g_noticeView)
        g_noticeView->Note("warning", StopNotice(core ? core->CurrentStage() : Stage::Idle, g_noticeView->StatusNow()));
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
// UpDateMng.txt asked for, or when the logger does not say. `written`: the parts
// the run wrote (UpdateType bits 1 and 2) that are compared with the file.
bool ConfirmVersions(Run& run, int written) {
    const DialogData& asked = *g_mainDialog;
    // The main firmware alone asks the link nothing before; the logger's serial
    // number comes first here.
    if (g_deviceSerial == 0) {
        std::uint32_t serials[256] = {};
        KorvatSarn_GetSerial(serials, 256, kLoggerProductId, 1);
        g_deviceSerial = serials[0];
    }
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
        run.silentAfter = true;
        run.view.Note("error", Text(3327, {Printable(g_lastErrorText, false)}));
        return false;
    }
    const std::string versions = Text(3328, {Printable(now.m_devFirmVer, false), Printable(now.m_devNetVer, false)});
    if (run.opt.json)
        run.view.Event("{\"event\":\"versions\",\"firmware\":" + JsonString(now.m_devFirmVer) +
                       ",\"network\":" + JsonString(now.m_devNetVer) + ",\"expectedFirmware\":" +
                       JsonString(asked.m_fileFirmVer) + ",\"expectedNetwork\":" +
                       JsonString(FileNetVerFor(asked, g_deviceSerial.load())) +
                       ",\"matches\":" + ((type & written) == 0 ? "true" : "false") +
                       ",\"text\":" + JsonString(versions) + "}");
    else
        run.view.Note("versions", versions);
    const int differs = type & written;
    if (differs == 0) return true;
    std::string what;
    if (differs & 1)
        what += Text(3330, {Printable(now.m_devFirmVer, false), Printable(asked.m_fileFirmVer, false)});
    if (differs & 2) {
        if (!what.empty()) what += Text(3332);
        what += Text(3331, {Printable(now.m_devNetVer, false),
                            Printable(FileNetVerFor(asked, g_deviceSerial.load()), false)});
    }
    run.view.Note("error", Text(3329, {what}));
    return false;
}

}  // namespace

int nimbra::cli::Main(int argc, char** argv) {
    PrepareConsole();
    // Before anything is printed: the texts of the run's language. The satellites
    // lie in the program's own folder, whatever folder --dir names.
    std::string languageProblem;
    UseLanguage(RequestedLanguage(argc, argv), GetModuleFolder(), &languageProblem);
    auto usageError = [](const std::string& text) {
        std::fprintf(stderr, "%s\n", Printable(text, false).c_str());
        return kExitUsage;
    };

    Options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](const char* name) -> std::string {
            if (i + 1 >= argc) std::exit(usageError(Text(3310, {name})));
            return argv[++i];
        };
        if (a == "-h" || a == "--help") {
            if (!languageProblem.empty()) std::fprintf(stderr, "%s\n", languageProblem.c_str());
            std::fputs(Usage().c_str(), stdout);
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
        } else if (a == "--main-firmware-only") {
            opt.mainOnly = true;
        } else if (a == "-v" || a == "--verbose") {
            opt.verbose = true;
        } else if (a == "-q" || a == "--quiet") {
            opt.quiet = true;
        } else if (a == "-V" || a == "--version") {
            std::fputs(VersionText().c_str(), stdout);
            return kExitOk;
        } else {
            return usageError(Text(3311, {a}));
        }
    }
    if (!opt.lang.empty() && !IsKnownLanguage(opt.lang)) return usageError(Text(3312));
    if (opt.mainOnly && (opt.list || opt.check))
        return usageError(Text(3314, {"--main-firmware-only", opt.list ? "--list" : "--check"}));
    if (opt.list && opt.check) return usageError(Text(3314, {"--list", "--check"}));
    if (opt.quiet && opt.verbose) return usageError(Text(3314, {"--quiet", "--verbose"}));

    // The firmware folder: --dir, else one that holds the files (ChooseCommandLineFolder);
    // an installed program's own folder holds none and is never read silently.
    std::string firmwareFolder;
    FolderChoice folderChoice = FolderChoice::Program;
    if (opt.dir.empty() && !opt.list) {
        std::error_code ec;
        const std::string current = platform::Utf8FromPath(fs::current_path(ec));
        const CommandLineFolder chosen = ChooseCommandLineFolder(RememberedFirmwareFolder(), GetModuleFolder(), current);
        if (chosen.choice == FolderChoice::None) return usageError(Text(3602, {current}));
        firmwareFolder = chosen.folder;
        folderChoice = chosen.choice;
    } else if (!opt.dir.empty()) {
        // The name as the OS shows it: its own separators, no "." or ".." left.
        std::error_code ec;
        fs::path dir = fs::absolute(platform::PathFromUtf8(opt.dir), ec);
        if (ec || !fs::is_directory(dir, ec)) return usageError(Text(3313, {opt.dir}));
        firmwareFolder = platform::Utf8FromPath(dir.make_preferred().lexically_normal());
    }

    const OutputMode mode = opt.json ? OutputMode::Json : (IsTerminal(stdout) ? OutputMode::Terminal : OutputMode::Plain);
    CliView view(mode, stdout);
    // Quiet: the result line, warnings and errors only.
    if (opt.quiet) view.SetQuiet(true);
    // The window's start-up hint (press the button) and the library's bare "before
    // processing" say nothing to a person at a command line.
    view.SetWindowOnlyTexts({LoadMessage(501), LoadMessage(2000)});
    if (!languageProblem.empty()) view.Note("warning", Printable(languageProblem, false));
    // A folder found elsewhere than beside the program is named, so nobody wonders.
    if (folderChoice == FolderChoice::Remembered) view.Note("note", Text(3603, {Printable(firmwareFolder, false)}));
    if (folderChoice == FolderChoice::Current) view.Note("note", Text(3604, {Printable(firmwareFolder, false)}));

    // The maker's libraries, before anything is asked of them: one that cannot be
    // loaded is named, with what to do, rather than failing at its first call.
    if (const std::vector<std::string> problems = MakerDllProblems(); !problems.empty()) {
        for (const std::string& text : problems) view.Note("error", Printable(text, false));
        if (opt.json)
            view.Event("{\"event\":\"outcome\",\"result\":" + JsonString(OutcomeName(kExitMakerLibrary)) +
                       ",\"exit\":" + std::to_string(kExitMakerLibrary) + ",\"text\":" + JsonString(Text(3524)) + "}");
        else
            view.Note("result", Text(3524));
        return kExitMakerLibrary;
    }

    if (opt.list) return ListLoggers(view, opt);
    if (opt.check) return RunDryRun(view, firmwareFolder, opt.verbose);

    // Before any thread is made, so that every thread (the network-module worker
    // too) leaves the stop requests to the one that waits for them.
    WatchStopSignals(view);

    Run run{view, opt, nullptr, false};
    // The run's log lines, and those of the queries after it, are printed.
    const LogReceiver printed{&LogToView, &run};
    LogScope printing(printed);
    SetActiveView(&view);

    UpdateSettings settings;
    settings.firmwareFolder = firmwareFolder;
    settings.log = printed;
    settings.mainFirmwareEnded = [&run](const RunOutcome& r) { SayLibraryRun(run, r); };
    // The command line's own words for a port that is there but refused.
    UpdateCore core(view, RealUpdateServices(PortWords::CommandLine), settings);
    const std::string& folder = core.FirmwareFolder();
    if (opt.mainOnly) view.Note("note", Text(3401));
    else if (!Readable(platform::InFolder(folder, "UpDateMng.txt")))
        view.Note("warning", Text(3323, {Printable(folder, false)}));

    run.core = &core;
    g_core.store(&core);
    // A stop asked for before the core existed still counts.
    if (g_stopSignals.load() > 0) core.RequestStop();
    view.SetTimerHandler([](int id, void* c) { static_cast<Run*>(c)->core->OnTimer(id); }, &run);

    core.OnInitDialog();
    if (opt.mainOnly) core.OnMainFirmwareOnly();
    else core.OnBnClickedUpdate();
    view.RunUntilIdle();
    WaitIChipWorker();
    // The run's last line (its final status or box) is said by the result line
    // below, not once more before it.
    const std::string lastBox = view.TakePending();
    view.FinishLine();

    const RunOutcome& ended = core.LastRun();
    int code = ExitCodeOf(ended);
    const int libraryCode =
        ended.outcome == Outcome::MainFailed || (ended.outcome == Outcome::Stopped && ended.code < 0) ? ended.code : 0;
    if (core.LastOutcome() == Outcome::Updated) {
        if (!opt.mainOnly) {
            const int type = g_mainDialog->m_updateType;
            if (!ConfirmVersions(run, type < 0 ? 3 : (type & 3))) code = kExitNotConfirmed;
        } else if (platform::CommandLinkReachesLoggers()) {
            // Compared with "#F#" when UpDateMng.txt is there to say it.
            DialogData& asked = *g_mainDialog;
            const bool named = ReadUpDateMng(asked, UpDateMngPath(folder)) == 0 && !asked.m_fileFirmVer.empty() &&
                               asked.m_fileFirmVer != "OFF";
            if (!ConfirmVersions(run, named ? 1 : 0)) code = kExitNotConfirmed;
        } else {
            view.Note("warning", Text(3402));
        }
    }

    // The last box, or the one before it when the last has been printed.
    const std::string boxText = !lastBox.empty() ? lastBox : (view.Boxes().empty() ? std::string() : view.Boxes().back());
    std::string summary;
    const std::string reason =
        ended.pathRefused ? std::string() : Printable(ReasonInRunLanguage(ended.library.reason), false);
    switch (core.LastOutcome()) {
        case Outcome::Updated:
            summary = code == kExitOk ? Text(3337, {boxText}) : Text(run.silentAfter ? 3112 : 3339);
            break;
        case Outcome::NothingToDo: summary = Text(3337, {boxText}); break;
        case Outcome::Busy: summary = Text(3340, {Printable(core.OutcomeText(), false)}); break;
        case Outcome::PortUnusable:
        case Outcome::NoCommandLink: summary = Text(3338, {core.OutcomeText()}); break;
        case Outcome::Stopped:
            if (libraryCode != 0 && core.MainFirmwareUntouched()) summary = Text(3110);
            else if (libraryCode != 0 && !reason.empty()) summary = Text(3644, {reason, std::to_string(libraryCode)});
            else if (libraryCode != 0) summary = Text(3341, {run.view.Status()});
            else if (ended.mainWritten) summary = Text(3342);
            else summary = Text(3343);
            break;
        case Outcome::MainFailed:
            // The outcome once: the library's reason in the run's language, its code after it.
            summary = reason.empty() ? Text(3338, {run.view.Status()})
                                     : Text(3643, {reason, std::to_string(ended.code)});
            break;
        case Outcome::StandbyNotConfirmed: summary = Text(3338, {run.view.Status() + ": " + core.OutcomeText()}); break;
        case Outcome::NoLock: summary = Text(3111, {Printable(core.OutcomeText(), false)}); break;
        case Outcome::NoRecord: summary = Text(3564, {Printable(core.OutcomeText(), false)}); break;
        default: summary = Text(3338, {run.view.Status().empty() ? boxText : run.view.Status()});
    }
    // A box the result line does not repeat is still said, before it; but not an
    // "update complete" that the check of the versions has just contradicted.
    // Nor the product's "Update failed (n)", which the result line says with its reason.
    const bool failureLine = ended.code < 0 && lastBox == FormatMessage(LoadMessage(1003), {ended.code});
    if (!lastBox.empty() && !failureLine && summary.find(lastBox) == std::string::npos &&
        core.LastOutcome() != Outcome::Updated)
        view.Note("message", ">> " + lastBox);
    if (opt.json) {
        std::string ev = "{\"event\":\"outcome\",\"result\":" + JsonString(OutcomeName(code)) +
                         ",\"exit\":" + std::to_string(code) + ",\"updateType\":" +
                         std::to_string(g_mainDialog->m_updateType.load());
        if (libraryCode) ev += ",\"libraryCode\":" + std::to_string(libraryCode);
        if (!ended.library.reason.empty()) ev += ",\"reason\":" + JsonString(ended.library.reason);
        if (!ended.library.logPath.empty()) ev += ",\"log\":" + JsonString(ended.library.logPath);
        if (!ended.library.logProblem.empty()) ev += ",\"logProblem\":" + JsonString(ended.library.logProblem);
        ev += ",\"text\":" + JsonString(summary) + "}";
        view.Event(ev);
    } else {
        view.Note("result", summary);
    }
    StopWatchingSignals();
    SetActiveView(nullptr);
    return code;
}
