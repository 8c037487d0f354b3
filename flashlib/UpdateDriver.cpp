// The update run: convert, open and check the bridge, enter the boot loader, erase,
// program, verify, leave boot mode; the run log goes to FlightMsg_<port>.txt.
#include "flashlib/FlashCore.h"
#include "flashlib/RunLog.h"

#include "platform/Devices.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

namespace nimbra::flash {
namespace {

using platform::kOpenHeldElsewhere;
using platform::kOpenOk;

// The boot loader's line: no parity, two stop bits, 8 data bits, 1000 ms write time-out.
platform::SerialSettings DefaultSettings(int baud) {
    platform::SerialSettings s;
    s.baud = baud;
    return s;
}

constexpr std::size_t kMaxPath = 260;

void Wait(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool Empty(const char* s) { return s == nullptr || *s == '\0'; }

std::string Format(const char* format, auto... args) {
    char text[256];
    std::snprintf(text, sizeof text, format, args...);
    return text;
}

// The run log, the step and the code a failure of the work under way gives.
class Run {
public:
    Run(UpdateStatus* status, int com) : status_(status), com_(com) {}

    // `code` is what the run returns should the step fail in a way of its own
    // making (an exception).
    void Step(KorvatSarnUpdate_Step step, int code) {
        status_->step = step;
        code_ = code;
    }
    void Stage(int code) { code_ = code; }
    int Code() const { return code_; }
    int Com() const { return com_; }
    void Append(const char* text) { log_ += text; }
    std::string& Log() { return log_; }
    // Ends the run: the reason for the front ends, the log file unless `log` is false.
    int Fail(int code, const std::string& reason, bool log = true) {
        SetReason(reason);
        if (log) WriteFlightMsg(log_, com_);
        return code;
    }
    int Succeed() {
        WriteFlightMsg(log_, com_);
        return KORVATSARNUPDATE_OK;
    }

private:
    UpdateStatus* status_;
    int com_;
    int code_ = KORVATSARNUPDATE_BAD_ARGUMENT;
    std::string log_;
};

// How the target was left after a failure in boot mode.
enum class Left { Done, LineWriteFailed, Unreachable };

// The target on one COM port: owns the open port and knows whether boot mode may
// be selected. Whichever way the run ends (a failure, an exception), it takes the
// target out of boot mode where the lines can still be driven, and closes the port.
class Target {
public:
    explicit Target(int com) : com_(com & 0xFFFF) {}
    ~Target() {
        try {
            Release();
        } catch (...) {
        }
    }
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;

    int Open(int baud) { return port_.Open(com_, DefaultSettings(baud)); }
    Line& Port() { return line_; }
    platform::SerialPort& Serial() { return port_; }
    // The identity check has closed the port itself.
    void Forget() {}
    void Close() { port_.Close(); }
    // From the first latch write of boot-mode entry on, the boot-mode line may be high.
    void BootModeMayBeSet() { bootMode_ = true; }
    void BootModeLeft() { bootMode_ = false; }

    // Leaves boot mode when it may be set, then closes the port. Done also when
    // there was nothing to do; Unreachable when the lines could not be reached at
    // all (no port of ours, and the tty cannot be opened).
    Left Release() {
        Left left = Left::Done;
        if (bootMode_) {
            bootMode_ = false;
            if (port_.IsOpen()) {
                if (Programming_Mode(line_, false) != kModeOk) left = Left::LineWriteFailed;
            } else {
                // Another program took the port between our close and reopen: its
                // lines are still the bridge's, reached without taking the port over.
                platform::SerialPort lines;
                if (lines.OpenLinesOnly(com_) != platform::kOpenOk) {
                    left = Left::Unreachable;
                } else {
                    PortLine line(lines);
                    if (LeaveBootModeLines(line) != kModeOk) left = Left::LineWriteFailed;
                }
            }
        }
        Close();
        return left;
    }

private:
    int com_;
    platform::SerialPort port_;
    PortLine line_{port_};
    bool bootMode_ = false;
};

// What the reason adds about the target after a failure in boot mode.
std::string LeftText(Left left) {
    switch (left) {
    case Left::Done: return "";
    case Left::Unreachable: return "; boot mode could not be left (the port cannot be reached): unplug the logger";
    case Left::LineWriteFailed: break;
    }
    return "; boot mode could not be left (a bridge line write failed): unplug the logger";
}

std::string PortName(int com) { return platform::PortLabel(com); }

// The port's open failure as the run's result and reason.
int OpenResult(int r) { return r == kOpenHeldElsewhere ? KORVATSARNUPDATE_PORT_HELD : KORVATSARNUPDATE_PORT_OPEN_FAILED; }

std::string OpenFailure(int com, int r, const std::string& why, const char* when) {
    if (r == kOpenHeldElsewhere) return PortName(com) + " is held by another program" + when;
    std::string text = PortName(com) + " cannot be opened" + when;
    if (!why.empty()) text += ": " + why;
    return text;
}

int RunSteps(Run& run, const char* firmwarePath, std::size_t callerPathBytes, const char* productString,
             const char* serialNumber, int flashSizeKB, int verify) {
    const int com = run.Com();
    run.Step(KORVATSARNUPDATE_STEP_PREPARE, KORVATSARNUPDATE_BAD_ARGUMENT);
    const auto badArgument = [&](const std::string& why) -> int {
        return run.Fail(KORVATSARNUPDATE_BAD_ARGUMENT, "bad argument: " + why, false);
    };
    // A path that does not fit the working copy is refused rather than cut short.
    if (Empty(firmwarePath)) return badArgument("no firmware file named");
    if (callerPathBytes > kMaxPath) return badArgument(Format("the firmware path is longer than %zu bytes", kMaxPath));
    if (com > 255) return badArgument(Format("port number %d is above 255", com));
    if (Empty(productString)) return badArgument("no bridge product string given");
    if (Empty(serialNumber)) return badArgument("no bridge serial number given");

    const std::string path(firmwarePath);
    const FileKind kind = GetFirmwareFileKind(path);
    if (kind == kFileUnknown)
        return run.Fail(KORVATSARNUPDATE_UNKNOWN_FILE_KIND,
                        BaseName(path) + ": the name ends neither in hex nor in bin", false);

    // Everything about the file is settled before the target is touched: a file that
    // cannot be used, or data beyond the flash, must never cost the old firmware.
    run.Stage(KORVATSARNUPDATE_HEX_CONVERT_FAILED);
    const std::size_t limit = FlashLimitBytes(flashSizeKB);
    std::string imagePath = path;
    std::string reason;
    if (kind == kFileHex) {
        const int e = ConvertIntelHex(path, limit, &reason, &imagePath);
        if (e < 0) {
            run.Append(Format("INTEL HEX FILE CONVERT ERR(%d)", e).c_str());
            return run.Fail(KORVATSARNUPDATE_HEX_CONVERT_FAILED, reason);
        }
    } else if (const ProgrammingCode e = CheckImageFile(path, limit, &reason); e != kProgOk) {
        // The checks programming would make after the erase, made now, with its codes.
        run.Append(FindStepText(StepTable::Programming, e).log);
        return run.Fail(KORVATSARNUPDATE_PROGRAMMING_FAILED, reason + "; the target was not touched");
    }

    Target target(com);
    run.Stage(KORVATSARNUPDATE_PORT_OPEN_FAILED);
    if (const int r = target.Open(9600); r != kOpenOk)
        return run.Fail(OpenResult(r), OpenFailure(com, r, target.Serial().ErrorText(), ""), false);
    run.Append("Port Open(9600)\r\n");

    run.Stage(KORVATSARNUPDATE_WRONG_BRIDGE);
    std::string found;
    if (const int r = CheckBridgeIdentity(target.Serial(), productString, serialNumber, &run.Log(), &found);
        r != KORVATSARNUPDATE_OK) {
        target.Forget();
        if (r == KORVATSARNUPDATE_PRODUCT_UNREADABLE)
            return run.Fail(r, "the USB product string of the bridge on " + PortName(com) + " cannot be read");
        if (r == KORVATSARNUPDATE_SERIAL_UNREADABLE)
            return run.Fail(r, "the USB serial number of the bridge on " + PortName(com) + " cannot be read");
        return run.Fail(r, "the bridge on " + PortName(com) + " is not the expected one: " + found + ", expected \"" +
                               productString + "\", \"" + serialNumber + "\"");
    }

    // A stop asked for before the erase command ends the run there, the flash
    // untouched. The pump runs first, so that a request made while the last step
    // waited on the line is seen now, not after the next command has gone out. (The
    // pump runs from the first synchronisation on: a stop during boot-mode entry is
    // seen there.)
    const auto stopAsked = [] {
        platform::DispatchThreadMessages();
        return CancelRequested();
    };

    run.Step(KORVATSARNUPDATE_STEP_BOOT_MODE, KORVATSARNUPDATE_BOOT_MODE_FAILED);
    target.BootModeMayBeSet();
    if (const ModeCode r = Programming_Mode(target.Port(), true); r != kModeOk) {
        // Boot mode is selected once the second latch write has gone through (then
        // only the announcement failed); before that there is nothing to undo, and a
        // leave would itself raise the boot-mode line for a moment.
        if (r == kModeResetError || r == kModeSetError) target.BootModeLeft();
        const Left left = target.Release();
        const StepText& row = FindStepText(StepTable::ModeEnter, r);
        run.Append(row.log);
        return run.Fail(KORVATSARNUPDATE_BOOT_MODE_FAILED, StepReason(row, {}) + LeftText(left));
    }
    run.Append(FindStepText(StepTable::ModeEnter, kModeOk).log);
    Wait(500);

    // A step after boot mode failed with `code` of its `table`: take the target out of
    // boot mode, close, log the step's line, and end with `result`.
    const auto abandon = [&](int result, StepTable table, int code, const ReasonFields& fields) -> int {
        const Left left = target.Release();
        const StepText& row = FindStepText(table, code);
        run.Append(row.log);
        return run.Fail(result, StepReason(row, fields) + LeftText(left));
    };
    const auto synchronise = [&](KorvatSarnUpdate_Step step, bool first, const char* baud) -> int {
        run.Step(step, KORVATSARNUPDATE_SYNCHRO_FAILED);
        if (const SynchroCode r = Reset_Synchro(target.Port(), first); r != kSynchroOk)
            return abandon(KORVATSARNUPDATE_SYNCHRO_FAILED, StepTable::Synchro, r, {.step = step, .baud = baud});
        run.Append(FindStepText(StepTable::Synchro, kSynchroOk).log);
        return KORVATSARNUPDATE_OK;
    };

    if (const int r = synchronise(KORVATSARNUPDATE_STEP_SYNCHRO, true, "9600"); r != KORVATSARNUPDATE_OK) return r;

    // Each step is set before its stop check: the pump then shows the step it stops at.
    run.Step(KORVATSARNUPDATE_STEP_BAUD_RATE, KORVATSARNUPDATE_BAUD_RATE_FAILED);
    if (stopAsked()) return abandon(KORVATSARNUPDATE_BAUD_RATE_FAILED, StepTable::BaudRate, kBaudRateStopped, {});
    if (const BaudRateCode r = Change_BaudRate(target.Port()); r != kBaudRateOk)
        return abandon(KORVATSARNUPDATE_BAUD_RATE_FAILED, StepTable::BaudRate, r, {});
    run.Append(FindStepText(StepTable::BaudRate, kBaudRateOk).log);

    target.Close();
    run.Append("Com Close(9600)\r\n");
    Wait(30);
    run.Stage(KORVATSARNUPDATE_PORT_OPEN_FAILED);
    if (const int r = target.Open(115200); r != kOpenOk) {
        const std::string why = target.Serial().ErrorText();
        const Left left = target.Release();
        return run.Fail(OpenResult(r),
                        OpenFailure(com, r, why, " at the reopen at 115200 baud (step 3)") + LeftText(left));
    }
    run.Append("Port Open(115200)\r\n");
    Wait(30);
    Wait(500);

    if (const int r = synchronise(KORVATSARNUPDATE_STEP_SYNCHRO_FAST, false, "115200"); r != KORVATSARNUPDATE_OK)
        return r;

    run.Step(KORVATSARNUPDATE_STEP_SIGNATURE, KORVATSARNUPDATE_SIGNATURE_FAILED);
    if (stopAsked()) return abandon(KORVATSARNUPDATE_SIGNATURE_FAILED, StepTable::Signature, kCommandStopped, {});
    if (const CommandCode r = Silicon_Signature(target.Port()); r != kCommandOk)
        return abandon(KORVATSARNUPDATE_SIGNATURE_FAILED, StepTable::Signature, r, {});
    run.Append(FindStepText(StepTable::Signature, kCommandOk).log);

    // The last moment a stop leaves the old firmware in place. The step goes back
    // below the erase then: callers read ERASE and above as "the erase command went out".
    run.Step(KORVATSARNUPDATE_STEP_ERASE, KORVATSARNUPDATE_ERASE_FAILED);
    if (stopAsked()) {
        run.Step(KORVATSARNUPDATE_STEP_SIGNATURE, KORVATSARNUPDATE_ERASE_FAILED);
        return abandon(KORVATSARNUPDATE_ERASE_FAILED, StepTable::Erase, kCommandStopped, {});
    }
    if (const CommandCode r = Erace_Flash(target.Port()); r != kCommandOk)
        return abandon(KORVATSARNUPDATE_ERASE_FAILED, StepTable::Erase, r, {});
    run.Append(FindStepText(StepTable::Erase, kCommandOk).log);

    run.Step(KORVATSARNUPDATE_STEP_PROGRAMMING, KORVATSARNUPDATE_PROGRAMMING_FAILED);
    int block = -1;
    const int blocks = Programming(target.Port(), imagePath, flashSizeKB, &block);
    if (blocks < 0)
        return abandon(KORVATSARNUPDATE_PROGRAMMING_FAILED, StepTable::Programming, blocks,
                       {.block = block, .image = imagePath});
    run.Append(FindStepText(StepTable::Programming, blocks).log);

    if (verify != 0) {
        run.Step(KORVATSARNUPDATE_STEP_VERIFY, KORVATSARNUPDATE_VERIFY_FAILED);
        if (const VerifyCode r = Verify(target.Port(), imagePath, blocks, &block); r != kVerifyOk)
            return abandon(KORVATSARNUPDATE_VERIFY_FAILED, StepTable::Verify, r, {.block = block, .image = imagePath});
        run.Append(FindStepText(StepTable::Verify, kVerifyOk).log);
    }

    run.Step(KORVATSARNUPDATE_STEP_LEAVE_BOOT_MODE, KORVATSARNUPDATE_LEAVE_BOOT_MODE_FAILED);
    if (const ModeCode r = Programming_Mode(target.Port(), false); r != kModeOk) {
        // A second attempt: the firmware is written, and a boot-mode line left high
        // would bring back the boot loader at the program's reset pulse.
        const Left again = target.Release();
        const StepText& row = FindStepText(StepTable::ModeLeave, r);
        run.Append(row.log);
        return run.Fail(KORVATSARNUPDATE_LEAVE_BOOT_MODE_FAILED,
                        StepReason(row, {}) + (again == Left::Done ? "; a second attempt left it" : LeftText(again)));
    }
    target.BootModeLeft();
    run.Append(FindStepText(StepTable::ModeLeave, kModeOk).log);
    run.Step(KORVATSARNUPDATE_STEP_DONE, KORVATSARNUPDATE_OK);
    target.Close();
    SetReason("");
    return run.Succeed();
}

}  // namespace

int RunUpdate(const char* firmwarePath, std::size_t callerPathBytes, int port, const char* productString,
              const char* serialNumber, int flashSizeKB, int verify) {
    UpdateStatus* status = ThreadStatus(true);
    if (!status) return KORVATSARNUPDATE_BAD_ARGUMENT;  // never run without a status record
    status->step = KORVATSARNUPDATE_STEP_PREPARE;
    status->cancel = 0;
    status->reason.clear();

    Run run(status, port & 0xFFFF);
    // The steps report with codes; an exception (out of memory, a message-pump
    // handler that throws) ends the run with the code of the step under way, after
    // the target's guard has left boot mode and closed the port.
    const auto fault = [&](const char* what) {
        const int code = run.Code();
        if (code == KORVATSARNUPDATE_BAD_ARGUMENT || code == KORVATSARNUPDATE_UNKNOWN_FILE_KIND)
            return run.Fail(code, std::string("internal error: ") + what, false);
        run.Append(Format("Internal Error(%s)\r\n", what).c_str());
        return run.Fail(code, std::string("internal error during ") + StageName(code) + ": " + what);
    };
    try {
        return RunSteps(run, firmwarePath, callerPathBytes, productString, serialNumber, flashSizeKB, verify);
    } catch (const std::exception& e) {
        return fault(e.what());
    } catch (...) {
        return fault("unknown exception");
    }
}

int ResetLine(int port, int mask, int level) {
    const int line = mask & 0xFF;
    if (line != 1 && line != 2 && line != 4 && line != 8) return KORVATSARNUPDATE_BAD_ARGUMENT;
    platform::SerialPort h;
    const int r = h.Open(port & 0xFFFF, DefaultSettings(9600));
    if (r != platform::kOpenOk) return OpenResult(r);
    // The named line alone, driven to the level and back: the latch value carries the
    // level in the line's own bit.
    const unsigned short lines = static_cast<unsigned short>(line);
    const unsigned short driven = level != 0 ? lines : 0;
    if (SetBridgeGpio(h, lines, driven) != 0) return KORVATSARNUPDATE_LINE_WRITE_FAILED;
    Wait(50);
    if (SetBridgeGpio(h, lines, static_cast<unsigned short>(lines ^ driven)) != 0)
        return KORVATSARNUPDATE_LINE_WRITE_FAILED;
    h.Close();
    Wait(50);
    return KORVATSARNUPDATE_OK;
}

}  // namespace nimbra::flash
