// The network-module worker thread and its launcher.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/AppHelpers.h"
#include "device/DeviceQueries.h"
#include "common/DialogView.h"
#include "common/Globals.h"
#include "netmodule/NetModule.h"
#include "platform/ProgramFolder.h"

using namespace nimbra::device;

namespace nimbra::net {

namespace {

constexpr int kLinkBufferBytes = 16384;
constexpr int kLinkBaud = 115200;
constexpr int kMarkerPollMs = 100;
constexpr int kEraseBlockBytes = 64;

constexpr int kUpdateFirmBit = 2;
constexpr int kUpdateWebBit = 4;

constexpr const char* kEraseBoth = "E 4,5,6,7,8,9,10,11,12,13,14,15,18,19,20,21\r";
constexpr const char* kEraseFirm = "E 4,5,6,7,8,9,10,11,12,13,14,15\r";
constexpr const char* kEraseWeb = "E 18,19,20,21\r";
constexpr unsigned char kClosingCommand[3] = {'S', '\r', 0};

void LogImageChoice(int imageNo, std::uint32_t serial) {
    char line[96];
    if (serial == 0) {
        std::snprintf(line, sizeof line, "Net Image %d: no image number and no serial number", imageNo);
    } else {
        std::snprintf(line, sizeof line, "Net Image %d: chosen by serial number 0x%08X", imageNo,
                      static_cast<unsigned>(serial));
    }
    WriteLog(line);
}

std::string Format(const char* format, const std::string& argument) {
    char buffer[1024];
    std::snprintf(buffer, sizeof buffer, format, argument.c_str());
    return buffer;
}

class Worker {
public:
    Worker(std::intptr_t parameter, const NetWorkerSettings& settings) : settings_(settings), parameter_(parameter) {}

    void Run();

private:
    void SetStep(int step) {
        g_netStep.store(step);
        if (settings_.stepObserver) settings_.stepObserver(step, settings_.stepObserverContext);
    }
    // The result is the last shared write of every path: whoever sees it sees the
    // text, the step and the progress that came before.
    static void Publish(int result) { g_netResult.store(result, std::memory_order_release); }

    void CloseLink() {
        if (link_) KorvatSarnUsbSerialEx_CloseComm(link_);
        link_ = nullptr;
    }
    // Closes the link, puts the text in place, logs it, then publishes the failure.
    void Fail(const std::string& text) {
        CloseLink();
        g_lastErrorText = text;
        WriteLog(text);
        Publish(-1);
    }
    // A file that does not open, or cannot be sent, before anything went to the logger.
    void FailWithBox(const std::string& path, const std::string& text) {
        g_lastErrorText = text;
        if (settings_.report) settings_.report->refusedImage = path;
        WriteLog(text);
        Publish(-1);
        ShowBox(text, BoxStyle::Ok);
    }
    bool CheckImages(bool sendFirm, bool sendWeb, const std::string& firmPath);
    // Where an image that did not open is told to the core; nowhere without a report.
    std::string* OpenProblem() const { return settings_.report ? &settings_.report->openProblem : nullptr; }

    const NetWorkerSettings settings_;
    const std::intptr_t parameter_;
    NetLink link_ = nullptr;
};

// Both images are read and checked before the update request: a file that cannot
// be sent whole must not cost the module the contents the erase would take.
bool Worker::CheckImages(bool sendFirm, bool sendWeb, const std::string& firmPath) {
    NetImage image;
    std::string failure;
    if (sendFirm && LoadNetImage(firmPath, NetImageKind::Firmware, image, failure, OpenProblem()) != 0) {
        FailWithBox(firmPath, failure);
        return false;
    }
    const std::string webPath = g_webImagePath;
    if (sendWeb && LoadNetImage(webPath, NetImageKind::Web, image, failure, OpenProblem()) != 0) {
        FailWithBox(webPath, failure);
        return false;
    }
    return true;
}

void Worker::Run() {
    DialogData& dlg = *g_mainDialog;
    const int updateType = dlg.m_updateType.load();
    const bool sendFirm = (updateType & kUpdateFirmBit) != 0;
    const bool sendWeb = (updateType & kUpdateWebBit) != 0;

    // Without an image number (the recovery path) the serial number decides, so
    // the module gets the image its next version check expects.
    const std::uint32_t serial = g_deviceSerial.load();
    const int imageNo = sendFirm ? ChooseNetImageNo(parameter_, serial) : (parameter_ == 809 ? 809 : 810);
    if (sendFirm && parameter_ == 0) LogImageChoice(imageNo, serial);
    const std::string firmPath =
        NetFirmImagePath(settings_.imageFolder.empty() ? GetModuleFolder() : settings_.imageFolder, imageNo);
    WriteLog(Format("Write Firm(%s)", firmPath));

    if (!CheckImages(sendFirm, sendWeb, firmPath)) return;

    SetStep(1);
    if (SendIChipUpdateRequest() < 0) {
        Publish(-1);  // the request has put its own text in place and logged it
        return;
    }

    WriteLog("Open com(115200)");
    if (KorvatSarnUsbSerialEx_OpenComm(g_comPort.load(), kLinkBufferBytes, kLinkBufferBytes, kLinkBaud, &link_) != 0) {
        link_ = nullptr;
        Fail("[115200] Com Open Error");
        return;
    }
    SetStep(2);
    dlg.m_progressTotal.store(100);
    dlg.m_progressDone.store(20);

    unsigned char marker[64] = {};
    KorvatSarnUsbSerialEx_ReadCommWait(link_, settings_.markerWaitMs, marker, 3, kMarkerPollMs);
    if (marker[0] != '$' || marker[1] != '$' || marker[2] != '$') {
        Fail("[115200] $$$ Recv Error");
        return;
    }
    dlg.m_progressDone.fetch_add(10);
    SetStep(3);
    if (WaitPrompt(link_) == -1) {
        Fail("[115200] Prompt Error");
        return;
    }

    dlg.m_progressDone.fetch_add(10);
    SetStep(4);
    unsigned char erase[kEraseBlockBytes] = {};
    const char* command = sendFirm && sendWeb ? kEraseBoth : sendFirm ? kEraseFirm : kEraseWeb;
    std::memcpy(erase, command, std::strlen(command));
    KorvatSarnUsbSerialEx_FlushComm(link_, 0);
    KorvatSarnUsbSerialEx_FlushComm(link_, 1);
    KorvatSarnUsbSerialEx_WriteComm(link_, erase, kEraseBlockBytes);
    SetStep(5);
    if (WaitPrompt(link_) == -1) {
        Fail("[Erace] Prompt Error");  // spelled so in the log, which readers match; kept
        return;
    }

    // The module is still busy after it has answered the erase.
    std::this_thread::sleep_for(std::chrono::milliseconds(settings_.erasePauseMs));

    if (sendFirm) {
        SetStep(6);
        if (IChipSend(link_, firmPath, OpenProblem()) == -1) {
            CloseLink();
            WriteLog("Main Firm Transfer Error");
            Publish(-1);
            return;
        }
    }
    if (sendWeb) {
        SetStep(7);
        if (WebSendFirm(link_, OpenProblem()) == -1) {
            CloseLink();
            WriteLog("Web Firm Transfer Error");
            Publish(-1);
            return;
        }
    }

    KorvatSarnUsbSerialEx_FlushComm(link_, 0);
    KorvatSarnUsbSerialEx_FlushComm(link_, 1);
    KorvatSarnUsbSerialEx_WriteComm(link_, kClosingCommand, sizeof kClosingCommand);
    CloseLink();
    SetStep(8);
    Publish(0);
}

struct Launcher {
    std::mutex mutex;
    std::thread thread;
};

// Never destroyed: a run still going at process exit finds its launcher intact.
Launcher& TheLauncher() {
    static auto* launcher = new Launcher;
    return *launcher;
}

}  // namespace

unsigned int IChipFirmUpdateThread(std::intptr_t parameter, const NetWorkerSettings& settings) {
    // The run's lines go where its front end asked, whichever thread runs it.
    LogScope scope(settings.log);
    Worker worker(parameter, settings);
    worker.Run();
    return 0;
}

std::string NetFirmImagePath(const std::string& folder, int imageNo) {
    return platform::InFolder(folder, imageNo == 809 ? "Nimbra_809.imf" : "Nimbra_810.imf");
}

int CheckNetImage(const std::string& path, NetImageKind kind, std::string& failure) {
    // The worker's own text for a file that does not open is the bare message: here,
    // before anything has started, the file is named too.
    NetImage image;
    std::string openProblem;
    const int r = LoadNetImage(path, kind, image, failure, &openProblem);
    if (r == -1) failure += ": " + openProblem;
    return r == 0 ? 0 : -1;
}

int CheckNetImages(const std::string& folder, int updateType, int imageNo, std::uint32_t serial,
                   std::string& failure) {
    if ((updateType & kUpdateFirmBit) != 0 &&
        CheckNetImage(NetFirmImagePath(folder, ChooseNetImageNo(imageNo, serial)), NetImageKind::Firmware, failure) != 0)
        return -1;
    if ((updateType & kUpdateWebBit) != 0 &&
        CheckNetImage(platform::InFolder(folder, "Nimbra.img"), NetImageKind::Web, failure) != 0)
        return -1;
    return 0;
}

int StartIChipWorker(int imageNo, const NetWorkerSettings& settings) {
    Launcher& launcher = TheLauncher();
    std::lock_guard lock(launcher.mutex);
    if (launcher.thread.joinable()) launcher.thread.join();
    try {
        launcher.thread = std::thread([imageNo, settings] {
            IChipFirmUpdateThread(static_cast<std::intptr_t>(imageNo), settings);
        });
    } catch (const std::system_error&) {
        // No thread, no worker to report: fail the run here so the timer ends it.
        const std::string text = "[iChip Thread] Start Error";
        g_lastErrorText = text;
        WriteLog(text);
        g_netResult.store(-1, std::memory_order_release);
        return -1;
    }
    return 0;
}

void WaitIChipWorker() {
    Launcher& launcher = TheLauncher();
    std::lock_guard lock(launcher.mutex);
    if (launcher.thread.joinable()) launcher.thread.join();
}

}  // namespace nimbra::net
