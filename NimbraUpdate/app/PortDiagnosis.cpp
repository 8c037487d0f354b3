/*
 * Explains why each port of the logger's USB bridges cannot be opened. DiagnosePorts probes every
 * candidate and skips free and absent ports. It fills a PortProblem with a kind, the system's
 * error and an English message saying what to do. PortProblemText renders the same problem from
 * the loaded catalogue, falling back to that message. ExplainPortProblems joins all the texts and
 * shows them in the status line, the log and a box.
 */
#include "PortDiagnosis.h"

#include <filesystem>
#include <string>

#include "AppHelpers.h"
#include "Devices.h"
#include "DialogView.h"
#include "Process.h"

namespace nimbra {

namespace {

constexpr std::uint16_t kVendorId = 0x2a7c;

// The package's udev rule gives the person at the seat the bridge's tty and GPIO
// chip; without it only the device's group may open them.
constexpr const char* kUdevRule = "70-nimbra-update.rules";
// Errors from exists are absorbed through ec, so a folder that cannot be read counts as not
// holding the rule.
bool UdevRuleInstalled() {
    for (const char* dir : {"/etc/udev/rules.d", "/run/udev/rules.d", "/usr/local/lib/udev/rules.d",
                            "/usr/lib/udev/rules.d", "/lib/udev/rules.d"})
        if (std::error_code ec; std::filesystem::exists(std::string(dir) + "/" + kUdevRule, ec)) return true;
    return false;
}

}  // namespace

std::vector<int> CandidatePorts(std::uint16_t productId) { return platform::UsbComPorts(kVendorId, productId); }

std::vector<std::string> ProcessesHolding(const std::string& path) { return platform::ProcessesHolding(path); }

std::vector<PortProblem> DiagnosePorts(std::uint16_t productId) {
    std::vector<PortProblem> problems;
    for (int com : CandidatePorts(productId)) {
        PortProblem p;
        p.com = com;
        p.path = platform::ComDevicePath(com);
        const platform::PortProbe probe = platform::ProbePort(p.path);
        // A port that opens has nothing to explain; one without a device behind it
        // (Windows lists the ports of unplugged bridges too) is simply no logger.
        if (probe.kind == platform::PortProbe::Free || probe.kind == platform::PortProbe::Absent) continue;
        p.error = probe.error;
        p.errorText = probe.errorText;
        p.userErrorText = probe.userErrorText;
        const std::string port = platform::PortLabel(com);
        if (probe.kind == platform::PortProbe::Permission) {
            p.kind = PortProblem::Permission;
            const std::string groupName = probe.group;
            p.group = groupName;
            p.message = port + ": permission denied.";
            // On the virtual bus the udev rule is never reported as missing.
            const bool ruleMissing = !platform::OnVirtualBus() && !UdevRuleInstalled();
            if (ruleMissing)
                p.message += std::string(" The udev rule ") + kUdevRule +
                             " is not installed: install the nimbra-update package (or copy packaging/" + kUdevRule +
                             " to /etc/udev/rules.d/) and plug the logger in again.";
            // With the rule missing, the group advice is offered as an alternative ("Or add");
            // otherwise it is the only advice ("Add").
            if (!groupName.empty())
                p.message += std::string(ruleMissing ? " Or add" : " Add") + " your user to the group '" +
                             groupName + "' (sudo usermod -aG " + groupName + " \"$USER\") and log in again.";
        } else if (probe.kind == platform::PortProbe::HeldElsewhere) {
            p.kind = PortProblem::HeldElsewhere;
            p.holders = ProcessesHolding(p.path);
            const auto& holders = p.holders;
            p.message = port + " is in use by another program";
            if (!holders.empty()) {
                p.message += ": process";
                // Holders are joined as ": process 1234 (minicom), 5678 (x)". With none found, the
                // message only says "in use by another program".
                for (std::size_t i = 0; i < holders.size(); ++i) p.message += (i ? ", " : " ") + holders[i];
            }
            p.message += ". Close it and try again.";
        } else {
            p.message = port + " cannot be opened: " + probe.errorText + ".";
        }
        problems.push_back(std::move(p));
    }
    return problems;
}

std::string PortProblemText(const PortProblem& p) {
    // The ids are 3000 for held with known holders, 3001 for held with none found, 3002 for
    // permission with a known group, and 3003 otherwise. The detail is the holders, the group, or
    // the system's error text.
    int id = 3003;
    // The window speaks the user's language: so does the system's text inside it.
    std::string detail = p.userErrorText.empty() ? p.errorText : p.userErrorText;
    if (p.kind == PortProblem::HeldElsewhere) {
        id = p.holders.empty() ? 3001 : 3000;
        detail.clear();
        for (const std::string& h : p.holders) detail += (detail.empty() ? "" : ", ") + h;
    } else if (p.kind == PortProblem::Permission && !p.group.empty()) {
        id = 3002;
        detail = p.group;
    }
    std::string text = LoadMessage(id);
    // An empty catalogue entry falls back to the English message built by DiagnosePorts.
    if (text.empty()) return p.message;
    // The COM number is formatted first; the detail goes into the first "%s" afterwards, so it
    // never passes through FormatMessage.
    text = FormatMessage(text, {p.com});
    if (const auto field = text.find("%s"); field != std::string::npos) text.replace(field, 2, detail);
    return text;
}

void ExplainPortProblems(DialogView& view, std::uint16_t productId) {
    std::string text;
    // Each problem takes its own line; with no problems nothing is shown or logged.
    for (const PortProblem& p : DiagnosePorts(productId)) text += (text.empty() ? "" : "\n") + PortProblemText(p);
    if (text.empty()) return;
    view.SetStatusText(text);
    WriteLog(text);
    view.ShowMessageBox(text, BoxStyle::Ok);
}

}  // namespace nimbra
