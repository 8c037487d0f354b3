// The update run: convert, open and check the bridge, enter the boot loader, erase,
// program, verify, leave boot mode; the run log goes to FlightMsg_<port>.txt.
#include "FlashCore.h"
#include "RunLog.h"

#include "Devices.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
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
    void Step(int step, int code) {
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
        return 0;
    }

private:
    UpdateStatus* status_;
    int com_;
    int code_ = -1;
    std::string log_;
};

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

    // Leaves boot mode when it may be set, then closes the port. 0 done or nothing
    // to do; the leave's code (-1, -2) when a latch write failed; -4 when the lines
    // could not be reached at all (no port of ours, and the tty cannot be opened).
    int Release() {
        int r = 0;
        if (bootMode_) {
            bootMode_ = false;
            if (port_.IsOpen()) {
                r = Programming_Mode(line_, false);
            } else {
                // Another program took the port between our close and reopen: its
                // lines are still the bridge's, reached without taking the port over.
                platform::SerialPort lines;
                if (lines.OpenLinesOnly(com_) != platform::kOpenOk) {
                    r = -4;
                } else {
                    PortLine line(lines);
                    r = LeaveBootModeLines(line);
                }
            }
        }
        Close();
        return r;
    }

private:
    int com_;
    platform::SerialPort port_;
    PortLine line_{port_};
    bool bootMode_ = false;
};

// What the reason adds about the target after a failure in boot mode.
std::string LeftText(int released) {
    if (released == 0) return "";
    if (released == -4) return "; boot mode could not be left (the port cannot be reached): unplug the logger";
    return "; boot mode could not be left (a bridge line write failed): unplug the logger";
}

std::string PortName(int com) { return platform::PortLabel(com); }

std::string OpenFailure(int com, int r, int savedErrno, const char* when) {
    if (r == kOpenHeldElsewhere) return PortName(com) + " is held by another program" + when;
    std::string text = PortName(com) + " cannot be opened" + when;
    if (savedErrno != 0) text += std::string(": ") + std::strerror(savedErrno);
    return text;
}

std::string EnterText(int r) {
    if (r == -5) return "the boot loader did not announce itself after boot-mode entry (step 1)";
    return "a bridge line write failed while entering boot mode (step 1)";
}

const char* kUntouched = ": the flash is untouched";

std::string SynchroText(int r, int step) {
    const char* speed = step == 2 ? "9600" : "115200";
    if (r == kSynchroStopped)
        return Format("stopped on request at the synchronisation of step %d (%s baud)", step, speed) + kUntouched;
    if (r == -5) return Format("the boot loader did not answer the synchronisation at step %d (%s baud)", step, speed);
    return Format("the synchronisation could not be sent at step %d (%s baud)", step, speed);
}

std::string CommandText(int r, const char* what, int step) {
    switch (r) {
    case -1: return Format("the %s command could not be sent (step %d)", what, step);
    case -3: return Format("no valid answer to the %s command (step %d)", what, step);
    default: return Format("the boot loader refused the %s command (step %d)", what, step);
    }
}

const char* kPartlyWritten = "; the flash is erased or partly written: run the update again";

std::string ProgrammingReason(int r, int block, const std::string& image) {
    switch (r) {
    case -1: return image + " cannot be opened for programming" + kPartlyWritten;
    case -2: return "no memory for the image" + std::string(kPartlyWritten);
    case -3: return image + " holds more blocks than the flash" + std::string(kPartlyWritten);
    case -4: return Format("the programming command for block %d could not be sent", block) + kPartlyWritten;
    case -6: return Format("no valid answer to the programming command for block %d", block) + kPartlyWritten;
    case -7: return Format("programming refused at block %d", block) + kPartlyWritten;
    case -8: return Format("a data frame of block %d could not be sent", block) + kPartlyWritten;
    case -9: return Format("no valid final status for block %d", block) + kPartlyWritten;
    case -10: return Format("no valid answer to a data frame of block %d", block) + kPartlyWritten;
    case -11: return Format("a data frame of block %d was refused", block) + kPartlyWritten;
    case -12: return Format("the target refused to finish block %d", block) + kPartlyWritten;
    default: return Format("programming cancelled at block %d", block) + kPartlyWritten;
    }
}

std::string VerifyReason(int r, int block, const std::string& image) {
    switch (r) {
    case -1: return image + " cannot be opened for verify";
    case -2: return "no memory for the image";
    case -3: return Format("the verify command for block %d could not be sent", block);
    case -5: return Format("no valid answer to the verify command for block %d", block);
    case -6: return Format("verify refused at block %d", block);
    case -7: return Format("a data frame of block %d could not be sent for verify", block);
    case -9: return Format("no valid answer to a verify data frame of block %d", block);
    case -10: return Format("the flash differs from the image at block %d", block);
    default: return Format("verify cancelled at block %d", block);
    }
}

const char* StageName(int code) {
    switch (code) {
    case -3: return "the firmware file check";
    case -5: return "opening the port";
    case -8: return "the bridge check";
    case -10: return "boot-mode entry";
    case -11: return "the synchronisation";
    case -12: return "the baud-rate change";
    case -13: return "the silicon-signature step";
    case -14: return "the erase";
    case -15: return "programming";
    case -16: return "verify";
    case -17: return "leaving boot mode";
    default: return "the argument checks";
    }
}

int RunSteps(Run& run, const char* firmwarePath, std::size_t callerPathBytes, const char* productString,
             const char* serialNumber, int flashSizeKB, int verify) {
    const int com = run.Com();
    run.Step(0, -1);
    // A path that does not fit the working copy is refused rather than cut short.
    if (Empty(firmwarePath)) return run.Fail(-1, "bad argument: no firmware file named", false);
    if (callerPathBytes > kMaxPath)
        return run.Fail(-1, Format("bad argument: the firmware path is longer than %zu bytes", kMaxPath), false);
    if (com > 255) return run.Fail(-1, Format("bad argument: port number %d is above 255", com), false);
    if (Empty(productString)) return run.Fail(-1, "bad argument: no bridge product string given", false);
    if (Empty(serialNumber)) return run.Fail(-1, "bad argument: no bridge serial number given", false);

    const std::string path(firmwarePath);
    const int kind = GetFirmwareFileKind(path);
    if (kind < 0) return run.Fail(-2, BaseName(path) + ": the name ends neither in hex nor in bin", false);

    // Everything about the file is settled before the target is touched: a file that
    // cannot be used, or data beyond the flash, must never cost the old firmware.
    run.Stage(-3);
    const std::size_t limit = FlashLimitBytes(flashSizeKB);
    std::string imagePath = path;
    std::string reason;
    if (kind == 0) {
        const int e = ConvertIntelHex(path, limit, &reason, &imagePath);
        if (e < 0) {
            run.Append(Format("INTEL HEX FILE CONVERT ERR(%d)", e).c_str());
            return run.Fail(-3, reason);
        }
    } else if (const int e = CheckImageFile(path, limit, &reason); e != 0) {
        // The checks programming would make after the erase, made now, with its codes.
        run.Append(ProgrammingText(e));
        return run.Fail(-15, reason + "; the target was not touched");
    }

    Target target(com);
    run.Stage(-5);
    errno = 0;
    int r = target.Open(9600);
    if (r != kOpenOk) return run.Fail(r == kOpenHeldElsewhere ? -4 : -5, OpenFailure(com, r, errno, ""), false);
    run.Append("Port Open(9600)\r\n");

    run.Stage(-8);
    std::string found;
    if ((r = CheckBridgeIdentity(target.Serial(), productString, serialNumber, &run.Log(), &found)) != 0) {
        target.Forget();
        if (r == -6) return run.Fail(r, "the USB product string of the bridge on " + PortName(com) + " cannot be read");
        if (r == -7) return run.Fail(r, "the USB serial number of the bridge on " + PortName(com) + " cannot be read");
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

    run.Step(1, -10);
    target.BootModeMayBeSet();
    if ((r = Programming_Mode(target.Port(), true)) != 0) {
        // Boot mode is selected once the second latch write has gone through (then
        // only the announcement failed); before that there is nothing to undo, and a
        // leave would itself raise the boot-mode line for a moment.
        if (r == -1 || r == -2) target.BootModeLeft();
        const int left = target.Release();
        run.Append(ProgrammingModeText(r));
        return run.Fail(-10, EnterText(r) + LeftText(left));
    }
    run.Append(ProgrammingModeText(0));
    Wait(500);

    // A step after boot mode failed: take the target out of boot mode, close, log.
    const auto abandon = [&](int code, const char* text, const std::string& why) {
        const int left = target.Release();
        run.Append(text);
        return run.Fail(code, why + LeftText(left));
    };

    run.Step(2, -11);
    if ((r = Reset_Synchro(target.Port(), true)) != 0) return abandon(-11, ResetSynchroText(r), SynchroText(r, 2));
    run.Append(ResetSynchroText(0));

    // Each step is set before its stop check: the pump then shows the step it stops at.
    run.Step(3, -12);
    if (stopAsked())
        return abandon(-12, "Change_BaudRate(Cancel)\r\n",
                       std::string("stopped on request before the baud-rate change (step 3)") + kUntouched);
    if ((r = Change_BaudRate(target.Port())) != 0)
        return abandon(-12, ChangeBaudRateText(r), "the baud-rate change command could not be sent (step 3)");
    run.Append(ChangeBaudRateText(0));

    target.Close();
    run.Append("Com Close(9600)\r\n");
    Wait(30);
    run.Stage(-5);
    errno = 0;
    r = target.Open(115200);
    if (r != kOpenOk) {
        const int saved = errno;
        const int left = target.Release();
        return run.Fail(r == kOpenHeldElsewhere ? -4 : -5,
                        OpenFailure(com, r, saved, " at the reopen at 115200 baud (step 3)") + LeftText(left));
    }
    run.Append("Port Open(115200)\r\n");
    Wait(30);
    Wait(500);

    run.Step(4, -11);
    if ((r = Reset_Synchro(target.Port(), false)) != 0) return abandon(-11, ResetSynchroText(r), SynchroText(r, 4));
    run.Append(ResetSynchroText(0));

    run.Step(5, -13);
    if (stopAsked())
        return abandon(-13, "Silicon_Signature(Cancel)\r\n",
                       std::string("stopped on request before the silicon-signature step (step 5)") + kUntouched);
    if ((r = Silicon_Signature(target.Port())) != 0)
        return abandon(-13, SiliconSignatureText(r), CommandText(r, "silicon-signature", 5));
    run.Append(SiliconSignatureText(0));

    // The last moment a stop leaves the old firmware in place. The step goes back
    // below 6 then: callers read 6 and above as "the erase command went out".
    run.Step(6, -14);
    if (stopAsked()) {
        run.Step(5, -14);
        return abandon(-14, "Erace_Flash(Cancel)\r\n",
                       std::string("stopped on request before the erase (step 6)") + kUntouched);
    }
    if ((r = Erace_Flash(target.Port())) != 0) return abandon(-14, EraceFlashText(r), CommandText(r, "erase", 6));
    run.Append(EraceFlashText(0));

    run.Step(7, -15);
    int block = -1;
    const int blocks = Programming(target.Port(), imagePath, flashSizeKB, &block);
    if (blocks < 0) return abandon(-15, ProgrammingText(blocks), ProgrammingReason(blocks, block, imagePath));
    run.Append(ProgrammingText(blocks));

    if (verify != 0) {
        run.Step(8, -16);
        if ((r = Verify(target.Port(), imagePath, blocks, &block)) != 0)
            return abandon(-16, VerifyText(r), VerifyReason(r, block, imagePath));
        run.Append(VerifyText(0));
    }

    run.Step(9, -17);
    if ((r = Programming_Mode(target.Port(), false)) != 0) {
        // A second attempt: the firmware is written, and a boot-mode line left high
        // would bring back the boot loader at the program's reset pulse.
        const int again = target.Release();
        run.Append(r == -2 ? "Programming_Mode(Set Error)\r\n" : "Programming_Mode(Reset Error)\r\n");
        return run.Fail(-17, std::string("a bridge line write failed while leaving boot mode (step 9)") +
                                 (again == 0 ? "; a second attempt left it" : LeftText(again)));
    }
    target.BootModeLeft();
    run.Append("Firmware Update Success !!\r\n");
    run.Step(10, 0);
    target.Close();
    SetReason("");
    return run.Succeed();
}

}  // namespace

int RunUpdate(const char* firmwarePath, std::size_t callerPathBytes, int port, const char* productString,
              const char* serialNumber, int flashSizeKB, int verify) {
    UpdateStatus* status = ThreadStatus(true);
    if (!status) return -1;  // never run without a status record
    status->step = 0;
    status->cancel = 0;
    status->reason.clear();

    Run run(status, port & 0xFFFF);
    // The steps report with codes; an exception (out of memory, a message-pump
    // handler that throws) ends the run with the code of the step under way, after
    // the target's guard has left boot mode and closed the port.
    const auto fault = [&](const char* what) {
        const int code = run.Code();
        if (code == -1 || code == -2) return run.Fail(code, std::string("internal error: ") + what, false);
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
    if (line != 1 && line != 2 && line != 4 && line != 8) return -1;
    platform::SerialPort h;
    const int r = h.Open(port & 0xFFFF, DefaultSettings(9600));
    if (r == platform::kOpenHeldElsewhere) return -4;
    if (r != platform::kOpenOk) return -5;
    // The named line alone, driven to the level and back: the latch value carries the
    // level in the line's own bit.
    const unsigned short lines = static_cast<unsigned short>(line);
    const unsigned short driven = level != 0 ? lines : 0;
    if (SetBridgeGpio(h, lines, driven) != 0) return -18;
    Wait(50);
    if (SetBridgeGpio(h, lines, static_cast<unsigned short>(lines ^ driven)) != 0) return -18;
    h.Close();
    Wait(50);
    return 0;
}

}  // namespace nimbra::flash
