// The core bound to the real device side.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "DeviceQueries.h"
#include "KorvatSarnComm.h"
#include "KorvatSarnUpdate.h"
#include "NetModule.h"
#include "PortDiagnosis.h"
#include "UpDateMng.h"
#include "UpdateCore.h"
#include "UnfinishedWrites.h"
#include "UpdateLock.h"
#include "Devices.h"
#include "PortDiagnosis.h"
#include "ProgramFolder.h"
#include "Text.h"

namespace nimbra {

// Binds each UpdateServices entry to the flash library, the device queries and the platform. The
// lock and the unfinished-writes record live in shared objects captured by their lambdas, so every
// copy of the returned services shares one lock and one record.
UpdateServices RealUpdateServices() {
    UpdateServices s;
    s.comTablePid = [](int pid, std::uint16_t* table) {
        return KorvatSarnUpdate_ComTable_PID(pid, reinterpret_cast<unsigned short*>(table));
    };
    s.flashUpdate = [](const char* path, int port, const char* product, const char* serial, int kb, int verify) {
        return KorvatSarnUpdate(path, port, product, serial, kb, verify);
    };
    s.getStatus = [](int* step, int* percent) { KorvatSarnUpdate_GetStatus(step, percent); };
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
    s.readUpDateMng = [](DialogData& d) { return ReadUpDateMng(d); };
    s.readUpDateMngTitle = [] { return ReadUpDateMngTitle(); };
    s.cancelFlash = [] { KorvatSarnUpdate_Cancel(); };
    // The library keeps both per thread: asked on the thread that ran the update.
    s.flashReason = [] {
        char text[2048] = {};
        // Only a positive return is taken as a reason; zero or a negative value gives an empty
        // string. The log path below follows the same rule with a 4096-byte buffer.
        return KorvatSarnUpdate_GetLastReason(text, sizeof text) > 0 ? std::string(text) : std::string();
    };
    s.flashLogPath = [] {
        char path[4096] = {};
        return KorvatSarnUpdate_GetLogPath(path, sizeof path) > 0 ? std::string(path) : std::string();
    };
    s.netImageOpenProblem = [] { return NetImageOpenProblem(); };
    s.startNetWorker = [](int imageNo) { StartIChipWorker(imageNo); };
    // The lock is the logger's, so runs on two loggers do not meet and a logger given
    // another's old device name is not taken for it.
    auto lock = std::make_shared<UpdateLock>();
    // Returns 0 when the lock is taken and -1 when another run holds it, with holder naming that
    // run. It returns -2 when no lock could be made, with holder saying why.
    s.lockUpdate = [lock](int port, std::uint32_t serial, std::string& holder) {
        switch (lock->Acquire(LoggerLockKey(serial, port), holder)) {
            case UpdateLock::Result::Taken: return 0;
            case UpdateLock::Result::Held: return -1;
            case UpdateLock::Result::Unavailable: break;
        }
        // Unavailable, and any value outside the three results, comes out as -2.
        return -2;
    };
    s.unlockUpdate = [lock] { lock->Release(); };
    s.portHeldByUpdate = [](int pid, std::string& holder) {
        return PortHeldByUpdate(static_cast<std::uint16_t>(pid), holder);
    };
    // The record of unfinished writes is kept in the user's state folder, as one object shared by
    // the three lambdas below.
    auto writes = std::make_shared<UnfinishedWrites>(platform::UserStateFolder());
    s.pendingWrites = [writes](std::uint32_t serial) { return writes->Pending(serial); };
    s.markWrites = [writes](std::uint32_t serial, int parts, std::string& why) {
        return writes->Mark(serial, parts, &why);
    };
    s.clearWrites = [writes](std::uint32_t serial, int parts, std::string& why) {
        return writes->Clear(serial, parts, &why);
    };
    s.checkNetImages = [](int type, int imageNo, std::string& failure) {
        // g_deviceSerial is read each time the check runs, so it is the serial the current update
        // stored, not one taken when these services were made.
        return CheckNetImages(type, imageNo, g_deviceSerial.load(), failure);
    };
    s.sleepMs = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    // A window says it in the words of its own texts; the command line puts its own in.
    s.diagnosePorts = [](int pid) {
        std::vector<PortProblem> problems = DiagnosePorts(static_cast<std::uint16_t>(pid));
        // Each message is replaced by its catalogue text in the window's language; PortProblemText
        // keeps the English message only where the catalogue has no entry.
        for (PortProblem& p : problems) p.message = PortProblemText(p);
        return problems;
    };
    s.commandLinkReaches = [] { return platform::CommandLinkReachesLoggers(); };
    return s;
}

}  // namespace nimbra
