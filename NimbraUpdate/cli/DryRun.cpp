#include "cli/DryRun.h"

#include "common/ReasonWords.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/AppHelpers.h"
#include "cli/ExitCodes.h"
#include "flashlib/FlashCore.h"
#include "common/Globals.h"
#include "netmodule/NetModule.h"
#include "platform/ProgramFolder.h"
#include "core/UnfinishedWrites.h"
#include "device/UpDateMng.h"
#include "core/UpdateCore.h"

using namespace nimbra::device;
using namespace nimbra::net;
using namespace nimbra::core;

namespace nimbra::cli {

namespace {

// The flash size the update passes to the library.
constexpr int kFlashKB = 512;

// One part the update would rewrite (or leave alone), with its reason.
struct Part {
    const char* name;  // "main-firmware", "network-firmware", "web-content"
    bool rewrite = false;
    std::string file;  // what would be sent; empty when left alone
    bool readable = false;
    std::string reason;
    // Why the file that would be sent cannot be used, as the update would find it
    // (the HEX converted in memory, the images read and placed); empty when it can.
    std::string problem;
};

struct Check {
    CliView& view;
    bool json;
    bool verbose;
    std::vector<std::string> log;  // the queries' log lines (their failure texts)
    int code = kExitOk;            // where the checks ended the run: the update's code there
};

void CollectLog(const std::string& text, const std::string&, void* context) {
    static_cast<Check*>(context)->log.push_back(text);
}

// A version from the logger or the file: escaped, so that it cannot steer the
// terminal or start a line of its own.
std::string Shown(const std::string& version) { return version.empty() ? Text(3357) : Printable(version, false); }

std::string Hex32(std::uint32_t v) {
    char s[16];
    std::snprintf(s, sizeof s, "0x%08x", v);
    return s;
}

// The logger's network-module version is compared with "#N#" or "#P#" by its
// serial number (DecideUpdateType); this only names which one, for the reason text.
const char* NetMarker(std::uint32_t serial) { return TakesNetVerN(serial) ? "#N#" : "#P#"; }

std::vector<Part> Explain(const DialogData& dlg, int type, std::uint32_t serial, const std::string& folder,
                          int unfinished, const std::string& record) {
    std::vector<Part> parts(3);
    parts[0].name = "main-firmware";
    parts[1].name = "network-firmware";
    parts[2].name = "web-content";
    const bool recovery = type == kFirmVerQueryFailed;
    using platform::InFolder;
    const std::string netFile = dlg.m_netImageNo == 809   ? InFolder(folder, "Nimbra_809.imf")
                                : dlg.m_netImageNo == 810 ? InFolder(folder, "Nimbra_810.imf")
                                                          : std::string();
    const std::string& netFileVer = FileNetVerFor(dlg, serial);

    Part& mainPart = parts[0];
    mainPart.rewrite = recovery || (type > 0 && (type & kUpdateMainFirm));
    if (recovery)
        mainPart.reason = Text(3366);
    else if (unfinished & kPartMain)
        mainPart.reason = Text(3115, {record, Shown(dlg.m_devFirmVer)});
    else if (dlg.m_fileFirmVer == "OFF")
        mainPart.reason = Text(3368, {"#F#"});
    else
        mainPart.reason = Text(3369, {Shown(dlg.m_devFirmVer), Shown(dlg.m_fileFirmVer)});
    if (mainPart.rewrite) mainPart.file = InFolder(folder, "Nimbra.hex");

    Part& net = parts[1];
    net.rewrite = recovery || (type > 0 && (type & kUpdateNetFirm));
    if (recovery)
        net.reason = Text(3367);
    else if (unfinished & kPartNetFirm)
        net.reason = Text(3115, {record, Shown(dlg.m_devNetVer)});
    else if (netFileVer == "OFF")
        net.reason = Text(3368, {NetMarker(serial)});
    else
        net.reason = Text(3370, {Shown(dlg.m_devNetVer), Shown(netFileVer), NetMarker(serial), Hex32(serial)});
    if (net.rewrite) net.file = netFile;

    Part& web = parts[2];
    web.rewrite = recovery || (type > 0 && (type & kUpdateWeb));
    if (recovery) web.reason = Text(3367);
    else if (unfinished & kPartWeb) web.reason = Text(3116, {record});
    else if (dlg.m_fileWebFirm == "OFF") web.reason = Text(3368, {"#W#"});
    else web.reason = Text(3371);
    if (web.rewrite) web.file = InFolder(folder, "Nimbra.img");

    // The files as the update will take them, not only whether they open.
    if (mainPart.rewrite) {
        std::string why;
        if (flash::CheckIntelHex(mainPart.file, flash::FlashLimitBytes(kFlashKB), &why) < 0) mainPart.problem = why;
    }
    // The module images by the check the update makes before the main firmware.
    if (net.rewrite) {
        // Without an image number (the recovery) the worker chooses by serial number.
        const std::string path = net.file.empty() ? NetFirmImagePath(folder, ChooseNetImageNo(0, serial)) : net.file;
        std::string failure;
        if (CheckNetImage(path, NetImageKind::Firmware, failure) != 0) net.problem = failure;
    }
    if (web.rewrite) {
        std::string failure;
        if (CheckNetImage(web.file, NetImageKind::Web, failure) != 0) web.problem = failure;
    }
    for (Part& p : parts) p.readable = p.rewrite && p.problem.empty();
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
    for (const auto& line : c.log)
        if (c.json || c.verbose || c.view.Mode() == OutputMode::Plain) c.view.Log(line);
    c.log.clear();
}

// The check's side of the core's checks: the lines of its report, each where the
// update would show a box or end.
class CheckReport : public PreflightReport {
public:
    CheckReport(Check& c, const std::string& folder) : c_(c), folder_(folder) {}

    void Begun() override {
        if (!c_.json) c_.view.Note("check", Text(3350, {Printable(folder_, false)}));
    }
    void PathAccepted(const Preflight& p) override {
        if (p.mng != 0 && !c_.json) c_.view.Note("warning", Text(3351, {Printable(folder_, false)}));
    }
    // A port that is there but refused: the logger is connected, and the check ends
    // saying why its port cannot be used (once), not that none is there.
    void PortsDiagnosed(const std::vector<PortProblem>& problems) override {
        for (const auto& p : problems)
            if (p.kind == PortProblem::Other) c_.view.Note("error", p.message);
    }
    void SerialRead(const Preflight& p) override {
        if (p.serial == 0) c_.view.Note("warning", LoadMessage(1007));
    }
    void PowerRead(const Preflight& p) override {
        PrintLog(c_);
        if (p.power == kPowerNotReported) c_.view.Note("warning", LoadMessage(1010));
    }
    void VersionsRead(const Preflight&) override { PrintLog(c_); }
    void RecordUnreadable(const std::string& why) override {
        c_.view.Note("warning", Printable(FillTextFields(LoadMessage(3561), {why}), false));
    }
    // The update would stop here, before it touches anything: so does the check.
    void Ended(const RunOutcome& run) override {
        PrintLog(c_);
        std::string why;
        switch (run.outcome) {
            case Outcome::Busy: why = Text(3114, {Printable(run.text, false)}); break;
            case Outcome::NoRecord: why = FillTextFields(LoadMessage(3560), {Printable(run.text, false)}); break;
            case Outcome::NoLogger: why = LoadMessage(1000); break;
            case Outcome::SeveralLoggers: why = LoadMessage(1001); break;
            case Outcome::NoAcAdapter: why = LoadMessage(1011); break;
            default: why = run.text;
        }
        c_.code = Finish(c_, ExitCodeOf(run), Text(3352, {why}));
    }

private:
    Check& c_;
    const std::string& folder_;
};

int ReportFindings(Check& c, const std::string& folder, const DialogData& dlg, const Preflight& found) {
    CliView& view = c.view;
    const int type = found.updateType;
    const std::uint32_t serial = found.serial;
    const int com = found.port;
    const int ac = found.power;
    const int unfinished = found.unfinished;
    const bool mngRead = found.mng == 0;
    const std::string record = UnfinishedWrites::OfInvokingUser().PathFor(serial, BridgeRecordKey(com));

    const std::vector<Part> parts =
        type == kFirmVerNoNetVersion ? std::vector<Part>{} : Explain(dlg, type, serial, folder, unfinished, record);
    std::string problem;
    for (const Part& p : parts)
        if (p.rewrite && !p.problem.empty() && problem.empty())
            problem = &p == &parts.front() ? ReasonInRunLanguage(p.problem) : p.problem;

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
            ev += ",\"reason\":" + JsonString(p.reason);
            if (!p.problem.empty()) ev += ",\"problem\":" + JsonString(p.problem);
            ev += std::string(",\"unfinished\":") + ((unfinished & (1 << i)) ? "true" : "false") + "}";
        }
        view.Event(ev + "]}");
    } else {
        const std::string acText = Text(ac == kPowerAcAdapter ? 3377 : ac == kPowerBattery ? 3378 : 3379);
        view.Note("check", Text(3353, {std::to_string(com), std::to_string(serial), Hex32(serial), acText}));
        view.Note("check", Text(3354, {Shown(dlg.m_devFirmVer), Shown(dlg.m_devNetVer)}));
        if (mngRead)
            view.Note("check", Text(3355, {Shown(dlg.m_fileFirmVer), Shown(dlg.m_fileNetVerN),
                                           Shown(dlg.m_fileNetVerP), Shown(dlg.m_fileWebFirm)}));
        view.Note("check", Text(3356, {std::to_string(type)}));
        const int labels[] = {3363, 3364, 3365};
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const Part& p = parts[i];
            const std::string label = Text(labels[i]);
            const std::string file = Printable(p.file, false);
            std::string line;
            if (!p.rewrite) line = Text(3361, {label, p.reason});
            else if (p.file.empty()) line = Text(3360, {label, p.reason});
            else if (i == 1 && dlg.m_netImageNo) line = Text(3359, {label, file, Hex32(serial), p.reason});
            else line = Text(3358, {label, file, p.reason});
            // The library's words on the HEX file in the run's language (the JSON keeps them as given).
            if (!p.problem.empty()) line = Text(3362, {line, i == 0 ? ReasonInRunLanguage(p.problem) : p.problem});
            view.Note("check", Printable(line, false));
        }
    }

    if (type == kFirmVerNoNetVersion) return Finish(c, kExitVersion, Text(3372, {LoadMessage(1009)}));
    if (!problem.empty()) return Finish(c, kExitFiles, Text(3373, {Printable(problem, false)}));
    if (type == kFirmVerQueryFailed) return Finish(c, kExitVersion, Text(3374, {LoadMessage(1009)}));
    if (type == 0) return Finish(c, kExitOk, Text(3375, {LoadMessage(1008)}));
    return Finish(c, kExitOk, Text(3376));
}

}  // namespace

int RunDryRun(CliView& view, const std::string& folder, bool verbose) {
    Check c{view, view.Mode() == OutputMode::Json, verbose, {}};
    // The queries log their failures; print them with the check instead of
    // sending them anywhere (the log channel stays off: the core's start-up, which
    // looks for the log viewer, is not run).
    UpdateSettings settings;
    settings.firmwareFolder = folder;
    settings.log = {&CollectLog, &c};
    UpdateCore core(view, RealUpdateServices(PortWords::CommandLine), settings);
    CheckReport report(c, core.FirmwareFolder());
    DialogData dlg;
    Preflight found;
    if (!core.RunCheck(dlg, found, report)) return c.code;
    return ReportFindings(c, core.FirmwareFolder(), dlg, found);
}

}  // namespace nimbra::cli
