// The command line's exit codes, one per class of outcome (also in --help and the
// README), their names in the JSON outcome event, and what the port diagnosis
// makes of "no usable port". Shared by the update and the dry run, which must
// end with the same code for the same finding.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/Files.h"
#include "core/PortDiagnosis.h"
#include "core/UpdateCore.h"
#include "flashlib/KorvatSarnUpdate.h"

namespace nimbra::cli {

using core::Outcome;
using core::PortProblem;
using core::RunOutcome;

enum Exit {
    kExitOk = 0,             // updated, or nothing to do
    kExitFailure = 1,        // any other failure
    kExitUsage = 2,          // bad command line
    kExitNoLogger = 3,       // no logger connected
    kExitSeveral = 4,        // more than one logger connected
    kExitBattery = 5,        // logger not on its AC adapter
    kExitVersion = 6,        // the logger did not report its versions
    kExitFiles = 7,          // a firmware or image file is missing, unreadable or not valid
    kExitPermission = 8,     // no permission to open the logger's port
    kExitPortBusy = 9,       // the port is held by another program
    kExitMainFailed = 10,    // main-firmware update failed (library code printed)
    kExitStandby = 11,       // the logger did not come back after the main firmware
    kExitNetFailed = 12,     // network-module update failed
    kExitBusy = 13,          // another update of this logger is running
    kExitStopped = 14,       // stopped on request (Ctrl-C, SIGTERM, SIGHUP)
    kExitNotConfirmed = 15,  // after the update the logger does not report the versions written
    kExitNoCommandLink = 16, // the update needs the command link, which cannot reach a logger here
    kExitMakerLibrary = 17,  // Windows: a DLL it needs (the maker's, KorvatSarnUpdate) is missing or of the other bitness
};

inline const char* OutcomeName(int code) {
    switch (code) {
        case kExitOk: return "success";
        case kExitNoLogger: return "no-logger";
        case kExitSeveral: return "several-loggers";
        case kExitBattery: return "no-ac-adapter";
        case kExitVersion: return "version-check-failed";
        case kExitFiles: return "file-missing";
        case kExitPermission: return "port-permission";
        case kExitPortBusy: return "port-busy";
        case kExitMainFailed: return "main-firmware-failed";
        case kExitStandby: return "standby-not-confirmed";
        case kExitNetFailed: return "network-module-failed";
        case kExitBusy: return "update-running";
        case kExitStopped: return "stopped";
        case kExitNotConfirmed: return "versions-not-confirmed";
        case kExitNoCommandLink: return "no-command-link";
        case kExitMakerLibrary: return "maker-library-missing";
        default: return "failed";
    }
}

// No usable port: a port that is there but refused says why (permission, held
// elsewhere); anything else counts as no logger.
inline int ExitForPortProblems(const std::vector<PortProblem>& problems) {
    for (const auto& p : problems) {
        if (p.kind == PortProblem::Permission) return kExitPermission;
        if (p.kind == PortProblem::HeldElsewhere) return kExitPortBusy;
    }
    return kExitNoLogger;
}

// The code a run that ended as `run` says ends with: the update's, and the check's
// where its checks ended the same way.
inline int ExitCodeOf(const RunOutcome& run) {
    switch (run.outcome) {
        case Outcome::Updated:
        case Outcome::NothingToDo: return kExitOk;
        case Outcome::NoLogger:
        case Outcome::PortUnusable: return ExitForPortProblems(run.portProblems);
        case Outcome::SeveralLoggers: return kExitSeveral;
        case Outcome::NoAcAdapter: return kExitBattery;
        case Outcome::VersionQueryFailed: return kExitVersion;
        case Outcome::MainFailed:
            // The HEX file refused; the port held at the 115200-baud reopen as much as
            // at the start.
            if (!run.file.empty()) return kExitFiles;
            return run.code == KORVATSARNUPDATE_PORT_HELD ? kExitPortBusy : kExitMainFailed;
        case Outcome::StandbyNotConfirmed: return kExitStandby;
        // A module image the worker refused is a file problem, not a failed transfer.
        case Outcome::NetFailed: return run.file.empty() ? kExitNetFailed : kExitFiles;
        case Outcome::Busy: return kExitBusy;
        case Outcome::Stopped: return kExitStopped;
        case Outcome::FileRefused:
        case Outcome::PathRefused: return kExitFiles;
        case Outcome::NoCommandLink: return kExitNoCommandLink;
        case Outcome::NoLock:
        case Outcome::NoRecord: return kExitFailure;
        case Outcome::None: break;
    }
    return kExitFailure;
}

// A file the run would read: there, a regular file, and readable by this user.
inline bool Readable(const std::string& path) {
    platform::InputFile file;
    return file.Open(path) == platform::OpenFailure::None;
}

}  // namespace nimbra::cli
