// What each step's code means to the run: the run log's line (the texts readers of
// FlightMsg_<port>.txt know, spelling included) and the reason in words.
#include "flashlib/FlashCore.h"

#include <iterator>
#include <span>

namespace nimbra::flash {
namespace {

// Appended by string-literal joining to every Programming reason, since those failures come after
// the erase command. When a .bin file fails CheckImageFile before the target is touched,
// UpdateDriver takes only this table's log line and writes its own reason instead.
#define PARTLY_WRITTEN "; the flash is erased or partly written: run the update again"
// Joined only to the stop rows of the steps before the erase (baud rate, synchronisation,
// signature, erase), where a stop still leaves the old firmware in place.
#define UNTOUCHED ": the flash is untouched"

// The last row of each table also stands for a code the table does not name.
constexpr StepText kModeEnter[] = {
    {.code = kModeOk, .log = "Programming_Mode(Success)\r\n", .reason = ""},
    {.code = kModeResetError,
     .log = "Programming_Mode(Reset Error)\r\n",
     .reason = "a bridge line write failed while entering boot mode (step 1)"},
    {.code = kModeSetError,
     .log = "Programming_Mode(Set Error)\r\n",
     .reason = "a bridge line write failed while entering boot mode (step 1)"},
    {.code = kModeReleaseError,
     .log = "Programming_Mode(Reset Release Error)\r\n",
     .reason = "a bridge line write failed while entering boot mode (step 1)"},
    {.code = kModeAckError,
     .log = "Programming_Mode(Ack Error)\r\n",
     .reason = "the boot loader did not announce itself after boot-mode entry (step 1)"},
};

// Only three rows. Any other code, such as kModeAckError, falls to the last row and so logs "Reset
// Error" and gets its reason.
constexpr StepText kModeLeave[] = {
    {.code = kModeOk, .log = "Firmware Update Success !!\r\n", .reason = ""},
    {.code = kModeSetError,
     .log = "Programming_Mode(Set Error)\r\n",
     .reason = "a bridge line write failed while leaving boot mode (step 9)"},
    {.code = kModeResetError,
     .log = "Programming_Mode(Reset Error)\r\n",
     .reason = "a bridge line write failed while leaving boot mode (step 9)"},
};

// {step} becomes the numeric value of the KorvatSarnUpdate_Step that the driver passes. {baud}
// becomes the text it passes ("9600" for the first synchronisation, "115200" for the second). A
// code the table does not name reads as kSynchroFail.
constexpr StepText kSynchro[] = {
    {.code = kSynchroOk, .log = "Reset_Synchro(Success)\r\n", .reason = ""},
    {.code = kSynchroZero1Error,
     .log = "Reset_Synchro(0x00-1 Error)\r\n",
     .reason = "the synchronisation could not be sent at step {step} ({baud} baud)"},
    {.code = kSynchroZero2Error,
     .log = "Reset_Synchro(0x00-2 Error)\r\n",
     .reason = "the synchronisation could not be sent at step {step} ({baud} baud)"},
    {.code = kSynchroSendError,
     .log = "Reset_Synchro(Send Error)\r\n",
     .reason = "the synchronisation could not be sent at step {step} ({baud} baud)"},
    {.code = kSynchroStopped,
     .log = "Reset_Synchro(Cancel)\r\n",
     .reason = "stopped on request at the synchronisation of step {step} ({baud} baud)" UNTOUCHED},
    {.code = kSynchroFail,
     .log = "Reset_Synchro(Synchro Fail)\r\n",
     .reason = "the boot loader did not answer the synchronisation at step {step} ({baud} baud)"},
};

// The stop row is used when the driver sees a stop request before sending the command. Unnamed
// codes read as "Send Error".
constexpr StepText kBaudRate[] = {
    {.code = kBaudRateOk, .log = "Change_BaudRate(Success)\r\n", .reason = ""},
    {.code = kBaudRateStopped,
     .log = "Change_BaudRate(Cancel)\r\n",
     .reason = "stopped on request before the baud-rate change (step 3)" UNTOUCHED},
    {.code = kBaudRateSendError,
     .log = "Change_BaudRate(Send Error)\r\n",
     .reason = "the baud-rate change command could not be sent (step 3)"},
};

// Uses the shared CommandCode values, as kErase does. An unnamed code reads as the NAK row.
constexpr StepText kSignature[] = {
    {.code = kCommandOk, .log = "Silicon_Signature(Success)\r\n", .reason = ""},
    {.code = kCommandSendError,
     .log = "Silicon_Signature(Send Error)\r\n",
     .reason = "the silicon-signature command could not be sent (step 5)"},
    {.code = kCommandCheckError,
     .log = "Silicon_Signature(Data Check Error)\r\n",
     .reason = "no valid answer to the silicon-signature command (step 5)"},
    {.code = kCommandStopped,
     .log = "Silicon_Signature(Cancel)\r\n",
     .reason = "stopped on request before the silicon-signature step (step 5)" UNTOUCHED},
    {.code = kCommandNak,
     .log = "Silicon_Signature(NAK Error)\r\n",
     .reason = "the boot loader refused the silicon-signature command (step 5)"},
};

// "Erace": spelled so in the run log, which readers match; kept.
constexpr StepText kErase[] = {
    {.code = kCommandOk, .log = "Erace_Flash(Success)\r\n", .reason = ""},
    {.code = kCommandSendError,
     .log = "Erace_Flash(Send Error)\r\n",
     .reason = "the erase command could not be sent (step 6)"},
    {.code = kCommandCheckError,
     .log = "Erace_Flash(Data Check Error)\r\n",
     .reason = "no valid answer to the erase command (step 6)"},
    {.code = kCommandStopped,
     .log = "Erace_Flash(Cancel)\r\n",
     .reason = "stopped on request before the erase (step 6)" UNTOUCHED},
    {.code = kCommandNak,
     .log = "Erace_Flash(NAK Error)\r\n",
     .reason = "the boot loader refused the erase command (step 6)"},
};

// FindStepText turns any positive result (a block count) into kProgOk. An unnamed negative code
// reads as kProgCancel. {block} is the block number that Programming reported through its
// out-parameter.
constexpr StepText kProgramming[] = {
    {.code = kProgOk, .log = "Programming(Success)\r\n", .reason = ""},
    {.code = kProgOpenError,
     .log = "Programming(Send File Open Error)\r\n",
     .reason = "{image} cannot be opened for programming" PARTLY_WRITTEN},
    {.code = kProgMemoryError,
     .log = "Programming(Memory Alloc Error)\r\n",
     .reason = "no memory for the image" PARTLY_WRITTEN},
    {.code = kProgBlockSizeError,
     .log = "Programming(Calcu Block size Error)\r\n",
     .reason = "{image} holds more blocks than the flash" PARTLY_WRITTEN},
    {.code = kProgCommandSendError,
     .log = "Programming(Command Send Error)\r\n",
     .reason = "the programming command for block {block} could not be sent" PARTLY_WRITTEN},
    {.code = kProgCommandCheckError,
     .log = "Programming(Command Recv Check Error Error)\r\n",
     .reason = "no valid answer to the programming command for block {block}" PARTLY_WRITTEN},
    {.code = kProgCommandNak,
     .log = "Programming(Command NAK Error)\r\n",
     .reason = "programming refused at block {block}" PARTLY_WRITTEN},
    {.code = kProgDataSendError,
     .log = "Programming(Data Send Error)\r\n",
     .reason = "a data frame of block {block} could not be sent" PARTLY_WRITTEN},
    {.code = kProgFinalCheckError,
     .log = "Programming(Data Recv Error)\r\n",
     .reason = "no valid final status for block {block}" PARTLY_WRITTEN},
    {.code = kProgDataCheckError,
     .log = "Programming(Data Recv Check Error Error)\r\n",
     .reason = "no valid answer to a data frame of block {block}" PARTLY_WRITTEN},
    {.code = kProgDataNak,
     .log = "Programming(Data NAK Error)\r\n",
     .reason = "a data frame of block {block} was refused" PARTLY_WRITTEN},
    {.code = kProgFinalNak,
     .log = "Programming(Final Data NAK Error)\r\n",
     .reason = "the target refused to finish block {block}" PARTLY_WRITTEN},
    {.code = kProgCancel,
     .log = "Programming(Cancel)\r\n",
     .reason = "programming cancelled at block {block}" PARTLY_WRITTEN},
};

// Verify runs only after Programming returned a block count, and no row carries a flash-state
// suffix. An unnamed code reads as the cancel row.
constexpr StepText kVerify[] = {
    {.code = kVerifyOk, .log = "Verify(Success)\r\n", .reason = ""},
    {.code = kVerifyOpenError, .log = "Verify(Send File Open Error)\r\n", .reason = "{image} cannot be opened for verify"},
    {.code = kVerifyMemoryError, .log = "Verify(Memory Alloc Error)\r\n", .reason = "no memory for the image"},
    {.code = kVerifyCommandSendError,
     .log = "Verify(Command Send Error)\r\n",
     .reason = "the verify command for block {block} could not be sent"},
    {.code = kVerifyCommandCheckError,
     .log = "Verify(Command Recv Check Error Error)\r\n",
     .reason = "no valid answer to the verify command for block {block}"},
    {.code = kVerifyCommandNak, .log = "Verify(Command NAK Error)\r\n", .reason = "verify refused at block {block}"},
    {.code = kVerifyDataSendError,
     .log = "Verify(Data Send Error)\r\n",
     .reason = "a data frame of block {block} could not be sent for verify"},
    {.code = kVerifyDataCheckError,
     .log = "Verify(Data Recv Check Error Error)\r\n",
     .reason = "no valid answer to a verify data frame of block {block}"},
    {.code = kVerifyDataNak,
     .log = "Verify(Data NAK Error)\r\n",
     .reason = "the flash differs from the image at block {block}"},
    {.code = kVerifyCancel, .log = "Verify(Cancel)\r\n", .reason = "verify cancelled at block {block}"},
};

#undef PARTLY_WRITTEN
#undef UNTOUCHED

// The run's results with the work they stand for; the last row for the rest.
struct Stage {
    // A KORVATSARNUPDATE_* result code, compared by StageName with the code of the step under way.
    int result;
    // Completes RunUpdate's "internal error during <name>: <what>" reason, so it is phrased to
    // follow "during".
    const char* name;
};
// Codes appearing nowhere here, such as KORVATSARNUPDATE_OK or KORVATSARNUPDATE_PORT_HELD, get the
// last row's name, "the argument checks".
constexpr Stage kStages[] = {
    {.result = KORVATSARNUPDATE_HEX_CONVERT_FAILED, .name = "the firmware file check"},
    {.result = KORVATSARNUPDATE_PORT_OPEN_FAILED, .name = "opening the port"},
    {.result = KORVATSARNUPDATE_WRONG_BRIDGE, .name = "the bridge check"},
    {.result = KORVATSARNUPDATE_BOOT_MODE_FAILED, .name = "boot-mode entry"},
    {.result = KORVATSARNUPDATE_SYNCHRO_FAILED, .name = "the synchronisation"},
    {.result = KORVATSARNUPDATE_BAUD_RATE_FAILED, .name = "the baud-rate change"},
    {.result = KORVATSARNUPDATE_SIGNATURE_FAILED, .name = "the silicon-signature step"},
    {.result = KORVATSARNUPDATE_ERASE_FAILED, .name = "the erase"},
    {.result = KORVATSARNUPDATE_PROGRAMMING_FAILED, .name = "programming"},
    {.result = KORVATSARNUPDATE_VERIFY_FAILED, .name = "verify"},
    {.result = KORVATSARNUPDATE_LEAVE_BOOT_MODE_FAILED, .name = "leaving boot mode"},
    {.result = KORVATSARNUPDATE_BAD_ARGUMENT, .name = "the argument checks"},
};

// Each case returns a whole constexpr array as a span, so the row count comes from the array
// itself.
std::span<const StepText> Rows(StepTable table) {
    switch (table) {
    case StepTable::ModeEnter: return kModeEnter;
    case StepTable::ModeLeave: return kModeLeave;
    case StepTable::Synchro: return kSynchro;
    case StepTable::BaudRate: return kBaudRate;
    case StepTable::Signature: return kSignature;
    case StepTable::Erase: return kErase;
    case StepTable::Programming: return kProgramming;
    case StepTable::Verify: return kVerify;
    }
    // Reached only by a StepTable value outside the named enumerators, for example one made by a
    // cast; such a value gets the Verify rows.
    return kVerify;
}

// Replaces every occurrence of `field` in place. Example: "{block} of {block}" with value "7"
// becomes "7 of 7".
void ReplaceAll(std::string& text, const char* field, const std::string& value) {
    const std::string key = field;
    // The search resumes just past the inserted value, so a value that contains the key is not
    // expanded again and the loop cannot run forever.
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
}

}  // namespace

// The returned reference points into a static constexpr table, so it stays valid after the call.
const StepText& FindStepText(StepTable table, int code) {
    // Every table has at least one row, so the rows.back() fallback below always has a row to
    // return.
    const std::span<const StepText> rows = Rows(table);
    // Programming's success is the count of blocks it used.
    if (table == StepTable::Programming && code > 0) code = kProgOk;
    // A linear scan that returns the first row with a matching code. The codes within each table
    // are distinct.
    for (const StepText& row : rows)
        if (row.code == code) return row;
    // This fallback gives the existing "last row stands for the rest" rule.
    return rows.back();
}

// Fields left at their defaults (the driver passes {} for several steps) become "0" or empty text.
// This only matters for rows that name the field, and rows with no placeholders come back
// unchanged.
std::string StepReason(const StepText& row, const ReasonFields& fields) {
    std::string text = row.reason;
    ReplaceAll(text, "{step}", std::to_string(fields.step));
    ReplaceAll(text, "{baud}", fields.baud);
    ReplaceAll(text, "{block}", std::to_string(fields.block));
    // {image} is replaced last, so a firmware path that itself contains "{step}" or "{block}"
    // stays literal.
    ReplaceAll(text, "{image}", fields.image);
    return text;
}

// A linear scan over kStages that returns the name of the first row whose result matches.
const char* StageName(int result) {
    for (const Stage& s : kStages)
        if (s.result == result) return s.name;
    return kStages[std::size(kStages) - 1].name;
}

}  // namespace nimbra::flash
