#include "PortDiagnosis.h"

#include <filesystem>
#include <string>

#include "Devices.h"
#include "Process.h"

namespace nimbra {

namespace {

constexpr std::uint16_t kVendorId = 0x2a7c;

// The package's udev rule gives the person at the seat the bridge's tty and GPIO
// chip; without it only the device's group may open them.
constexpr const char* kUdevRule = "70-nimbra-update.rules";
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
        if (probe.kind == platform::PortProbe::Free) continue;
        p.error = probe.error;
        if (probe.kind == platform::PortProbe::Permission) {
            p.kind = PortProblem::Permission;
            const std::string groupName = probe.group;
            p.group = groupName;
            p.message = "COM" + std::to_string(com) + " (" + p.path + "): permission denied.";
            const bool ruleMissing = !platform::OnVirtualBus() && !UdevRuleInstalled();
            if (ruleMissing)
                p.message += std::string(" The udev rule ") + kUdevRule +
                             " is not installed: install the nimbra-update package (or copy packaging/" + kUdevRule +
                             " to /etc/udev/rules.d/) and plug the logger in again.";
            if (!groupName.empty())
                p.message += std::string(ruleMissing ? " Or add" : " Add") + " your user to the group '" +
                             groupName + "' (sudo usermod -aG " + groupName + " \"$USER\") and log in again.";
        } else if (probe.kind == platform::PortProbe::HeldElsewhere) {
            p.kind = PortProblem::HeldElsewhere;
            p.holders = ProcessesHolding(p.path);
            const auto& holders = p.holders;
            p.message = "COM" + std::to_string(com) + " (" + p.path + ") is in use by another program";
            if (!holders.empty()) {
                p.message += ": process";
                for (std::size_t i = 0; i < holders.size(); ++i) p.message += (i ? ", " : " ") + holders[i];
            }
            p.message += ". Close it and try again.";
        } else {
            p.message = "COM" + std::to_string(com) + " (" + p.path + ") cannot be opened: " + probe.errorText + ".";
        }
        problems.push_back(std::move(p));
    }
    return problems;
}

}  // namespace nimbra
