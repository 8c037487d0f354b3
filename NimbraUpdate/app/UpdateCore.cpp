#include "UpdateCore.h"

#include <cstring>

#include "AppHelpers.h"
#include "ProgramFolder.h"

namespace nimbra {

namespace {

struct SequenceGuard {
    bool& flag;
    explicit SequenceGuard(bool& f) : flag(f) { flag = true; }
    ~SequenceGuard() { flag = false; }
};

}  // namespace

UpdateCore::UpdateCore(DialogView& view, UpdateServices services) : view_(view), svc_(std::move(services)) {}

UpdateCore::~UpdateCore() {
    if (locked_ && svc_.unlockUpdate) svc_.unlockUpdate();
}

void UpdateCore::Finish(Outcome outcome, int code) {
    outcome_ = outcome;
    outcomeCode_ = code;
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
    const int id = CurrentStage() == Stage::NetModule ? 3211 : 3210;
    return text.empty() ? LoadMessage(id) : text + "\n" + LoadMessage(id);
}

// A stop request seen before a stage starts: nothing more is written.
void UpdateCore::StopBeforeStage() {
    WriteLog("Update Stopped");
    g_mainDialog->m_updating = false;
    view_.EnableUpdateButton(true);
    Finish(Outcome::Stopped);
}

// The flash library's message pump, registered for the duration of its call. A
// stop request reaches the library from here: its cancel request belongs to the
// thread that runs the update, which is this one.
void UpdateCore::PumpDuringFlash(void* context) {
    auto* core = static_cast<UpdateCore*>(context);
    if (core->StopRequested() && !core->cancelSent_) {
        core->cancelSent_ = true;
        if (core->svc_.cancelFlash) core->svc_.cancelFlash();
    }
    core->view_.PumpMessages();
}

void UpdateCore::OnInitDialog() {
    g_mainDialog->m_updating = false;
    view_.SetCaption(svc_.readUpDateMngTitle());
    view_.SetStatusText(LoadMessage(501));
    DetectLogViewer();
}

void UpdateCore::Box(int id) { Show(LoadMessage(id), BoxStyle::OkInformation); }

void UpdateCore::OnBnClickedUpdate() {
    // Messages are dispatched during the version queries; a click then must not
    // start a second run on top of this one.
    if (inSequence_) return;
    SequenceGuard guard(inSequence_);
    DialogData& dlg = *g_mainDialog;
    outcome_ = Outcome::None;
    outcomeCode_ = 0;
    outcomeText_.clear();
    cancelSent_ = false;
    stage_.store(Stage::Checks, std::memory_order_relaxed);

    view_.SetStatusText("");
    view_.SetProgressPos(0);
    g_mainResult = 1;
    g_netResult.store(1, std::memory_order_release);
    g_lastErrorText.clear();
    dlg.m_fileFirmVer.clear();
    dlg.m_fileNetVerN.clear();
    dlg.m_fileNetVerP.clear();
    dlg.m_fileWebFirm.clear();
    dlg.m_netImageNo = 0;
    const int mng = svc_.readUpDateMng(dlg);
    WriteLog("Start Update");
    // A file that is there but cannot be taken (a FIFO, a huge file, an over-long
    // line) switches every part off; the run must not then end as "nothing to do".
    if (mng == -2) {
        outcomeText_ = g_lastErrorText;
        Show(g_lastErrorText, BoxStyle::Ok);
        Finish(Outcome::FileRefused);
        return;
    }

    // The firmware path goes to the library in the system's 8-bit code page. One it
    // cannot hold is refused now, before any port is opened or pulsed.
    {
        const std::string hexPath = platform::InFolder(GetModuleFolder(), "Nimbra.hex");
        std::string narrow, unmappable;
        if (svc_.toLibraryText && !svc_.toLibraryText(hexPath, narrow, unmappable)) {
            outcomeText_ = PathRefusalText(hexPath, unmappable);
            view_.SetStatusText(outcomeText_);
            WriteLog("[Main] Path Not In Code Page: " + hexPath);
            view_.ShowMessageBox(outcomeText_, BoxStyle::Ok);
            Finish(Outcome::PathRefused);
            return;
        }
    }

    std::uint16_t table[256] = {};
    const int ports = svc_.comTablePid(kLoggerProductId, table);
    if (ports <= 0 || ports >= 2) {
        const int id = ports <= 0 ? 1000 : 1001;
        Box(id);
        WriteLog(LoadMessage(id));
        Finish(ports <= 0 ? Outcome::NoLogger : Outcome::SeveralLoggers);
        return;
    }

    // From here on the run may touch the logger: no second run may do so until
    // this one has ended, pauses and the network-module stage included.
    if (svc_.lockUpdate) {
        int port = 0;
        while (port < 255 && table[port] == 0) ++port;
        std::string holder;
        const int locked = svc_.lockUpdate(port, holder);
        if (locked == -1) {
            outcomeText_ = holder;
            Show(LoadMessage(1012) + "\n" + holder, BoxStyle::OkInformation);
            WriteLog("[Lock] Update Running: " + holder);
            Finish(Outcome::Busy);
            return;
        }
        locked_ = locked == 0;
        if (locked != 0) WriteLog("[Lock] No Update Lock");
    }

    std::uint32_t serials[256] = {};
    svc_.getSerial(serials, 256, kLoggerProductId, 1);
    if (serials[0] == 0) {
        Box(1007);
        WriteLog(LoadMessage(1007));
    }
    g_deviceSerial = serials[0];

    const int power = svc_.getNimbraStatus();
    if (power == -1) {
        Box(1010);
        WriteLog(LoadMessage(1010));
    } else if (power == 0) {
        Box(1011);
        WriteLog(LoadMessage(1011));
        Finish(Outcome::NoAcAdapter);
        return;
    }

    const std::string folder = GetModuleFolder();
    g_mainHexPath = platform::InFolder(folder, "Nimbra.hex");
    g_webImagePath = platform::InFolder(folder, "Nimbra.img");

    for (int port = 0; port < 256; ++port) {
        if (table[port] != 0) {
            g_comPort = static_cast<std::uint16_t>(port);
            break;
        }
    }

    for (int attempt = 0; attempt < 10; ++attempt) {
        view_.PumpMessages();
        dlg.m_updateType = svc_.getFirmVer(dlg);
        if (dlg.m_updateType != -2) break;
        svc_.sleepMs(500);
    }

    // Closed while the queries dispatched messages: the program is ending.
    if (dialogEnded_) {
        Finish(Outcome::Stopped);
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
        Box(1009);
        if (type == -2) {
            Finish(Outcome::VersionQueryFailed);
            return;
        }
    }
    if (StopRequested()) {
        StopBeforeStage();
        return;
    }

    WriteLog(FormatMessage("UpdateType = %d", {type}));
    if (type < 0) {
        WriteLog("Main Firm Update(Recovoer)");
        StartMainFirmUpdate();
    } else if (type & 0x1) {
        WriteLog("Main Firm Update");
        StartMainFirmUpdate();
    } else {
        WriteLog("iChip Firm Update");
        StartIChipFirmUpdate();
    }
}

void UpdateCore::StartMainFirmUpdate() {
    view_.EnableUpdateButton(false);
    g_mainDialog->m_updating = true;
    stage_.store(Stage::MainFirmware, std::memory_order_relaxed);
    WriteLog("Main Firm Update Start");
    view_.StartTimer(IDT_MAIN_UPDATE, 1000);

    // The path goes to the library in its 8-bit code page (UTF-8 on Linux, the
    // ANSI code page on Windows). One that does not fit the library's buffer fails
    // the run instead of being cut to a name that may well exist and be the wrong
    // file; the bytes counted are those the library gets.
    std::string path = g_mainHexPath;
    if (svc_.toLibraryText) {
        std::string narrow, unmappable;
        if (!svc_.toLibraryText(g_mainHexPath, narrow, unmappable)) {
            WriteLog("[Main] Path Not In Code Page: " + std::string(g_mainHexPath));
            g_mainResult = -1;
            return;
        }
        path = std::move(narrow);
    }
    if (path.size() > kMaxFirmPathBytes) {
        WriteLog("[Main] Path Too Long");
        g_mainResult = -1;
        return;
    }
    char buffer[kMaxFirmPathBytes + 1] = {};
    std::memcpy(buffer, path.data(), path.size());

    svc_.setMessagePump(&UpdateCore::PumpDuringFlash, this);
    const int result =
        svc_.flashUpdate(buffer, g_comPort, "Korvat USB-UART Controller", "0001", 512, 1);
    svc_.setMessagePump(nullptr, nullptr);
    g_mainResult = result;
}

void UpdateCore::StartIChipFirmUpdate() {
    DialogData& dlg = *g_mainDialog;
    view_.EnableUpdateButton(false);
    dlg.m_updating = true;
    stage_.store(Stage::NetModule, std::memory_order_relaxed);
    dlg.m_progressDone = 0;
    g_netStep = 0;
    WriteLog(FormatMessage("iChip Firm Update Start(%d)", {dlg.m_netImageNo}));
    svc_.startNetWorker(dlg.m_netImageNo);
    view_.StartTimer(IDT_NET_UPDATE, 1000);
}

void UpdateCore::OnTimer(int id) {
    if (id == IDT_MAIN_UPDATE) OnMainTimer();
    else if (id == IDT_NET_UPDATE) OnNetTimer();
}

void UpdateCore::OnMainTimer() {
    DialogData& dlg = *g_mainDialog;
    int step = 0;
    int percent = 0;
    svc_.getStatus(&step, &percent);

    std::string text;
    if (step >= 0 && step <= 6) {
        text = LoadMessage(2000 + step);
    } else if (step == 7) {
        text = FormatMessage(LoadMessage(2007), {percent});
        view_.SetProgressPos(percent / 2);
    } else if (step == 8) {
        text = FormatMessage(LoadMessage(2008), {percent});
        view_.SetProgressPos(percent / 2 + 50);
    } else if (step == 9 || step == 10) {
        text = LoadMessage(2000 + step);
    } else {
        text = LoadMessage(2011);
    }
    view_.SetStatusText(WithStopNotice(text));
    WriteLog(text);

    const int result = g_mainResult;
    if (result > 0) return;

    view_.KillTimer(IDT_MAIN_UPDATE);
    dlg.m_updating = false;
    svc_.sleepMs(3000);
    svc_.resetLogger(g_comPort, 1, 0);

    if (result < 0) {
        const std::string failed = FormatMessage(LoadMessage(1003), {result});
        view_.SetStatusText(failed);
        WriteLog(failed);
        view_.EnableUpdateButton(true);
        // A write cut short on request ends as stopped; other failures as failed.
        const bool cut = StopRequested() && (result == -15 || result == -16);
        Finish(cut ? Outcome::Stopped : Outcome::MainFailed, result);
        return;
    }

    if (dlg.m_updateType == 1) {
        view_.SetProgressPos(100);
        view_.SetStatusText(LoadMessage(1004));
        WriteLog(LoadMessage(1004));
        view_.EnableUpdateButton(true);
        Box(1004);
        Finish(Outcome::Updated);
        return;
    }

    stage_.store(Stage::BetweenStages, std::memory_order_relaxed);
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
        dlg.m_updating = false;
        svc_.sleepMs(3000);
        svc_.resetLogger(g_comPort, 1, 0);
        view_.SetProgressPos(100);
        view_.SetStatusText(LoadMessage(1004));
        view_.EnableUpdateButton(true);
        WriteLog(LoadMessage(1004));
        Box(1004);
        Finish(Outcome::Updated);
        return;
    }
    if (result < 0) {
        view_.KillTimer(IDT_NET_UPDATE);
        dlg.m_updating = false;
        svc_.sleepMs(3000);
        svc_.resetLogger(g_comPort, 1, 0);
        view_.EnableUpdateButton(true);
        // The worker has published its text before its result and changes it no more.
        const std::string errorText = g_lastErrorText;
        Show(errorText, BoxStyle::Ok);
        view_.SetStatusText(errorText);
        Show(FormatMessage(LoadMessage(1003), {result}), BoxStyle::Ok);
        Finish(Outcome::NetFailed, result);
        return;
    }

    const int step = g_netStep;
    const int done = dlg.m_progressDone;
    const int total = dlg.m_progressTotal;
    std::string text = FormatMessage(LoadMessage(2020), {step, 8});
    view_.SetStatusText(WithStopNotice(text));
    if (done != 0) text = FormatMessage(LoadMessage(2020), {done, total});
    WriteLog(text);
    if (total != 0) view_.SetProgressPos(static_cast<int>(static_cast<long long>(done) * 100 / total));
}

bool UpdateCore::OnBnClickedOk() {
    // Already stopping: the window goes as soon as the logger is safe.
    if (closeRequested_) return false;
    if (!g_mainDialog->m_updating) return true;
    if (view_.ShowMessageBox(LoadMessage(1005), BoxStyle::YesNo) != BoxAnswer::Yes) return false;
    if (closeRequested_) return false;  // a signal asked the same while the box was up
    // The network-module stage goes on while the question is up and may have ended.
    if (!g_mainDialog->m_updating) {
        if (outcome_ != Outcome::Updated) view_.ShowMessageBox(LoadMessage(1006), BoxStyle::Ok);
        return true;
    }
    StopForClose(false);
    return false;
}

void UpdateCore::RequestClose() {
    if (closeRequested_) return;
    if (g_mainDialog->m_updating) StopForClose(true);
    else view_.EndDialog();
}

}  // namespace nimbra
