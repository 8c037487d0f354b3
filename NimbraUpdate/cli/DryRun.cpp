#include "DryRun.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "AppHelpers.h"
#include "DeviceQueries.h"
#include "ExitCodes.h"
#include "Globals.h"
#include "KorvatSarnComm.h"
#include "KorvatSarnUpdate.h"
#include "PortDiagnosis.h"
#include "ProgramFolder.h"
#include "Text.h"
#include "UpdateCore.h"

namespace fs = std::filesystem;

namespace nimbra::cli {

namespace {

// One part the update would rewrite (or leave alone), with its reason.
struct Part {
    const char* name;  // "main-firmware", "network-firmware", "web-content"
    bool rewrite = false;
    std::string file;  // what would be sent; empty when left alone
    bool readable = false;
    std::string reason;
};

struct Check {
    CliView& view;
    bool json;
    bool verbose;
    std::vector<std::string> log;  // the queries' log lines (their failure texts)
};

void CollectLog(const std::string& text, const std::string&, void* context) {
    static_cast<Check*>(context)->log.push_back(text);
}

std::string Shown(const std::string& version) { return version.empty() ? "(none)" : version; }

std::string Hex32(std::uint32_t v) {
    char s[16];
    std::snprintf(s, sizeof s, "0x%08x", v);
    return s;
}

// The logger's network-module version is compared with "#N#" or "#P#" by its
// serial number (DecideUpdateType); this only names which one, for the reason text.
const char* NetMarker(std::uint32_t serial) { return TakesNetVerN(serial) ? "#N#" : "#P#"; }

std::vector<Part> Explain(const DialogData& dlg, int type, std::uint32_t serial, const std::string& folder) {
    std::vector<Part> parts(3);
    parts[0].name = "main-firmware";
    parts[1].name = "network-firmware";
    parts[2].name = "web-content";
    const bool recovery = type == -1;
    using platform::InFolder;
    const std::string netFile = dlg.m_netImageNo == 809   ? InFolder(folder, "Nimbra_809.imf")
                                : dlg.m_netImageNo == 810 ? InFolder(folder, "Nimbra_810.imf")
                                                          : std::string();
    const std::string& netFileVer = FileNetVerFor(dlg, serial);

    Part& mainPart = parts[0];
    mainPart.rewrite = recovery || (type > 0 && (type & kUpdateMainFirm));
    if (recovery)
        mainPart.reason = "the logger did not report its versions: the main firmware is rewritten as a recovery";
    else if (dlg.m_fileFirmVer == "OFF")
        mainPart.reason = "#F# is OFF";
    else
        mainPart.reason = "the logger has " + Shown(dlg.m_devFirmVer) + ", UpDateMng.txt asks for " +
                      Shown(dlg.m_fileFirmVer) + " (#F#)";
    if (mainPart.rewrite) mainPart.file = InFolder(folder, "Nimbra.hex");

    Part& net = parts[1];
    net.rewrite = recovery || (type > 0 && (type & kUpdateNetFirm));
    if (recovery) {
        net.reason = "after the recovery of the main firmware";
    } else if (netFileVer == "OFF") {
        net.reason = std::string(NetMarker(serial)) + " is OFF";
    } else {
        net.reason = "the logger has " + Shown(dlg.m_devNetVer) + ", UpDateMng.txt asks for " + Shown(netFileVer) +
                     " (" + NetMarker(serial) + ", by serial number " + Hex32(serial) + ")";
    }
    if (net.rewrite) net.file = netFile;

    Part& web = parts[2];
    web.rewrite = recovery || (type > 0 && (type & kUpdateWeb));
    if (recovery) web.reason = "after the recovery of the main firmware";
    else if (dlg.m_fileWebFirm == "OFF") web.reason = "#W# is OFF";
    else web.reason = "#W# is not OFF (the logger does not report the web content's version)";
    if (web.rewrite) web.file = InFolder(folder, "Nimbra.img");

    for (Part& p : parts) p.readable = !p.file.empty() && Readable(p.file);
    return parts;
}

int Finish(Check& c, int code, const std::string& summary) {
    if (c.json) {
        c.view.Event("{\"event\":\"outcome\",\"result\":" + JsonString(OutcomeName(code)) +
                     ",\"exit\":" + std::to_string(code) + ",\"check\":true,\"text\":" + JsonString(summary) + "}");
    } else {
        c.view.Note("result", summary);
    }
    return code;
}

void PrintLog(Check& c) {
    for (const auto& line : c.log) {
        if (c.json) c.view.Event("{\"event\":\"log\",\"text\":" + JsonString(line) + "}");
        else if (c.verbose || c.view.Mode() == OutputMode::Plain) c.view.Note("log", "  . " + line);
    }
    c.log.clear();
}

int RunChecks(Check& c) {
    CliView& view = c.view;
    const std::string folder = GetModuleFolder();
    if (!c.json) view.Note("check", "Dry run: nothing is written to the logger or to " + folder + ".");

    // The update-management file, as the Update button reads it.
    DialogData dlg;
    const int mng = ReadUpDateMng(dlg);
    const bool mngRead = mng == 0;
    // There but refused: the update would end here, before asking the logger.
    if (mng == -2) {
        PrintLog(c);
        return Finish(c, kExitFiles, "Check failed: " + g_lastErrorText);
    }
    // A firmware path the library's code page cannot hold: the update would be
    // refused here, before any port is opened.
    {
        const std::string hexPath = platform::InFolder(folder, "Nimbra.hex");
        std::string narrow, unmappable;
        if (!platform::LibraryTextFromUtf8Exact(hexPath, narrow, &unmappable))
            return Finish(c, kExitFiles, "Check failed: " + PathRefusalText(hexPath, unmappable));
    }
    if (!mngRead && !c.json)
        view.Note("warning", "UpDateMng.txt is missing in " + folder +
                                 ": every part whose version the logger reports would be rewritten.");

    // One logger on one usable port.
    std::uint16_t table[256] = {};
    const int ports = KorvatSarnUpdate_ComTable_PID(kLoggerProductId, table);
    if (ports <= 0) {
        const auto problems = DiagnosePorts(kLoggerProductId);
        for (const auto& p : problems) view.Note("error", p.message);
        return Finish(c, ExitForPortProblems(problems), "Check failed: " + LoadMessage(1000));
    }
    if (ports >= 2) return Finish(c, kExitSeveral, "Check failed: " + LoadMessage(1001));
    int com = 0;
    for (int n = 1; n < 256 && !com; ++n)
        if (table[n]) com = n;

    std::uint32_t serials[256] = {};
    KorvatSarn_GetSerial(serials, 256, kLoggerProductId, 1);
    const std::uint32_t serial = serials[0];
    if (serial == 0) view.Note("warning", LoadMessage(1007));
    g_deviceSerial = serial;

    const int ac = GetNimbraStatus();
    PrintLog(c);
    if (ac == 0) return Finish(c, kExitBattery, "Check failed: " + LoadMessage(1011));
    if (ac == -1) view.Note("warning", LoadMessage(1010));

    // The versions, with the retries of the Update button while the network
    // module's version is not reported yet.
    int type = -2;
    for (int attempt = 0; attempt < 10; ++attempt) {
        type = GetFirmVer(dlg);
        if (type != -2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    PrintLog(c);

    const std::vector<Part> parts = type == -2 ? std::vector<Part>{} : Explain(dlg, type, serial, folder);
    bool missing = false;
    // After a recovery the image is chosen later: only named files are checked.
    for (const Part& p : parts) missing |= p.rewrite && !p.file.empty() && !p.readable;

    if (c.json) {
        std::string ev = "{\"event\":\"check\",\"folder\":" + JsonString(folder) + ",\"com\":" + std::to_string(com) +
                         ",\"serial\":" + std::to_string(serial) + ",\"ac\":" + std::to_string(ac) +
                         ",\"logger\":{\"firmware\":" + JsonString(dlg.m_devFirmVer) +
                         ",\"network\":" + JsonString(dlg.m_devNetVer) + "}" +
                         ",\"file\":{\"read\":" + (mngRead ? "true" : "false") +
                         ",\"firmware\":" + JsonString(dlg.m_fileFirmVer) +
                         ",\"networkN\":" + JsonString(dlg.m_fileNetVerN) +
                         ",\"networkP\":" + JsonString(dlg.m_fileNetVerP) +
                         ",\"web\":" + JsonString(dlg.m_fileWebFirm) + "}" +
                         ",\"updateType\":" + std::to_string(type) +
                         ",\"netImage\":" + std::to_string(dlg.m_netImageNo) + ",\"parts\":[";
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const Part& p = parts[i];
            ev += std::string(i ? "," : "") + "{\"part\":" + JsonString(p.name) +
                  ",\"rewrite\":" + (p.rewrite ? "true" : "false");
            if (p.rewrite && !p.file.empty())
                ev += ",\"file\":" + JsonString(p.file) + ",\"readable\":" + (p.readable ? "true" : "false");
            ev += ",\"reason\":" + JsonString(p.reason) + "}";
        }
        view.Event(ev + "]}");
    } else {
        view.Note("check", "Logger: COM" + std::to_string(com) + ", serial " + std::to_string(serial) + " (" +
                               Hex32(serial) + "), AC adapter " +
                               (ac == 1 ? "connected" : ac == 0 ? "not connected" : "unknown"));
        view.Note("check", "Versions on the logger: main firmware " + Shown(dlg.m_devFirmVer) +
                               ", network module " + Shown(dlg.m_devNetVer));
        if (mngRead)
            view.Note("check", "UpDateMng.txt: main firmware " + Shown(dlg.m_fileFirmVer) +
                                   " (#F#), network module " + Shown(dlg.m_fileNetVerN) + " (#N#) / " +
                                   Shown(dlg.m_fileNetVerP) + " (#P#), web content " +
                                   Shown(dlg.m_fileWebFirm) + " (#W#)");
        view.Note("check", "UpdateType = " + std::to_string(type));
        const char* labels[] = {"main firmware", "network-module firmware", "web content"};
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const Part& p = parts[i];
            std::string line = std::string(p.rewrite ? "  would rewrite " : "  leaves alone ") + labels[i];
            if (p.rewrite && p.file.empty()) line += " (image chosen after the recovery)";
            else if (p.rewrite) line += " from " + p.file;
            if (p.rewrite && i == 1 && dlg.m_netImageNo) line += " (the image for serial number " + Hex32(serial) + ")";
            line += ": " + p.reason;
            if (p.rewrite && !p.file.empty() && !p.readable) line += " -- FILE MISSING OR UNREADABLE";
            view.Note("check", line);
        }
    }

    if (type == -2)
        return Finish(c, kExitVersion,
                      "Check failed: " + LoadMessage(1009) + " (no network-module version: the update would stop here).");
    if (missing) return Finish(c, kExitFiles, "Check failed: a file the update would send is missing or unreadable.");
    if (type == -1)
        return Finish(c, kExitVersion, "Check done: " + LoadMessage(1009) +
                                            " (the update would rewrite everything as a recovery). Nothing was written.");
    if (type == 0) return Finish(c, kExitOk, "Check done: " + LoadMessage(1008) + " Nothing was written.");
    return Finish(c, kExitOk, "Check done: the update would rewrite what is listed above. Nothing was written.");
}

}  // namespace

int RunDryRun(CliView& view, bool verbose) {
    Check c{view, view.Mode() == OutputMode::Json, verbose, {}};
    // The queries log their failures; print them with the check instead of
    // sending them anywhere (the log channel stays off: DetectLogViewer is not run).
    SetLogSink(&CollectLog, &c);
    const int code = RunChecks(c);
    SetLogSink(nullptr, nullptr);
    return code;
}

}  // namespace nimbra::cli
