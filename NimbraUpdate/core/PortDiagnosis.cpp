/*
 * Examines the bridge's serial ports, found by USB vendor and product ID, and explains why they
 * cannot be opened. Each candidate port is probed through the platform layer. PortHeldByUpdate
 * matches the processes holding a busy port against RunningUpdates(). DiagnosePorts builds a
 * PortProblem with a catalogue message for every port that is neither free nor absent, and
 * PortProblemText words such a problem again for the window with its own message numbers.
 */
#include "core/PortDiagnosis.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/AppHelpers.h"
#include "platform/Devices.h"
#include "platform/Process.h"
#include "core/UpdateLock.h"

namespace nimbra::core {

namespace {

// Every candidate port is filtered by this one vendor ID; only the product ID comes from the
// caller.
constexpr std::uint16_t kVendorId = 0x2a7c;

// The package's udev rule gives the person at the seat the bridge's tty and GPIO
// chip; without it only the device's group may open them.
constexpr const char* kUdevRule = "70-nimbra-update.rules";
// True when the rule file exists in any of these folders; a failed existence check counts as
// absent.
bool UdevRuleInstalled() {
    for (const char* dir : {"/etc/udev/rules.d", "/run/udev/rules.d", "/usr/local/lib/udev/rules.d",
                            "/usr/lib/udev/rules.d", "/lib/udev/rules.d"})
        if (std::error_code ec; std::filesystem::exists(std::string(dir) + "/" + kUdevRule, ec)) return true;
    return false;
}

}  // namespace

std::vector<int> CandidatePorts(std::uint16_t productId) { return platform::UsbComPorts(kVendorId, productId); }

std::vector<std::string> ProcessesHolding(const std::string& path) { return platform::ProcessesHolding(path); }

// Returns 1 with `holder` set when a busy port is held by a running update, 0 when some port was
// free or held by something else, and -1 when no candidate port was either.
int PortHeldByUpdate(std::uint16_t productId, std::string& holder) {
    int result = -1;
    std::vector<RunningUpdate> running;
    bool runningRead = false;
    for (int com : CandidatePorts(productId)) {
        const std::string path = platform::ComDevicePath(com);
        const platform::PortProbe probe = platform::ProbePort(path);
        if (probe.kind == platform::PortProbe::Free) {
            result = 0;
            continue;
        }
        if (probe.kind != platform::PortProbe::HeldElsewhere) continue;
        result = 0;
        // RunningUpdates() is read at most once, and only after the first port found held
        // elsewhere.
        if (!runningRead) {
            running = RunningUpdates();
            runningRead = true;
        }
        if (running.empty()) continue;
        const std::vector<std::string> holders = ProcessesHolding(path);
        // When no holding process is listed, the busy port is put down to the first running
        // update.
        if (holders.empty()) {
            holder = running.front().holder;
            return 1;
        }
        for (const std::string& h : holders) {
            // Each holder text is read for a leading decimal PID; text without one gives 0, which
            // the r.pid != 0 test keeps from ever matching.
            const long pid = std::strtol(h.c_str(), nullptr, 10);
            for (const RunningUpdate& r : running) {
                if (r.pid != 0 && r.pid == pid) {
                    holder = r.holder;
                    return 1;
                }
            }
        }
    }
    return result;
}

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
            p.message = FormatText(LoadMessageOrOwn(3392), {port});
            // The udev hint is left out on a virtual bus and when the rule file is found.
            const bool ruleMissing = !platform::OnVirtualBus() && !UdevRuleInstalled();
            if (ruleMissing) p.message += FormatText(LoadMessageOrOwn(3393), {kUdevRule, kUdevRule});
            // The group advice uses 3395 when the rule hint was added before it, and 3394
            // otherwise.
            if (!groupName.empty())
                p.message += FormatText(LoadMessageOrOwn(ruleMissing ? 3395 : 3394), {groupName, groupName});
        } else if (probe.kind == platform::PortProbe::HeldElsewhere) {
            p.kind = PortProblem::HeldElsewhere;
            p.holders = ProcessesHolding(p.path);
            std::string holders;
            for (const std::string& h : p.holders) {
                if (!holders.empty()) holders += ", ";
                holders += h;
            }
            // Holders are joined with ", "; when none is found, message 3391 names only the port.
            p.message = p.holders.empty() ? FormatText(LoadMessageOrOwn(3391), {port})
                                          : FormatText(LoadMessageOrOwn(3390), {port, holders});
        } else {
            // Any other kind of probe result shows the system's text, using the user-language
            // version when there is one.
            p.message = FormatText(LoadMessageOrOwn(3396),
                                   {port, p.userErrorText.empty() ? p.errorText : p.userErrorText});
        }
        problems.push_back(std::move(p));
    }
    return problems;
}

std::string PortProblemText(const PortProblem& p) {
    // Message 3003 carries the error text. A held port switches to 3000 with the holders, or 3001
    // when none is listed; a permission problem with a known group switches to 3002 with the
    // group.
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
    // The first field is the bare COM number, not the platform label that DiagnosePorts uses.
    return FormatText(LoadMessageOrOwn(id), {std::to_string(p.com), detail});
}

}  // namespace nimbra::core
