// The main dialog's behaviour without a toolkit: start-up, the update sequence
// behind the Update button, the two progress timers and their completion paths,
// and the Close button's confirmation. It talks to its window only through
// DialogView and to the device only through UpdateServices.
//
// How a front end drives it (the Qt window, a Win32 window, the command-line
// front end, the tests' recording view):
//
//  1. At start-up, before the window shows: LoadResourceLibrary() (AppHelpers.h),
//     then construct UpdateCore with the view, RealUpdateServices() and the run's
//     UpdateSettings (the firmware folder, where log lines go, the worker's
//     settings), make the view the active view (SetActiveView) and call
//     OnInitDialog(). A new core starts from the state of a dialog just made: the
//     shared update state of Globals.h back at its start values.
//  2. The Update button calls OnBnClickedUpdate(); the Close button (and Enter)
//     calls OnBnClickedOk() and ends the window when it returns true. Cancel (Esc,
//     Alt+F4, the window's close box) goes through OnBnClickedOk() as well: while
//     an update runs it asks the same question (message 1005) rather than ending
//     the program while the logger is written; with no update running it returns
//     true and the window ends at once. Yes to the question does not end the
//     window there: the run is stopped as a stop request stops it (the write at
//     the next block, boot mode left; a network-module transfer is finished), the
//     status line says so, and once the run has ended the core shows message 1006
//     (unless the update completed) and asks the view to EndDialog(). A close
//     asked for without a person to answer (a signal, the session ending) goes
//     through RequestClose(): the same, without boxes.
//  3. Timers are the view's: StartTimer(id, ms) / KillTimer(id) ask the front end
//     to call OnTimer(id) every `ms` milliseconds on the UI thread until killed.
//     A front end without an event loop keeps a list of (id, period, next due)
//     and, both in its own loop and in PumpMessages(), calls OnTimer for every
//     timer that is due. Killing a timer inside OnTimer must take effect at once.
//  4. PumpMessages() must dispatch what is waiting for the UI thread (timer ticks,
//     clicks) and return: the core calls it before each version query and in the
//     standby confirmation, and the flash library calls it (through the message
//     pump the core registers for the duration of the call) before each serial
//     write, so timer 1234 ticks nested inside the blocking main-firmware update.
//     OnTimer and OnBnClickedOk may therefore run nested inside
//     OnBnClickedUpdate; OnBnClickedUpdate itself does not nest (see below).
//  5. Message boxes: the core shows its own from the UI thread through the view.
//     The network-module worker shows its through ShowBox (DialogView.h), from its
//     own thread: the view marshals them and waits for the answer.
//  6. Ending: clear the active view (releasing boxes other threads wait on), then
//     destroy the core. A network-module worker may still run; it touches only
//     the never-destroyed state of Globals.h and its own copy of its settings, so
//     the front end may end the process without waiting for it.
//  7. Every end of a run leaves one value, LastRun() (RunOutcome): how it ended,
//     the library's code, its reason and run log, the file refused. Front ends
//     read it (the command line maps it to its exit code, a window explains it)
//     instead of asking the device side themselves. What a front end says while
//     the run goes on comes through UpdateSettings::mainFirmwareEnded.
//  8. RunCheck() runs the checks and queries of the Update button (Preflight)
//     without writing anything: nimbra-update --check.
//
// Choices made where the product's behaviour is open:
//  - A second Update click while the checks run (messages are dispatched before
//    each version query) is ignored instead of starting a nested run.
//  - A main-firmware path longer than the library's 260 bytes (counted in the
//    code page the library takes) is not cut: it is refused with the checks,
//    before any port is opened, with a box naming the path, its length and the
//    code page (message 3520), as --check refuses it.
//  - A main-firmware path that the library's code page cannot hold (a folder name
//    with a character outside code page 932 on a Japanese Windows) is refused
//    before any port is opened, with a box naming the path and the character
//    (message 3004): a look-alike in its place would name another file.
//  - One update per logger at a time: the run takes the logger's update lock
//    (UpdateLock.h), named after the logger's serial number, as soon as the
//    logger is known and keeps it until the whole update has ended,
//    network-module stage included. A second run meets the lock, or finds the
//    port held by the run that has it, and is refused with a box naming the
//    holder (outcome Busy). A run that cannot take the lock at all is refused
//    with the reason (outcome NoLock): it never goes on unlocked.
//  - RequestStop() ends a run before the next stage starts; during the main
//    firmware it stops the library at its next step before the erase (the flash
//    untouched) or at the next block after it (the library leaves boot mode
//    either way); a network-module transfer already started is finished.
//  - Writes that began and did not end are recorded per logger
//    (UnfinishedWrites.h) and rewritten by the next run whatever versions the
//    logger reports, with a box saying why. The record fails closed: one that
//    cannot be read rewrites every part (saying why); one that cannot be kept
//    refuses the run before anything is written (outcome NoRecord), checked with
//    the lock and again as the main firmware's erase is about to go out, where the
//    mark is made (a run killed while the HEX file is converted costs no rewrite).
//    The module's mark goes only once the logger, restarted after the transfer,
//    reports the module's new version.
//  - Everything the decided update will send is checked before the logger is
//    touched: the module images (a missing, empty or misplaced one ends the run as
//    FileRefused before the main firmware is erased), the HEX file (by the library,
//    before it opens the port). A library run that ended before it touched the
//    logger (its step still 0) is followed by no reset pulse.
//  - A window closed while messages are dispatched (during the checks, or while
//    standby is confirmed between the two stages) starts no further update: the
//    program is about to end, and a firmware write begun then would be cut off
//    or leave the logger held in reset.
//  - No usable port although a bridge of the logger is there (held by another
//    program, no permission): the run says that once, naming the holder, instead
//    of "no Nimbra connected" (outcome PortUnusable).
//  - Where the command link cannot reach a logger (a real one on Linux), the run
//    says so before touching anything (outcome NoCommandLink): without the link
//    the version query fails, and the recovery would rewrite the main firmware of
//    a logger that may well be fine, then end with -40. The port is looked at
//    first: with no bridge there the run ends as NoLogger, with a refused one as
//    PortUnusable. OnMainFirmwareOnly() is the update that needs no command link;
//    a window (UpdateSettings::offerMainFirmwareOnly) asks at the click whether to
//    run it, naming what it does and does not do.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/AppHelpers.h"
#include "common/DialogView.h"
#include "common/Globals.h"
#include "netmodule/NetWorkerSettings.h"
#include "core/PortDiagnosis.h"
#include "core/UnfinishedWrites.h"
#include "core/UpdateLock.h"

namespace nimbra::core {

// What the flash library says of this thread's last run, in UTF-8; any may be empty.
struct FlashRunWords {
    std::string reason;      // why it failed, one line
    std::string logPath;     // where its run log went
    std::string logProblem;  // why the run log went nowhere
};

// Everything the core asks of the device side, so that tests can stand in for it.
// RealUpdateServices() binds the flash library, the command link, the device
// queries and the network-module worker. Files are named from the firmware folder
// the core passes.
struct UpdateServices {
    // Flash library.
    std::function<int(int productId, std::uint16_t* table)> comTablePid;
    std::function<int(const char* path, int port, const char* product, const char* serial, int flashKB, int verify)>
        flashUpdate;
    std::function<void(int* step, int* percent)> getStatus;
    // The step of the library's run under way, read from inside its message pump
    // (KorvatSarnUpdate_GetStatus without the percentage). May be empty: the main
    // firmware is then marked once the library has returned.
    std::function<int()> flashStep;
    std::function<int(int port, int mask, int level)> resetLogger;
    // Registers (or with nullptr removes) the calling thread's message pump.
    std::function<void(void (*pump)(void*), void* context)> setMessagePump;
    // A UTF-8 path as the library takes it, in the system's 8-bit code page: false
    // when the code page has no character for some of it, `unmappable` naming the
    // first. Empty: the path goes as it is (UTF-8).
    std::function<bool(const std::string& utf8, std::string& narrow, std::string& unmappable)> toLibraryText;
    // Command link and queries.
    std::function<int(std::uint32_t* list, int capacity, int productId, int mode)> getSerial;
    std::function<int()> getNimbraStatus;
    std::function<int(DialogData&)> getFirmVer;
    std::function<int()> confirmStandby;
    // UpDateMng.txt in `folder`.
    std::function<int(DialogData&, const std::string& folder)> readUpDateMng;
    std::function<std::string(const std::string& folder)> readUpDateMngTitle;
    // Asks the calling thread's running flash update to stop at the next block.
    std::function<void()> cancelFlash;
    // The flash library's words of this thread's last run, asked right after it.
    // May be empty (none).
    std::function<FlashRunWords()> flashRunWords;
    // Network-module worker, with the settings of its run.
    std::function<void(int imageNo, const net::NetWorkerSettings& settings)> startNetWorker;
    // The whole-update lock of the logger at COM `port` with `serial` (0 when it
    // could not be read): Taken, Held by another run (`holder` names it), or
    // Unavailable, no lock could be made (`holder` says why; the run is refused).
    // unlockUpdate releases a lock taken. Either may be empty (no lock).
    std::function<UpdateLock::Result(int port, std::uint32_t serial, std::string& holder)> lockUpdate;
    std::function<void()> unlockUpdate;
    // Whether another run holds that lock now, taking nothing (the check): true
    // with `holder` naming it. May be empty (never held).
    std::function<bool(int port, std::uint32_t serial, std::string& holder)> lockHeld;
    // Asked when no usable port was found: 1 a port of the logger is held by another
    // update run (`holder` names it), 0 a port of the logger is there but cannot be
    // used now, -1 no port of the logger at all. Empty: not asked.
    std::function<int(int productId, std::string& holder)> portHeldByUpdate;
    // The record of writes that began and did not end (UnfinishedWrites.h) of the
    // logger with `serial` (0: not read; its bridge on COM `port` names it then):
    // what it holds; whether it can be kept at all (false with `why`); marking and
    // clearing bits (false with `why` when the record cannot be kept). Empty: no record.
    std::function<PendingWrites(int port, std::uint32_t serial)> pendingWrites;
    // (`dryRun`: asked without making or writing anything)
    std::function<bool(bool dryRun, std::string& why)> canKeepWrites;
    std::function<bool(int port, std::uint32_t serial, int parts, std::string& why)> markWrites;
    std::function<bool(int port, std::uint32_t serial, int parts, std::string& why)> clearWrites;
    // Reads and checks the network-module images in `folder` that an update of
    // `updateType` will send (image number `imageNo`, 0 when not chosen yet): 0, or
    // -1 with `failure` the text to show. Empty: not checked here.
    std::function<int(const std::string& folder, int updateType, int imageNo, std::string& failure)> checkNetImages;
    // Plain sleep of the UI thread.
    std::function<void(int ms)> sleepMs;
    // The bridge ports of the logger that are there but cannot be opened, each with
    // the text to show (PortProblem::message). May be empty (nothing is diagnosed).
    std::function<std::vector<PortProblem>(int productId)> diagnosePorts;
    // Whether the command link can reach a logger on this system. May be empty (it can).
    std::function<bool()> commandLinkReaches;
};

// The words a port that cannot be used is described in: the window's catalogue
// texts (PortProblemText) or the command line's own (PortProblem::message).
enum class PortWords { Window, CommandLine };

UpdateServices RealUpdateServices(PortWords words = PortWords::Window);

inline constexpr int kLoggerProductId = 0x0d5e;
inline constexpr int kStandbyError = -40;
inline constexpr std::size_t kMaxFirmPathBytes = 260;

// How the last run ended. Set on every path that ends a run; None while one runs
// (or before the first). Front ends map it (the command line to its exit codes)
// instead of reading the texts they were shown.
enum class Outcome {
    None,
    Updated,              // message 1004
    NothingToDo,          // message 1008
    NoLogger,             // message 1000
    SeveralLoggers,       // message 1001
    NoAcAdapter,          // message 1011
    VersionQueryFailed,   // no network-module version after ten queries; nothing written
    MainFailed,           // the flash library failed; OutcomeCode() is its result
    StandbyNotConfirmed,  // -40
    NetFailed,            // the network-module worker failed; OutcomeCode() is its result
    Busy,                 // another run holds the logger's update lock; OutcomeText() names it
    Stopped,              // RequestStop(); OutcomeCode() is the library's result when its run was stopped
    FileRefused,          // UpDateMng.txt or a module image was refused; OutcomeText() says which and why
    PathRefused,          // the firmware's path cannot reach the library in its code page; OutcomeText() says why
    PortUnusable,         // the logger's port is there but refused (held, no permission); OutcomeText() says why
    NoCommandLink,        // the command link cannot reach a logger here; nothing was touched
    NoLock,               // no update lock could be taken; OutcomeText() says why
    NoRecord,             // the record of unfinished writes cannot be kept; nothing written; OutcomeText() says why
};

// Where a run stands, for front ends that say what a stop request will do.
enum class Stage { Idle, Checks, MainFirmware, BetweenStages, NetModule };

// How a run ended, as one value (UpdateCore::LastRun). Filled as the run goes:
// `outcome` is None until it has ended.
struct RunOutcome {
    Outcome outcome = Outcome::None;
    // The flash library's result (MainFailed, Stopped during its run), the worker's
    // (NetFailed), -40 (StandbyNotConfirmed); else 0.
    int code = 0;
    // Words where a front end needs more than the code: the holder (Busy), the file
    // and why (FileRefused), why (NoLock, PathRefused, PortUnusable, NoCommandLink),
    // that the logger stopped answering (StandbyNotConfirmed, message 3202).
    std::string text;
    // The flash library's words of the run's main-firmware update (its reason, run
    // log and where that log could not go); kept after a success too.
    FlashRunWords library;
    // The file that could not be used: the HEX file the library refused (-3, MainFailed),
    // the module image the worker refused before it asked the logger anything
    // (NetFailed), the HEX file whose path the library's code page cannot hold
    // (PathRefused).
    std::string file;
    // The firmware's path never reached the library (too long, or outside its code
    // page): the library said nothing of this run.
    bool pathRefused = false;
    // The module image that did not open, with the OS's reason (NetFailed).
    std::string openProblem;
    // The ports of the logger that are there but cannot be used (NoLogger, PortUnusable).
    std::vector<PortProblem> portProblems;
    // The library's run stopped or failed before its erase: the old main firmware stands.
    bool mainUntouched = false;
    // The main firmware was written in this run (its stage ended with 0).
    bool mainWritten = false;
    // The run rewrote the main firmware alone, without the command link.
    bool mainFirmwareOnly = false;
};

// The run's settings, passed in by the front end.
struct UpdateSettings {
    // The folder of Nimbra.hex, the module images, UpDateMng.txt and the log viewer
    // Skelmor: what the product calls the program's folder. Empty: the program's own.
    std::string firmwareFolder;
    // How the network-module worker runs (its image folder is the firmware folder,
    // its log lines go to `log`).
    net::NetWorkerSettings netWorker;
    // Where the run's log lines also go, on the UI thread and the worker's.
    LogReceiver log;
    // Called on the UI thread as soon as the flash library's run has returned, with
    // the run as it stands: its code, the library's words, the file refused.
    std::function<void(const RunOutcome& run)> mainFirmwareEnded;
    // Where the command link cannot reach the logger, the Update button asks whether
    // to rewrite its main firmware alone (message 3600) and on Yes runs
    // OnMainFirmwareOnly's update, instead of only saying so (a window; the command
    // line asks nothing and ends).
    bool offerMainFirmwareOnly = false;
};

// What the checks before an update found (the preflight: one logger on one
// usable port, its serial number and update lock, the AC adapter, the versions
// and the record of unfinished writes). The Update button and RunCheck run the
// same checks in the same order.
struct Preflight {
    int mng = 0;                // ReadUpDateMng: 0 read, kUpDateMngMissing, kUpDateMngRefused
    int port = 0;               // the logger's COM port; 0 none found
    std::uint32_t serial = 0;   // 0: not read
    int power = kPowerBattery;  // GetNimbraStatus: kPowerAcAdapter, kPowerBattery, kPowerNotReported
    int updateType = -2;        // what an update would write, the unfinished parts added
    int pending = 0;            // the parts the record of unfinished writes holds
    std::string recordUnreadable;  // why the record cannot be read (every part then pending)
    int unfinished = 0;         // those added to the versions' UpdateType by the record alone
};

// What the preflight tells as it goes, each at its point of the sequence: the
// Update button shows boxes and writes log lines, the check prints the lines of its
// report. The defaults say nothing.
class PreflightReport {
public:
    virtual ~PreflightReport() = default;
    // The command link reaches a logger; nothing has been read yet.
    virtual void Begun() {}
    // UpDateMng.txt has been read (Preflight::mng).
    virtual void UpDateMngRead(const Preflight&) {}
    // The firmware's path can reach the library; the ports are looked at next.
    virtual void PathAccepted(const Preflight&) {}
    // No usable port: the ports of the logger that are there and why they cannot be used.
    virtual void PortsDiagnosed(const std::vector<PortProblem>&) {}
    virtual void SerialRead(const Preflight&) {}
    virtual void PowerRead(const Preflight&) {}
    // The version queries have ended (their last result in Preflight::updateType).
    virtual void VersionsRead(const Preflight&) {}
    // The record of unfinished writes adds `parts` to what the versions ask for.
    virtual void UnfinishedAdded(int parts) { (void)parts; }
    // The record of unfinished writes is there but cannot be read: every part is
    // rewritten. Told before UnfinishedAdded.
    virtual void RecordUnreadable(const std::string& why) { (void)why; }
    // The preflight has ended the run (UpdateCore::LastRun says how).
    virtual void Ended(const RunOutcome&) {}
};

class UpdateCore {
public:
    UpdateCore(DialogView& view, UpdateServices services, UpdateSettings settings = {});
    UpdateCore(const UpdateCore&) = delete;
    UpdateCore& operator=(const UpdateCore&) = delete;

    // Start-up of the dialog: caption, status line, log viewer detection.
    void OnInitDialog();
    // The folder the firmware files are read from (empty: the program's own); the
    // next run reads from it. Not while a run is under way.
    void SetFirmwareFolder(const std::string& folder);
    const std::string& FirmwareFolder() const { return folder_; }
    // The checks and queries of the Update button alone, writing nothing: no lock is
    // taken (one held by another run is still found), no record changed, no state of
    // a run set. `dlg` receives the versions of the file and the logger. True when
    // the checks went through (`found` says what they found); false when an update
    // would have ended there (LastRun says how). `report` is told as they go.
    bool RunCheck(DialogData& dlg, Preflight& found, PreflightReport& report);
    // The Update button.
    void OnBnClickedUpdate();
    // The main firmware alone, through the flash library only: the same port
    // checks, lock, progress, stop and completion as the Update button, without
    // the command link (no serial number, AC adapter or version query, no network
    // module). For a logger the command link cannot reach.
    void OnMainFirmwareOnly();
    void StartMainFirmUpdate();
    void StartIChipFirmUpdate();
    // A tick of timer `id`.
    void OnTimer(int id);
    // The Close button: true when the window is to end now. While an update runs
    // it asks; on Yes it stops the run and returns false: the core ends the window
    // through the view once the logger is safe (see above). While that stop is
    // under way it returns false without asking again.
    bool OnBnClickedOk();
    // The window is to close without a question (a signal): at once when no update
    // runs, else as after Yes to the question, without any box.
    void RequestClose();
    // A close waits for the run to stop.
    bool Closing() const { return closeRequested_; }
    // The window has ended (Close, Esc, the close box). Called by the view; the
    // handlers still on the stack run on, but start no new update.
    void OnDialogEnded() { dialogEnded_ = true; }

    ~UpdateCore();

    // Asks the run to stop (see the choices above). Safe from any thread and from
    // a signal handler. It holds until a run has ended: a request made before the
    // Update click stops that run before anything is written.
    void RequestStop() { stopRequested_.store(true, std::memory_order_relaxed); }
    bool StopRequested() const { return stopRequested_.load(std::memory_order_relaxed); }

    bool Updating() const { return g_mainDialog->m_updating; }
    bool SequenceRunning() const { return inSequence_; }

    // How the last run ended (see RunOutcome), and its parts on their own.
    const RunOutcome& LastRun() const { return run_; }
    Outcome LastOutcome() const { return run_.outcome; }
    int OutcomeCode() const { return run_.code; }
    const std::string& OutcomeText() const { return run_.text; }
    bool MainFirmwareUntouched() const { return run_.mainUntouched; }
    Stage CurrentStage() const { return stage_.load(std::memory_order_relaxed); }
    // How far the stage under way has come, 0..100, on the scale of the whole
    // update's progress: the main firmware's writing and verifying, or the network
    // module's set-up and transfers by their share of the bytes (the dialog's own
    // position restarts within that stage when its counts change from steps to bytes).
    int StagePercent() const { return stagePercent_; }

private:
    class ShownReport;
    // The start of every run: state cleared, stage Checks.
    void BeginRun();
    // OnMainFirmwareOnly's run, inside a sequence already under way.
    void RunMainFirmwareOnly();
    // The checks and queries before anything is written, in the order of the Update
    // button; `dryRun` takes no lock and sets nothing of a run. False when the run
    // has ended here (Finish has been called, `report` told).
    bool RunPreflight(DialogData& dlg, Preflight& p, bool dryRun, PreflightReport& report);
    // True when the firmware's path cannot reach the library (the run has ended).
    bool PathRefused(PreflightReport& report);
    // The logger's one usable port (its COM-table index), or 0 when the run has
    // ended here (no logger, several, port refused, another run holds it).
    int FindLoggerPort(PreflightReport& report);
    // Takes the logger's update lock (`dryRun`: only looks whether another run
    // holds it) and reads its record of unfinished writes; false when the run has
    // ended here (another run holds it, no lock possible).
    bool TakeLock(int port, std::uint32_t serial, bool dryRun, Preflight& p, PreflightReport& report);
    // Ends the run in the preflight: `report` is told, then the run finishes.
    void EndChecks(Outcome outcome, PreflightReport& report);
    // How the Update button shows an end of the checks: boxes and log lines.
    void ShowChecksEnd(const RunOutcome& end);
    // False (logged) when the record cannot be kept.
    bool MarkWrites(int parts, std::string& why);
    void ClearWrites(int parts);
    // The main firmware's mark, once the library's step has reached the erase.
    void MarkMainAtErase(int step);
    // A run the record cannot follow ends before anything is written.
    void EndWithoutRecord(const std::string& why);
    // After the module's transfer: the restarted logger reports the module's new
    // version (for web content alone: it answers at all).
    bool ModuleConfirmed();
    // The whole update's progress: `stagePercent` (0..100) of the stage under way.
    void ReportWhole(Stage stage, int stagePercent);
    int NetStagePercent(int type, int step, int done, int total);
    void OnMainTimer();
    void OnNetTimer();
    void Box(int id);
    // Every box of the core goes through here: none once a close was asked for
    // without a person to answer.
    BoxAnswer Show(const std::string& text, BoxStyle style);
    void StopForClose(bool quiet);
    // The status line while a close waits: `text` and what the stop does now.
    std::string WithStopNotice(const std::string& text) const;
    // Ends the run: records the outcome and releases the update lock.
    void Finish(Outcome outcome, int code = 0);
    void StopBeforeStage();
    static void PumpDuringFlash(void* context);

    DialogView& view_;
    UpdateServices svc_;
    UpdateSettings settings_;
    std::string folder_;           // the firmware folder, resolved
    bool inSequence_ = false;
    bool dialogEnded_ = false;
    bool locked_ = false;
    bool cancelSent_ = false;
    bool mainOnlyAccepted_ = false;  // Yes to the question of the main firmware alone
    int pendingAtStart_ = 0;    // parts the record held when the run began
    int recordPort_ = 0;        // the logger's port, whose bridge names an unidentified logger's record
    bool mainMarked_ = false;   // the main firmware's mark was asked for in this run
    bool recordRefused_ = false;  // ... and could not be kept: the library was stopped before its erase
    std::string recordWhy_;
    int netParts_ = 0;          // parts the module stage marks
    bool closeRequested_ = false;  // the window ends when the run has
    bool quietClose_ = false;      // ... and shows no box on the way
    std::atomic<bool> stopRequested_{false};
    std::atomic<Stage> stage_{Stage::Idle};
    RunOutcome run_;
    std::shared_ptr<net::NetWorkerReport> netReport_;  // the module stage's worker fills it
    int whole_ = -1;  // the whole update's progress reported in this run; -1 none yet
    int stagePercent_ = 0;
    // The network module's count when its worker was first seen in the step under
    // way: still the last step's until the step's first record has gone.
    int netStepSeen_ = -1;
    int netStepStart_ = 0;
};

static_assert(std::atomic<bool>::is_always_lock_free, "RequestStop is called from signal handlers");

}  // namespace nimbra::core
