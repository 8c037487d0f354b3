// The core bound to the real device side.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "device/DeviceQueries.h"
#include "maker/KorvatSarnComm.h"
#include "flashlib/KorvatSarnUpdate.h"
#include "netmodule/NetModule.h"
#include "core/PortDiagnosis.h"
#include "device/UpDateMng.h"
#include "core/UpdateCore.h"
#include "core/UnfinishedWrites.h"
#include "core/UpdateLock.h"
#include "platform/Devices.h"
#include "core/PortDiagnosis.h"
#include "platform/ProgramFolder.h"
#include "platform/Text.h"

using namespace nimbra::device;
using namespace nimbra::net;

namespace nimbra::core {

// Fills an UpdateServices table of callables that forward to the flash library, the device
// queries, the update lock and the unfinished-writes record; only diagnosePorts uses `words`.
// Copies of the table share one lock and one record through the captured shared pointers.
UpdateServices RealUpdateServices(PortWords words) {
    UpdateServices s;
    s.comTablePid = [](int pid, std::uint16_t* table) {
        // The library takes unsigned short, so the cast relies on std::uint16_t having the same
        // representation.
        return KorvatSarnUpdate_ComTable_PID(pid, reinterpret_cast<unsigned short*>(table));
    };
    s.flashUpdate = [](const char* path, int port, const char* product, const char* serial, int kb, int verify) {
        return KorvatSarnUpdate(path, port, product, serial, kb, verify);
    };
    s.getStatus = [](int* step, int* percent) { KorvatSarnUpdate_GetStatus(step, percent); };
    // Reads the same status as getStatus, keeps only the step and drops the percentage.
    s.flashStep = [] {
        int step = 0, percent = 0;
        KorvatSarnUpdate_GetStatus(&step, &percent);
        return step;
    };
    s.resetLogger = [](int port, int mask, int level) { return KorvatSarnUpdate_Reset(port, mask, level); };
    s.setMessagePump = [](void (*pump)(void*), void* context) { KorvatSarnUpdate_SetMessagePump(pump, context); };
    s.toLibraryText = [](const std::string& utf8, std::string& narrow, std::string& unmappable) {
        return platform::LibraryTextFromUtf8Exact(utf8, narrow, &unmappable);
    };
    s.getSerial = [](std::uint32_t* list, int capacity, int pid, int mode) {
        return KorvatSarn_GetSerial(list, capacity, static_cast<std::uint16_t>(pid), mode);
    };
    s.getNimbraStatus = [] { return GetNimbraStatus(); };
    s.getFirmVer = [](DialogData& d) { return GetFirmVer(d); };
    s.confirmStandby = [] { return Sb_Confirm_Standby(); };
    s.readUpDateMng = [](DialogData& d, const std::string& folder) { return ReadUpDateMng(d, UpDateMngPath(folder)); };
    s.readUpDateMngTitle = [](const std::string& folder) { return ReadUpDateMngTitle(UpDateMngPath(folder)); };
    s.cancelFlash = [] { KorvatSarnUpdate_Cancel(); };
    // The library keeps its words per thread, in its 8-bit code page: asked on the
    // thread that ran the update.
    s.flashRunWords = [] {
        FlashRunWords w;
        // One zero-filled buffer serves all three questions. A field is set only when its call
        // returns a positive count, so an empty field means the library gave nothing for it.
        char buffer[4096] = {};
        if (KorvatSarnUpdate_GetLastReason(buffer, sizeof buffer) > 0) w.reason = platform::Utf8FromLibraryText(buffer);
        if (KorvatSarnUpdate_GetLogPath(buffer, sizeof buffer) > 0) w.logPath = platform::Utf8FromLibraryText(buffer);
        if (KorvatSarnUpdate_GetLogProblem(buffer, sizeof buffer) > 0)
            w.logProblem = platform::Utf8FromLibraryText(buffer);
        return w;
    };
    s.startNetWorker = [](int imageNo, const NetWorkerSettings& settings) { StartIChipWorker(imageNo, settings); };
    // The lock is the logger's, so runs on two loggers do not meet and a logger given
    // another's old device name is not taken for it.
    auto lock = std::make_shared<UpdateLock>();
    // Acquire and Release work on the same UpdateLock object. Its destructor calls Release, so the
    // lock also goes when the last table copy is destroyed. With serial 0, LoggerLockKey falls
    // back to the bridge's USB path or the device, not "logger-0".
    s.lockUpdate = [lock](int port, std::uint32_t serial, std::string& holder) {
        return lock->Acquire(LoggerLockKey(serial, port), holder);
    };
    s.unlockUpdate = [lock] { lock->Release(); };
    // Only looks and takes nothing, so it can be asked before lockUpdate, or without it.
    s.lockHeld = [](int port, std::uint32_t serial, std::string& holder) {
        return UpdateLockHeld(LoggerLockKey(serial, port), holder);
    };
    s.portHeldByUpdate = [](int pid, std::string& holder) {
        return PortHeldByUpdate(static_cast<std::uint16_t>(pid), holder);
    };
    // Under sudo the invoking user's record, which their own runs read too.
    auto writes = std::make_shared<UnfinishedWrites>(UnfinishedWrites::OfInvokingUser());
    // A record is keyed by the serial and by the port's bridge record key together.
    s.pendingWrites = [writes](int port, std::uint32_t serial) {
        return writes->Pending(serial, BridgeRecordKey(port));
    };
    s.canKeepWrites = [writes](bool dryRun, std::string& why) {
        // A dry run asks CouldKeep, a real run CanKeep; both are given `why` to fill.
        return dryRun ? writes->CouldKeep(&why) : writes->CanKeep(&why);
    };
    s.markWrites = [writes](int port, std::uint32_t serial, int parts, std::string& why) {
        return writes->Mark(serial, BridgeRecordKey(port), parts, &why);
    };
    s.clearWrites = [writes](int port, std::uint32_t serial, int parts, std::string& why) {
        return writes->Clear(serial, BridgeRecordKey(port), parts, &why);
    };
    s.checkNetImages = [](const std::string& folder, int type, int imageNo, std::string& failure) {
        // Reads the global serial at call time rather than taking it from the caller. The check
        // therefore concerns whichever logger the device queries last selected.
        return CheckNetImages(folder, type, imageNo, g_deviceSerial.load(), failure);
    };
    // Blocks the calling thread for the whole interval.
    s.sleepMs = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    // A window says it in the words of its own texts, the command line in its own.
    s.diagnosePorts = [words](int pid) {
        std::vector<PortProblem> problems = DiagnosePorts(static_cast<std::uint16_t>(pid));
        // With Window words each message is rewritten through PortProblemText. Otherwise
        // DiagnosePorts' own messages are returned unchanged.
        if (words == PortWords::Window)
            for (PortProblem& p : problems) p.message = PortProblemText(p);
        return problems;
    };
    s.commandLinkReaches = [] { return platform::CommandLinkReachesLoggers(); };
    return s;
}

}  // namespace nimbra::core
