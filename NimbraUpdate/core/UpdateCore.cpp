#include "core/UpdateCore.h"

#include <algorithm>
#include <cstring>

#include <iterator>

#include "common/AppHelpers.h"
#include "platform/ProgramFolder.h"
#include "platform/Text.h"
#include "core/UnfinishedWrites.h"
#include "flashlib/KorvatSarnUpdate.h"

namespace nimbra::core {

namespace {

// Why a firmware path `bytes` long in the library's code page (over its 260) is
// refused: the path, its length, the code page, and what to do.
std::string PathTooLongText(const std::string& path, std::size_t bytes) {
    return FillTextFields(LoadMessageOrOwn(3520), {path, std::to_string(bytes), platform::LibraryCodePageName()});
}

// UpdateType bits (UpDateMng.h): what the run writes.
constexpr int kMainFirmwareBit = 1;
constexpr int kNetFirmwareBit = 2;
constexpr int kWebContentBit = 4;
static_assert(kMainFirmwareBit == kPartMain && kNetFirmwareBit == kPartNetFirm && kWebContentBit == kPartWeb,
              "the record of unfinished writes names the parts by their UpdateType bits");

// How often, and how far apart, a port of the logger that cannot be used is asked
// about again: another run's checks hold it for a moment as they try it.
constexpr int kBusyPortTries = 10;
constexpr int kBusyPortPauseMs = 100;
// How long a logger restarted after the module's transfer is given to answer.
constexpr int kConfirmTries = 20;
constexpr int kConfirmPauseMs = 500;


struct SequenceGuard {
    bool& flag;
    explicit SequenceGuard(bool& f) : flag(f) { flag = true; }
    ~SequenceGuard() { flag = false; }
};

}  // namespace

UpdateCore::UpdateCore(DialogView& view, UpdateServices services, UpdateSettings settings)
    : view_(view), svc_(std::move(services)), settings_(std::move(settings)) {
    SetFirmwareFolder(settings_.firmwareFolder);
    // A dialog just made: its members start at 0 and empty, and so does the update
    // state it shares with the queries and the worker.
    DialogData& d = *g_mainDialog;
    d.m_updateType = 0;
    d.m_progressTotal = 0;
    d.m_progressDone = 0;
    d.m_updating = false;
    d.m_fileFirmVer.clear();
    d.m_fileNetVerN.clear();
    d.m_fileNetVerP.clear();
    d.m_fileWebFirm.clear();
    d.m_devFirmVer.clear();
    d.m_devNetVer.clear();
    d.m_netImageNo = 0;
    g_logViewerFound = false;
    g_mainResult = 0;
    g_netResult.store(0, std::memory_order_release);
    g_netStep = 0;
    g_deviceSerial = 0;
    g_comPort = 0;
    g_mainHexPath.clear();
    g_webImagePath.clear();
    g_lastErrorText.clear();
}

void UpdateCore::SetFirmwareFolder(const std::string& folder) {
    folder_ = folder.empty() ? GetModuleFolder() : WithoutTrailingSeparator(folder);
}

UpdateCore::~UpdateCore() {
    if (locked_ && svc_.unlockUpdate) svc_.unlockUpdate();
}

void UpdateCore::Finish(Outcome outcome, int code) {
    run_.outcome = outcome;
    run_.code = code;
    stage_.store(Stage::Idle, std::memory_order_relaxed);
    // The request has been answered by this end; the next run starts without it.
    stopRequested_.store(false, std::memory_order_relaxed);
    if (locked_) {
        locked_ = false;
        if (svc_.unlockUpdate) svc_.unlockUpdate();
    }
    // A close that waited for this end happens now; the lock is free already.
    if (closeRequested_) {
        closeRequested_ = false;
        if (!dialogEnded_) {
            if (outcome != Outcome::Updated) Show(LoadMessage(1006), BoxStyle::Ok);
            view_.EndDialog();
        }
        quietClose_ = false;
    }
}

BoxAnswer UpdateCore::Show(const std::string& text, BoxStyle style) {
    if (quietClose_) return style == BoxStyle::YesNo ? BoxAnswer::No : BoxAnswer::Ok;
    return view_.ShowMessageBox(text, style);
}

// Closing while the logger is written: stop as a stop request does and keep the
// window, saying so, until the run has ended (Finish closes it).
void UpdateCore::StopForClose(bool quiet) {
    closeRequested_ = true;
    quietClose_ = quiet;
    RequestStop();
    view_.SetStatusText(WithStopNotice(""));
    WriteLog("Stop Requested");
}

std::string UpdateCore::WithStopNotice(const std::string& text) const {
    if (!closeRequested_) return text;
    // The notice alone: the bar shows where the write stands, and a step line above
    // it would push the notice out of the window's two-line status.
    return LoadMessage(CurrentStage() == Stage::NetModule ? 3211 : 3210);
}

// A stop request seen before a stage starts: nothing more is written.
void UpdateCore::StopBeforeStage() {
    WriteLog("Update Stopped");
    g_mainDialog->m_updating = false;
    view_.EnableUpdateButton(true);
    Finish(Outcome::Stopped);
}

// The Update button's side of the checks: boxes and log lines where they find
// something, in the order the product shows them.
class UpdateCore::ShownReport : public PreflightReport {
public:
    explicit ShownReport(UpdateCore& core) : core_(core) {}

    void UpDateMngRead(const Preflight&) override { WriteLog("Start Update"); }
    void SerialRead(const Preflight& p) override {
        if (p.serial != 0) return;
        core_.Box(1007);
        WriteLog(LoadMessage(1007));
    }
    void PowerRead(const Preflight& p) override {
        if (p.power != kPowerNotReported) return;
        core_.Box(1010);
        WriteLog(LoadMessage(1010));
    }
    void UnfinishedAdded(int added) override {
        std::string text;
        if (added & kPartMain) {
            WriteLog("[Record] Main Firm Write Not Ended");
            text = LoadMessage(3100);
        }
        if (added & (kPartNetFirm | kPartWeb)) {
            WriteLog("[Record] iChip Write Not Ended");
            if (!text.empty()) text += '\n';
            text += LoadMessage(3101);
        }
        core_.Show(text, BoxStyle::OkInformation);
    }
    void RecordUnreadable(const std::string& why) override {
        WriteLog("[Record] Unreadable: " + why);
        core_.Show(FillTextFields(LoadMessage(3561), {why}), BoxStyle::OkInformation);
    }
    void Ended(const RunOutcome& end) override { core_.ShowChecksEnd(end); }

private:
    UpdateCore& core_;
};

void UpdateCore::ShowChecksEnd(const RunOutcome& end) {
    const std::string& text = end.text;
    switch (end.outcome) {
    case Outcome::NoCommandLink:
        WriteLog("[CommandLink] Not Reachable");
        if (settings_.offerMainFirmwareOnly) {
            // What the window can still do here, and what it cannot, before anything.
            const std::string question =
                FillTextFields(LoadMessageOrOwn(3600), {platform::InFolder(folder_, "Nimbra.hex")});
            mainOnlyAccepted_ = Show(question, BoxStyle::YesNo) == BoxAnswer::Yes;
            WriteLog(mainOnlyAccepted_ ? "[CommandLink] Main Firm Only: Yes" : "[CommandLink] Main Firm Only: No");
            if (!mainOnlyAccepted_) view_.SetStatusText(LoadMessageOrOwn(3601));
            break;
        }
        view_.SetStatusText(text);
        Show(text, BoxStyle::Ok);
        break;
    case Outcome::FileRefused:  // UpDateMng.txt: its reader has logged why
        Show(text, BoxStyle::Ok);
        break;
    case Outcome::PathRefused: {
        view_.SetStatusText(text);
        std::string narrow, unmappable;
        const bool held = !svc_.toLibraryText || svc_.toLibraryText(end.file, narrow, unmappable);
        WriteLog((held ? "[Main] Path Too Long: " : "[Main] Path Not In Code Page: ") + end.file);
        view_.ShowMessageBox(text, BoxStyle::Ok);
        break;
    }
    case Outcome::Busy:
        Show(LoadMessage(1012) + "\n" + text, BoxStyle::OkInformation);
        WriteLog("[Lock] Update Running: " + text);
        break;
    case Outcome::NoLock:
        Show(LoadMessage(3102) + "\n" + text, BoxStyle::Ok);
        WriteLog("[Lock] No Update Lock: " + text);
        break;
    case Outcome::NoRecord: {
        const std::string said = FillTextFields(LoadMessage(3560), {text});
        WriteLog("[Record] Not Kept: " + text);
        view_.SetStatusText(said);
        Show(said, BoxStyle::Ok);
        break;
    }
    case Outcome::PortUnusable:
        view_.SetStatusText(text);
        WriteLog(text);
        Show(text, BoxStyle::Ok);
        break;
    case Outcome::NoLogger: {
        // A port that vanished or fails otherwise: no logger after all, and why.
        std::string other;
        for (const PortProblem& p : end.portProblems) {
            if (p.kind != PortProblem::Other) continue;
            if (!other.empty()) other += '\n';
            other += p.message;
        }
        if (other.empty()) {
            Box(1000);
            WriteLog(LoadMessage(1000));
            break;
        }
        view_.SetStatusText(other);
        Show(LoadMessage(1000) + "\n" + other, BoxStyle::OkInformation);
        WriteLog(LoadMessage(1000));
        WriteLog(other);
        break;
    }
    case Outcome::SeveralLoggers:
        Box(1001);
        WriteLog(LoadMessage(1001));
        break;
    case Outcome::NoAcAdapter:
        Box(1011);
        WriteLog(LoadMessage(1011));
        break;
    default: break;  // closed during the queries: nothing more to say
    }
}

void UpdateCore::EndChecks(Outcome outcome, PreflightReport& report) {
    run_.outcome = outcome;
    report.Ended(run_);
    Finish(outcome);
}

// A write whose interruption would go unrecorded is not begun: a logger cut off
// then may start and report the new version, and the next run would call it done.
bool UpdateCore::MarkWrites(int parts, std::string& why) {
    if (!svc_.markWrites || parts == 0) return true;
    if (svc_.markWrites(recordPort_, g_deviceSerial.load(), parts, why)) return true;
    WriteLog("[Record] Not Kept: " + why);
    return false;
}

void UpdateCore::ClearWrites(int parts) {
    if (!svc_.clearWrites || parts == 0) return;
    std::string why;
    if (svc_.clearWrites(recordPort_, g_deviceSerial.load(), parts, why)) return;
    // Left as it is, the record makes every later run rewrite the part: say so.
    WriteLog("[Record] Not Cleared: " + why);
    Show(FillTextFields(LoadMessage(3563), {why}), BoxStyle::OkInformation);
}

void UpdateCore::MarkMainAtErase(int step) {
    if (mainMarked_ || step < KORVATSARNUPDATE_STEP_ERASE) return;
    mainMarked_ = true;
    std::string why;
    if (MarkWrites(kPartMain, why)) return;
    // The library stops before its erase command (or, should the pump have missed
    // it, at the next block): the old firmware stands.
    recordRefused_ = true;
    recordWhy_ = why;
    if (!cancelSent_) {
        cancelSent_ = true;
        if (svc_.cancelFlash) svc_.cancelFlash();
    }
}

void UpdateCore::EndWithoutRecord(const std::string& why) {
    run_.text = why;
    const std::string said = FillTextFields(LoadMessage(3560), {why});
    view_.SetStatusText(said);
    g_mainDialog->m_updating = false;
    view_.EnableUpdateButton(true);
    Show(said, BoxStyle::Ok);
    Finish(Outcome::NoRecord);
}

bool UpdateCore::ModuleConfirmed() {
    if (!svc_.getFirmVer) return true;
    const DialogData& asked = *g_mainDialog;
    DialogData now;
    now.m_fileFirmVer = asked.m_fileFirmVer;
    now.m_fileNetVerN = asked.m_fileNetVerN;
    now.m_fileNetVerP = asked.m_fileNetVerP;
    now.m_fileWebFirm = asked.m_fileWebFirm;
    for (int attempt = 0; attempt < kConfirmTries; ++attempt) {
        view_.PumpMessages();
        const int type = svc_.getFirmVer(now);
        if (type >= 0) return !(netParts_ & kPartNetFirm) || !(type & kNetFirmwareBit);
        if (dialogEnded_) break;
        svc_.sleepMs(kConfirmPauseMs);
    }
    return false;
}

// The flash library's message pump, registered for the duration of its call. A
// stop request reaches the library from here: its cancel request belongs to the
// thread that runs the update, which is this one.
void UpdateCore::PumpDuringFlash(void* context) {
    auto* core = static_cast<UpdateCore*>(context);
    // The library dispatches once more right before its erase command goes out.
    if (core->svc_.flashStep) core->MarkMainAtErase(core->svc_.flashStep());
    if (core->StopRequested() && !core->cancelSent_) {
        core->cancelSent_ = true;
        if (core->svc_.cancelFlash) core->svc_.cancelFlash();
    }
    core->view_.PumpMessages();
}

// One scale for the whole update. The shares follow the time each part takes on
// the wire: the main firmware (written and verified) about twice the network
// module's stage; within that stage the module's set-up and erase pause a fifth,
// then its firmware twice the web content.
void UpdateCore::ReportWhole(Stage stage, int stagePercent) {
    const int type = g_mainDialog->m_updateType;
    const bool all = type < 0;  // a recovery writes every part
    const bool main = all || (type & kMainFirmwareBit);
    const bool firm = all || (type & kNetFirmwareBit);
    const bool web = all || (type & kWebContentBit);
    const int mainShare = !main ? 0 : (firm || web) ? 65 : 100;
    stagePercent = std::clamp(stagePercent, 0, 100);
    stagePercent_ = stagePercent;
    int whole = 0;
    if (stage == Stage::MainFirmware) {
        whole = mainShare * stagePercent / 100;
    } else if (stage == Stage::BetweenStages) {
        whole = mainShare;
    } else {
        whole = mainShare + (100 - mainShare) * stagePercent / 100;
    }
    if (whole <= whole_) return;
    whole_ = whole;
    view_.SetWholeProgress(whole);
}

// The network module's stage on one scale: its set-up (steps 1 to 5, then the
// module's erase pause) a fifth, then the transfers by their share of the bytes.
int UpdateCore::NetStagePercent(int type, int step, int done, int total) {
    if (step != netStepSeen_) {
        netStepSeen_ = step;
        netStepStart_ = done;
    }
    const bool all = type < 0;
    const bool firm = all || (type & kNetFirmwareBit);
    const bool web = all || (type & kWebContentBit);
    constexpr int kSetUp = 20;
    const int firmShare = !firm ? 0 : web ? 53 : 100 - kSetUp;
    const int webShare = 100 - kSetUp - firmShare;
    if (step >= 8) return 100;
    if (step <= 5) return step <= 1 ? 0 : kSetUp * (step - 1) / 5;
    // A transfer step starts with the count of the step before (its total may
    // already be its own): until the first record has gone, nothing is known.
    const bool own = done != netStepStart_;
    const int share =
        own && total > 0 ? static_cast<int>(static_cast<long long>(std::clamp(done, 0, total)) * 100 / total) : 0;
    if (step == 6) return kSetUp + firmShare * share / 100;
    return kSetUp + firmShare + webShare * share / 100;
}

void UpdateCore::OnInitDialog() {
    LogScope scope(settings_.log);
    g_mainDialog->m_updating = false;
    view_.SetCaption(svc_.readUpDateMngTitle(folder_));
    view_.SetStatusText(LoadMessage(501));
    DetectLogViewer(folder_);
}

void UpdateCore::Box(int id) { Show(LoadMessage(id), BoxStyle::OkInformation); }

void UpdateCore::BeginRun() {
    run_ = RunOutcome{};
    netReport_.reset();
    cancelSent_ = false;
    pendingAtStart_ = 0;
    recordPort_ = 0;
    mainMarked_ = false;
    recordRefused_ = false;
    recordWhy_.clear();
    netParts_ = 0;
    whole_ = -1;
    stagePercent_ = 0;
    netStepSeen_ = -1;
    stage_.store(Stage::Checks, std::memory_order_relaxed);

    view_.SetStatusText("");
    view_.SetProgressPos(0);
    g_mainResult = 1;
    g_netResult.store(1, std::memory_order_release);
    g_lastErrorText.clear();
}

// The firmware path goes to the library in the system's 8-bit code page. One it
// cannot hold, or one longer there than the library's 260 bytes (a path of 141
// Japanese characters is 267 bytes in code page 932), is refused now, before any
// port is opened or pulsed: the check and the update agree.
bool UpdateCore::PathRefused(PreflightReport& report) {
    const std::string hexPath = platform::InFolder(folder_, "Nimbra.hex");
    std::string narrow = hexPath, unmappable;
    if (svc_.toLibraryText && !svc_.toLibraryText(hexPath, narrow, unmappable))
        run_.text = PathRefusalText(hexPath, unmappable);
    else if (narrow.size() > kMaxFirmPathBytes)
        run_.text = PathTooLongText(hexPath, narrow.size());
    else
        return false;
    run_.file = hexPath;
    run_.pathRefused = true;
    EndChecks(Outcome::PathRefused, report);
    return true;
}

int UpdateCore::FindLoggerPort(PreflightReport& report) {
    std::uint16_t table[256] = {};
    int ports = svc_.comTablePid(kLoggerProductId, table);
    // A port of the logger that cannot be used may be another update's: its checks
    // hold the port for a moment as they try it, its write throughout. Asked about
    // again before the run says that the port is refused or no logger is there.
    for (int attempt = 0; ports <= 0 && svc_.portHeldByUpdate; ++attempt) {
        std::string holder;
        const int held = svc_.portHeldByUpdate(kLoggerProductId, holder);
        if (held == 1) {
            run_.text = holder;
            EndChecks(Outcome::Busy, report);
            return 0;
        }
        if (held < 0 || attempt == kBusyPortTries) break;
        svc_.sleepMs(kBusyPortPauseMs);
        std::fill(std::begin(table), std::end(table), std::uint16_t{0});
        ports = svc_.comTablePid(kLoggerProductId, table);
    }
    if (ports <= 0 && svc_.diagnosePorts) {
        // A bridge that is there but refused is a logger that is connected: say why
        // its port cannot be used, once, rather than that none is connected.
        std::vector<PortProblem> problems = svc_.diagnosePorts(kLoggerProductId);
        report.PortsDiagnosed(problems);
        std::string refused;
        bool other = false;
        for (const PortProblem& p : problems) {
            if (p.kind == PortProblem::Other) {
                other = true;
                continue;
            }
            if (!refused.empty()) refused += '\n';
            refused += p.message;
        }
        if (!refused.empty() || other) {
            run_.text = refused;
            run_.portProblems = std::move(problems);
            EndChecks(refused.empty() ? Outcome::NoLogger : Outcome::PortUnusable, report);
            return 0;
        }
    }
    if (ports <= 0 || ports >= 2) {
        EndChecks(ports <= 0 ? Outcome::NoLogger : Outcome::SeveralLoggers, report);
        return 0;
    }
    int port = 1;
    while (port < 255 && table[port] == 0) ++port;
    return port;
}

// From here on the run may touch the logger: no second run may do so until this
// one has ended, pauses and the network-module stage included. The lock is the
// logger's (its serial number), not its port's. False when the run ended here.
bool UpdateCore::TakeLock(int port, std::uint32_t serial, bool dryRun, Preflight& p, PreflightReport& report) {
    std::string holder;
    if (dryRun) {
        // Taking nothing: a run under way holds the lock also while the port is free.
        if (svc_.lockHeld && svc_.lockHeld(port, serial, holder)) {
            run_.text = holder;
            EndChecks(Outcome::Busy, report);
            return false;
        }
    } else if (svc_.lockUpdate) {
        const UpdateLock::Result locked = svc_.lockUpdate(port, serial, holder);
        if (locked != UpdateLock::Result::Taken) {
            // Two runs unlocked could both erase the logger: none is better.
            run_.text = holder;
            EndChecks(locked == UpdateLock::Result::Held ? Outcome::Busy : Outcome::NoLock, report);
            return false;
        }
        locked_ = true;
    }
    // Read under the lock: no other run changes it now.
    if (svc_.pendingWrites) {
        const PendingWrites record = svc_.pendingWrites(port, serial);
        p.pending = record.parts & kAllParts;
        if (record.unknown) p.recordUnreadable = record.why;
    }
    // A run whose record cannot be kept would write unrecorded: refused before
    // anything is touched (the check says so too, without writing).
    std::string why;
    if (svc_.canKeepWrites && !svc_.canKeepWrites(dryRun, why)) {
        run_.text = why;
        EndChecks(Outcome::NoRecord, report);
        return false;
    }
    if (dryRun) return true;
    pendingAtStart_ = p.pending;
    recordPort_ = port;
    return true;
}

bool UpdateCore::RunPreflight(DialogData& dlg, Preflight& p, bool dryRun, PreflightReport& report) {
    p = Preflight{};
    // Without the command link every query fails and the recovery would write a
    // logger that may be fine: nothing is touched, and the user is told why. The
    // port comes first: with no bridge there, no logger is connected (and a bridge
    // whose port is refused says why); the link is the question of a logger that is.
    if (svc_.commandLinkReaches && !svc_.commandLinkReaches()) {
        p.port = FindLoggerPort(report);
        if (p.port == 0) return false;
        run_.text = LoadMessageOrOwn(3400);
        EndChecks(Outcome::NoCommandLink, report);
        return false;
    }
    report.Begun();

    dlg.m_fileFirmVer.clear();
    dlg.m_fileNetVerN.clear();
    dlg.m_fileNetVerP.clear();
    dlg.m_fileWebFirm.clear();
    dlg.m_netImageNo = 0;
    p.mng = svc_.readUpDateMng(dlg, folder_);
    report.UpDateMngRead(p);
    // A file that is there but cannot be taken (a FIFO, a huge file, an over-long
    // line) switches every part off; the run must not then end as "nothing to do".
    if (p.mng == kUpDateMngRefused) {
        run_.text = g_lastErrorText;
        EndChecks(Outcome::FileRefused, report);
        return false;
    }

    if (PathRefused(report)) return false;
    report.PathAccepted(p);
    p.port = FindLoggerPort(report);
    if (p.port == 0) return false;

    std::uint32_t serials[256] = {};
    svc_.getSerial(serials, 256, kLoggerProductId, 1);
    p.serial = serials[0];
    report.SerialRead(p);
    g_deviceSerial = p.serial;
    if (!TakeLock(p.port, p.serial, dryRun, p, report)) return false;

    p.power = svc_.getNimbraStatus();
    report.PowerRead(p);
    if (p.power == kPowerBattery) {
        EndChecks(Outcome::NoAcAdapter, report);
        return false;
    }

    if (!dryRun) {
        g_mainHexPath = platform::InFolder(folder_, "Nimbra.hex");
        g_webImagePath = platform::InFolder(folder_, "Nimbra.img");
        g_comPort = static_cast<std::uint16_t>(p.port);
    }

    for (int attempt = 0; attempt < 10; ++attempt) {
        view_.PumpMessages();
        dlg.m_updateType = svc_.getFirmVer(dlg);
        if (dlg.m_updateType != kFirmVerNoNetVersion) break;
        svc_.sleepMs(500);
    }
    p.updateType = dlg.m_updateType;
    report.VersionsRead(p);

    // Closed while the queries dispatched messages: the program is ending.
    if (dialogEnded_) {
        EndChecks(Outcome::Stopped, report);
        return false;
    }

    // A part whose write was cut off may start and report the new version all the
    // same: the record, not the version, decides that it is rewritten. (A failed
    // query rewrites everything anyway; a missing module version ends the run.)
    if (!p.recordUnreadable.empty()) report.RecordUnreadable(p.recordUnreadable);
    if (p.updateType >= 0 && p.pending != 0) {
        p.unfinished = p.pending & ~p.updateType;
        if (p.unfinished != 0) {
            p.updateType |= p.pending;
            dlg.m_updateType = p.updateType;
            report.UnfinishedAdded(p.unfinished);
        }
    }
    return true;
}

bool UpdateCore::RunCheck(DialogData& dlg, Preflight& found, PreflightReport& report) {
    if (inSequence_) return false;
    LogScope scope(settings_.log);
    SequenceGuard guard(inSequence_);
    run_ = RunOutcome{};
    stage_.store(Stage::Checks, std::memory_order_relaxed);
    const bool through = RunPreflight(dlg, found, true, report);
    stage_.store(Stage::Idle, std::memory_order_relaxed);
    return through;
}

void UpdateCore::OnBnClickedUpdate() {
    // Messages are dispatched during the version queries; a click then must not
    // start a second run on top of this one.
    if (inSequence_) return;
    LogScope scope(settings_.log);
    SequenceGuard guard(inSequence_);
    DialogData& dlg = *g_mainDialog;
    BeginRun();
    ShownReport report(*this);
    Preflight found;
    mainOnlyAccepted_ = false;
    if (!RunPreflight(dlg, found, false, report)) {
        // The command link does not reach the logger, and the person chose to
        // rewrite its main firmware alone: that run follows as a run of its own.
        if (mainOnlyAccepted_ && !dialogEnded_) {
            mainOnlyAccepted_ = false;
            RunMainFirmwareOnly();
        }
        return;
    }

    const int type = dlg.m_updateType;
    if (type == 0) {
        WriteLog(LoadMessage(1008));
        Box(1008);
        Finish(Outcome::NothingToDo);
        return;
    }
    if (type < 0) {
        WriteLog(LoadMessage(1009));
        if (type == kFirmVerNoNetVersion) {
            Box(1009);
            Finish(Outcome::VersionQueryFailed);
            return;
        }
        // No versions at all (a logger left in its boot loader by a write that was
        // cut off answers nothing): the box says why and what follows, before the
        // rewrite of every part starts.
        Show(LoadMessage(1009) + "\n" + LoadMessageOrOwn(3640), BoxStyle::OkInformation);
    }
    if (StopRequested()) {
        StopBeforeStage();
        return;
    }

    WriteLog(FormatMessage("UpdateType = %d", {type}));
    // The module's images are read now, before anything is touched: not after the
    // main firmware has been erased and rewritten, nor after a module-only run has
    // sent the logger its reset pulse. A run that cannot end must not begin.
    if (svc_.checkNetImages && (type < 0 || (type & (kPartNetFirm | kPartWeb)))) {
        std::string failure;
        if (svc_.checkNetImages(folder_, type, dlg.m_netImageNo, failure) != 0) {
            run_.text = failure;
            WriteLog(failure);
            view_.SetStatusText(failure);
            Show(failure, BoxStyle::Ok);
            Finish(Outcome::FileRefused);
            return;
        }
    }
    if (type < 0) {
        WriteLog("Main Firm Update(Recovoer)");  // spelled so in the log, which readers match; kept
        StartMainFirmUpdate();
    } else if (type & 0x1) {
        WriteLog("Main Firm Update");
        StartMainFirmUpdate();
    } else {
        WriteLog("iChip Firm Update");
        StartIChipFirmUpdate();
    }
}

void UpdateCore::OnMainFirmwareOnly() {
    if (inSequence_) return;
    LogScope scope(settings_.log);
    SequenceGuard guard(inSequence_);
    RunMainFirmwareOnly();
}

void UpdateCore::RunMainFirmwareOnly() {
    DialogData& dlg = *g_mainDialog;
    BeginRun();
    ShownReport report(*this);
    dlg.m_netImageNo = 0;
    WriteLog("Start Update");

    if (PathRefused(report)) return;
    const int loggerPort = FindLoggerPort(report);
    if (loggerPort == 0) return;
    // The serial number names the lock where the command link gives one (the
    // virtual bus); a real logger here has none, and its bridge names it instead.
    std::uint32_t serials[256] = {};
    if (svc_.getSerial && (!svc_.commandLinkReaches || svc_.commandLinkReaches()))
        svc_.getSerial(serials, 256, kLoggerProductId, 1);
    g_deviceSerial = serials[0];
    Preflight found;
    found.port = loggerPort;
    found.serial = serials[0];
    if (!TakeLock(loggerPort, serials[0], false, found, report)) return;
    if (!found.recordUnreadable.empty()) report.RecordUnreadable(found.recordUnreadable);
    g_comPort = static_cast<std::uint16_t>(loggerPort);
    g_mainHexPath = platform::InFolder(folder_, "Nimbra.hex");
    // UpdateType 1: the completion after the write is that of a main-firmware-only
    // update (reset, "complete"), with no standby confirmation over the link.
    dlg.m_updateType = kMainFirmwareBit;
    run_.mainFirmwareOnly = true;
    if (StopRequested()) {
        StopBeforeStage();
        return;
    }
    WriteLog(FormatMessage("UpdateType = %d", {kMainFirmwareBit}));
    WriteLog("Main Firm Update");
    StartMainFirmUpdate();
}

void UpdateCore::StartMainFirmUpdate() {
    LogScope scope(settings_.log);
    view_.EnableUpdateButton(false);
    g_mainDialog->m_updating = true;
    stage_.store(Stage::MainFirmware, std::memory_order_relaxed);
    WriteLog("Main Firm Update Start");
    view_.StartTimer(IDT_MAIN_UPDATE, 1000);

    // The path goes to the library in its 8-bit code page (UTF-8 on Linux, the
    // ANSI code page on Windows). One that does not fit the library's buffer fails
    // the run instead of being cut to a name that may well exist and be the wrong
    // file; the bytes counted are those the library gets.
    run_.mainUntouched = false;
    run_.pathRefused = false;
    run_.mainWritten = false;
    run_.library = FlashRunWords{};
    std::string path = g_mainHexPath;
    if (svc_.toLibraryText) {
        std::string narrow, unmappable;
        if (!svc_.toLibraryText(g_mainHexPath, narrow, unmappable)) {
            WriteLog("[Main] Path Not In Code Page: " + std::string(g_mainHexPath));
            run_.mainUntouched = run_.pathRefused = true;
            g_mainResult = -1;
            return;
        }
        path = std::move(narrow);
    }
    if (path.size() > kMaxFirmPathBytes) {
        WriteLog("[Main] Path Too Long");
        run_.mainUntouched = run_.pathRefused = true;
        g_mainResult = -1;
        return;
    }
    char buffer[kMaxFirmPathBytes + 1] = {};
    std::memcpy(buffer, path.data(), path.size());

    // The mark is made from the pump, as the erase is about to go out: should the
    // write not end, the next run knows.
    svc_.setMessagePump(&UpdateCore::PumpDuringFlash, this);
    const int result =
        svc_.flashUpdate(buffer, g_comPort, "Korvat USB-UART Controller", "0001", 512, 1);
    // The library keeps its words per thread: asked now, on the thread that ran it.
    if (svc_.flashRunWords) run_.library = svc_.flashRunWords();
    run_.code = result;
    run_.mainWritten = result == 0;
    if (result == KORVATSARNUPDATE_HEX_CONVERT_FAILED) run_.file = g_mainHexPath;
    if (settings_.mainFirmwareEnded) settings_.mainFirmwareEnded(run_);
    svc_.setMessagePump(nullptr, nullptr);
    if (result == KORVATSARNUPDATE_OK || result == KORVATSARNUPDATE_LEAVE_BOOT_MODE_FAILED) {
        // Written and verified (only leaving boot mode may have failed afterwards).
        ClearWrites(kPartMain);
    } else {
        int step = 0, percent = 0;
        svc_.getStatus(&step, &percent);
        run_.mainUntouched = step < KORVATSARNUPDATE_STEP_ERASE;
        // A pump that never saw the erase step: marked now, late but kept.
        if (!run_.mainUntouched) MarkMainAtErase(step);
        // Marked, then stopped before the erase: the old firmware stands, unless an
        // earlier run had already left it unfinished.
        if (run_.mainUntouched && mainMarked_ && !recordRefused_ && !(pendingAtStart_ & kPartMain))
            ClearWrites(kPartMain);
    }
    g_mainResult = result;
}

void UpdateCore::StartIChipFirmUpdate() {
    LogScope scope(settings_.log);
    DialogData& dlg = *g_mainDialog;
    view_.EnableUpdateButton(false);
    dlg.m_updating = true;
    stage_.store(Stage::NetModule, std::memory_order_relaxed);
    dlg.m_progressDone = 0;
    g_netStep = 0;
    WriteLog(FormatMessage("iChip Firm Update Start(%d)", {dlg.m_netImageNo}));
    const int type = dlg.m_updateType;
    netParts_ = type < 0 ? (kPartNetFirm | kPartWeb) : (type & (kPartNetFirm | kPartWeb));
    std::string why;
    if (!MarkWrites(netParts_, why)) {
        stage_.store(Stage::Idle, std::memory_order_relaxed);
        EndWithoutRecord(why);
        return;
    }
    // The worker runs on with its own copy: its images from the firmware folder, its
    // lines to the run's receiver, and a report of what it could not use.
    net::NetWorkerSettings worker = settings_.netWorker;
    worker.imageFolder = folder_;
    worker.log = settings_.log;
    netReport_ = std::make_shared<net::NetWorkerReport>();
    worker.report = netReport_;
    svc_.startNetWorker(dlg.m_netImageNo, worker);
    view_.StartTimer(IDT_NET_UPDATE, 1000);
}

void UpdateCore::OnTimer(int id) {
    LogScope scope(settings_.log);
    if (id == IDT_MAIN_UPDATE) OnMainTimer();
    else if (id == IDT_NET_UPDATE) OnNetTimer();
}

void UpdateCore::OnMainTimer() {
    DialogData& dlg = *g_mainDialog;
    int step = 0;
    int percent = 0;
    svc_.getStatus(&step, &percent);

    std::string text;
    int stagePercent = 0;  // of the whole main-firmware stage, writing and verifying
    if (step >= 0 && step <= 6) {
        text = LoadMessage(2000 + step);
    } else if (step == 7) {
        text = FormatMessage(LoadMessage(2007), {percent});
        view_.SetProgressPos(percent / 2);
        stagePercent = percent / 2;
    } else if (step == 8) {
        text = FormatMessage(LoadMessage(2008), {percent});
        view_.SetProgressPos(percent / 2 + 50);
        stagePercent = percent / 2 + 50;
    } else if (step == 9 || step == 10) {
        text = LoadMessage(2000 + step);
        stagePercent = 100;
    } else {
        text = LoadMessage(2011);
    }
    ReportWhole(Stage::MainFirmware, stagePercent);
    view_.SetStatusText(WithStopNotice(text));
    WriteLog(text);

    const int result = g_mainResult;
    if (result > 0) return;

    view_.KillTimer(IDT_MAIN_UPDATE);
    dlg.m_updating = false;
    // A library run that ended before it touched the logger (the file refused, the
    // port not opened, another bridge: its step still 0) leaves a logger that may be
    // measuring: restarting it would cut that short for nothing.
    if (result < 0 && (step == 0 || run_.pathRefused)) {
        WriteLog("[Main] Logger Not Touched");
    } else {
        svc_.sleepMs(3000);
        svc_.resetLogger(g_comPort, 1, 0);
    }

    if (result < 0 && recordRefused_) {
        // Stopped before its erase because the record could not be kept.
        EndWithoutRecord(recordWhy_);
        return;
    }
    if (result < 0) {
        const std::string failed = FormatMessage(LoadMessage(1003), {result});
        view_.SetStatusText(failed);
        WriteLog(failed);
        view_.EnableUpdateButton(true);
        // A run stopped on request (before the erase at a step, after it at a block)
        // ends as stopped; other failures as failed.
        const bool stopped = StopRequested() && result <= KORVATSARNUPDATE_BOOT_MODE_FAILED &&
                             result >= KORVATSARNUPDATE_VERIFY_FAILED;
        Finish(stopped ? Outcome::Stopped : Outcome::MainFailed, result);
        return;
    }

    if (dlg.m_updateType == 1) {
        view_.SetProgressPos(100);
        ReportWhole(Stage::MainFirmware, 100);
        // Written and verified, but what the logger now reports cannot be read here.
        const bool unconfirmed = run_.mainFirmwareOnly && settings_.offerMainFirmwareOnly;
        view_.SetStatusText(unconfirmed ? LoadMessage(1004) + "\n" + LoadMessageOrOwn(3402) : LoadMessage(1004));
        WriteLog(LoadMessage(1004));
        view_.EnableUpdateButton(true);
        Box(1004);
        Finish(Outcome::Updated);
        return;
    }

    stage_.store(Stage::BetweenStages, std::memory_order_relaxed);
    ReportWhole(Stage::BetweenStages, 0);
    svc_.sleepMs(3000);
    view_.SetProgressPos(100);
    for (int attempt = 0; attempt < 10; ++attempt) {
        view_.PumpMessages();
        svc_.sleepMs(10);
        if (StopRequested() || dialogEnded_) {
            StopBeforeStage();
            return;
        }
        if (svc_.confirmStandby() == 0) {
            if (dialogEnded_ || StopRequested()) {
                StopBeforeStage();
                return;
            }
            StartIChipFirmUpdate();
            return;
        }
    }
    // The code alone does not say what happened: the logger stopped answering.
    run_.text = LoadMessage(3202);
    const std::string failed = FormatMessage(LoadMessage(1003), {kStandbyError});
    view_.SetStatusText(failed);
    WriteLog(failed);
    view_.EnableUpdateButton(true);
    Finish(Outcome::StandbyNotConfirmed, kStandbyError);
}

void UpdateCore::OnNetTimer() {
    DialogData& dlg = *g_mainDialog;
    const int result = g_netResult.load(std::memory_order_acquire);

    if (result == 0) {
        view_.KillTimer(IDT_NET_UPDATE);
        svc_.sleepMs(3000);
        svc_.resetLogger(g_comPort, 1, 0);
        // The closing command has gone out, but only the logger can say that the
        // module took it: until it reports the new version the mark stays.
        if (ModuleConfirmed()) {
            ClearWrites(netParts_);
        } else {
            WriteLog("[Record] iChip Write Not Confirmed");
            Show(LoadMessage(3562), BoxStyle::OkInformation);
        }
        dlg.m_updating = false;
        view_.SetProgressPos(100);
        ReportWhole(Stage::NetModule, 100);
        view_.SetStatusText(LoadMessage(1004));
        view_.EnableUpdateButton(true);
        WriteLog(LoadMessage(1004));
        Box(1004);
        Finish(Outcome::Updated);
        return;
    }
    if (result < 0) {
        // Failed before the erase command was built (an image refused, no update mode,
        // no start marker or prompt): the module keeps what it had.
        const int failedAt = g_netStep.load();
        if (failedAt < 4) ClearWrites(netParts_ & ~pendingAtStart_);
        view_.KillTimer(IDT_NET_UPDATE);
        dlg.m_updating = false;
        // Failed before it asked the logger anything (an image refused): a logger
        // that may be measuring is not restarted for nothing.
        if (failedAt == 0) {
            WriteLog("[iChip] Logger Not Touched");
        } else {
            svc_.sleepMs(3000);
            svc_.resetLogger(g_comPort, 1, 0);
        }
        view_.EnableUpdateButton(true);
        // The worker has published its text and report before its result and changes
        // them no more.
        const std::string errorText = g_lastErrorText;
        if (netReport_) {
            run_.openProblem = netReport_->openProblem;
            run_.file = netReport_->refusedImage;
        }
        Show(errorText, BoxStyle::Ok);
        view_.SetStatusText(errorText);
        Show(FormatMessage(LoadMessage(1003), {result}), BoxStyle::Ok);
        Finish(Outcome::NetFailed, result);
        return;
    }

    const int step = g_netStep;
    const int done = dlg.m_progressDone;
    const int total = dlg.m_progressTotal;
    ReportWhole(Stage::NetModule, NetStagePercent(dlg.m_updateType, step, done, total));
    std::string text = FormatMessage(LoadMessage(2020), {step, 8});
    view_.SetStatusText(WithStopNotice(text));
    if (done != 0) text = FormatMessage(LoadMessage(2020), {done, total});
    WriteLog(text);
    if (total != 0) view_.SetProgressPos(static_cast<int>(static_cast<long long>(done) * 100 / total));
}

bool UpdateCore::OnBnClickedOk() {
    LogScope scope(settings_.log);
    // Already stopping: the window goes as soon as the logger is safe.
    if (closeRequested_) return false;
    if (!g_mainDialog->m_updating) return true;
    if (view_.ShowMessageBox(LoadMessage(1005), BoxStyle::YesNo) != BoxAnswer::Yes) return false;
    if (closeRequested_) return false;  // a signal asked the same while the box was up
    // The network-module stage goes on while the question is up and may have ended.
    if (!g_mainDialog->m_updating) {
        if (run_.outcome != Outcome::Updated) view_.ShowMessageBox(LoadMessage(1006), BoxStyle::Ok);
        return true;
    }
    StopForClose(false);
    return false;
}

void UpdateCore::RequestClose() {
    LogScope scope(settings_.log);
    if (closeRequested_) return;
    if (g_mainDialog->m_updating) StopForClose(true);
    else view_.EndDialog();
}

}  // namespace nimbra::core
