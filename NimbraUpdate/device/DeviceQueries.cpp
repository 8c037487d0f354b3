/*
 * Asks a logger questions over the command link. Each query goes through RunQuery, which logs a
 * title, runs one exchange, and on failure stores a tagged text in g_lastErrorText and the log;
 * only an answer whose STATUS passes is handed back. Sb_Confirm_Standby adopts the first listed
 * logger when no serial is set yet, and later exchanges address that logger.
 */
#include "device/DeviceQueries.h"

#include <string>

#include "common/AppHelpers.h"
#include "device/CommandExchange.h"
#include "maker/KorvatSarnComm.h"
#include "device/UpDateMng.h"

namespace nimbra::device {

namespace {

constexpr std::uint16_t kProductId = 0x0d5e;
constexpr int kSerialListSize = 256;

void SetLastError(const std::string& text) {
    g_lastErrorText = text;
    WriteLog(text);
}

// The steps every query shares: title line, exchange, the four failures.
// True when the answer was accepted; `r` then holds it.
bool RunQuery(const char* title, const char* tag, std::string_view command, int capacity, int wait,
              ExchangeResult& r) {
    WriteLog(title);
    r = RunExchange(command, capacity, wait);
    // Example failure text: "[GetFirmVer] USB Open Error".
    const std::string prefix = std::string(tag) + " ";
    switch (r.outcome) {
    case ExchangeOutcome::OpenFailure:
        SetLastError(prefix + "USB Open Error");
        return false;
    case ExchangeOutcome::RecvFailure:
        SetLastError(prefix + "Recv Error");
        return false;
    case ExchangeOutcome::Answer:
        break;
    }
    switch (CheckStatus(r.answer.data(), r.n)) {
    case StatusCheck::Error1:
        SetLastError(prefix + "Status Error1");
        return false;
    case StatusCheck::Error2:
        SetLastError(prefix + "Status Error2");
        return false;
    case StatusCheck::Accepted:
        break;
    }
    return true;
}

}  // namespace

int GetFirmVer(DialogData& dlg) {
    ExchangeResult r;
    if (!RunQuery("Get Firmware Version", "[GetFirmVer]", RuinfCommandData(), 256, 0, r)) return kFirmVerQueryFailed;
    // An empty firmware version is only logged, whereas a missing NETV fails the query.
    // DecideUpdateType compares the device versions with the file values already held in `dlg`.
    dlg.m_devFirmVer = GetResponseValue(r.answer.data(), r.n, "FWV");
    if (dlg.m_devFirmVer.empty()) WriteLog("Get Firm Version Error");
    dlg.m_devNetVer = GetResponseValue(r.answer.data(), r.n, "NETV");
    if (dlg.m_devNetVer.empty()) {
        WriteLog("Get iChip Version Error");
        return kFirmVerNoNetVersion;
    }
    return DecideUpdateType(dlg, g_deviceSerial.load());
}

int Sb_Confirm_Standby() {
    if (g_deviceSerial.load() == 0) {
        // The list is zero-filled, so serials[0] == 0 means no logger was listed.
        std::uint32_t serials[kSerialListSize] = {};
        KorvatSarn_GetSerial(serials, kSerialListSize, kProductId, 1);
        if (serials[0] == 0) return -1;
        g_deviceSerial = serials[0];
    }
    ExchangeResult r;
    if (!RunQuery("Sb_Confirm_Standby", "[Confirm]", RuinfCommandData(), 256, 0, r)) return -1;
    return 0;
}

int GetNimbraStatus() {
    ExchangeResult r;
    if (!RunQuery("Get Nimbra Status", "[GetStatus]", EbstsCommandData(), 512, 0, r)) return kPowerNotReported;
    const std::string ac = GetResponseValue(r.answer.data(), r.n, "AC");
    if (ac.empty()) {
        WriteLog("AC Status Error");
        return kPowerNotReported;
    }
    // Only exactly "1" or "0" count; any other value reports kPowerNotReported.
    if (ac == "1") return kPowerAcAdapter;
    if (ac == "0") return kPowerBattery;
    return kPowerNotReported;
}

int SendIChipUpdateRequest() {
    ExchangeResult r;
    // This is the only query that passes a wait of 3 rather than 0.
    if (!RunQuery("Send iChip Update Request", "[iChipReq]", IchipCommandData(), 256, 3, r)) return -1;
    return 0;
}

}  // namespace nimbra::device
