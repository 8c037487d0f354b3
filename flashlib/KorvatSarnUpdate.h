// KorvatSarnUpdate: reprograms the main microcontroller of a Nimbra logger through its
// serial boot loader, reached over the logger's USB-to-UART bridge (a COM port).
//
// Text arguments and results are 8-bit strings in the system's code page: on
// Windows the ANSI code page of the process (932 on a Japanese Windows; a path must
// be converted from the caller's wide string with it, not passed as UTF-8), on
// Linux the locale's, UTF-8. COM port n is the device COMn on Windows (\\.\COMn
// from 10 on); on Linux the tty `/dev/ttyUSB(n-1)`, or `COMn` in the virtual bus
// directory when NIMBRA_VIRTUAL_BUS is set. No export throws, prints or shows
// anything: every outcome is in the result.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// The library itself is built with KORVATSARNUPDATE_BUILD; its callers import. Spelled
// out here (as platform/Export.h does) so that a caller needs this header alone.
#if defined(KORVATSARNUPDATE_BUILD) && defined(_WIN32)
#define KORVATSARNUPDATE_API __declspec(dllexport)
#elif defined(KORVATSARNUPDATE_BUILD)
#define KORVATSARNUPDATE_API __attribute__((visibility("default")))
#elif defined(_WIN32)
#define KORVATSARNUPDATE_API __declspec(dllimport)
#else
#define KORVATSARNUPDATE_API
#endif

// The results of the exports, as plain ints (the values are part of the interface and
// never change; the names are for reading).
typedef enum KorvatSarnUpdate_Result {
    // Written (and verified when asked); the target is held in reset in normal mode
    // until KorvatSarnUpdate_Reset releases it. Also: the other exports' success.
    KORVATSARNUPDATE_OK = 0,
    // Bad argument: null or empty path, path longer than 260 bytes (as passed, in the
    // code page above), port above 255, null or empty product string or serial number
    // (also: no memory for the thread's status record). KorvatSarnUpdate_Reset: a line
    // mask not 1, 2, 4 or 8 (the port is not touched).
    KORVATSARNUPDATE_BAD_ARGUMENT = -1,
    // The queries (GetLastReason, GetLogPath, GetLogProblem): the calling thread never
    // ran an update, so it has no status.
    KORVATSARNUPDATE_NO_STATUS = -1,
    // KorvatSarnUpdate_ComTable, _ComTable_PID: no bridge of that identity is known at
    // all (the table is left untouched).
    KORVATSARNUPDATE_NO_BRIDGE_KNOWN = -1,
    // The file name ends neither in "hex" nor in "bin".
    KORVATSARNUPDATE_UNKNOWN_FILE_KIND = -2,
    // The Intel HEX file could not be converted; the target is not touched. The log
    // holds "INTEL HEX FILE CONVERT ERR(n)": n = -1 file unreadable or not a regular
    // file (a FIFO, a device), -2 bad checksum, -3 data outside the 2 MiB image,
    // -4..-7 an address or start record of the wrong length, -8 unknown record type,
    // -9 image file writable neither beside the HEX file nor in the cache, -10
    // malformed record (a non-empty line that does not begin with ':' (a UTF-8
    // byte-order mark at the very start of the file is skipped), a character that is
    // not a hex digit, a line too short for a record, a byte count that disagrees
    // with the data the record holds, whatever its type), -11 no
    // data byte at all, -12 no end-of-file record (the file may be cut short), -13
    // data beyond the flash (flashSizeKB / 2 blocks of 2 KiB), -14 a line longer than
    // 521 characters, -15 a file larger than 64 MiB. The image ends behind the highest
    // address written, whatever the order of the records.
    KORVATSARNUPDATE_HEX_CONVERT_FAILED = -3,
    // The COM port is held by another program (at 9600 or at 115200 baud).
    KORVATSARNUPDATE_PORT_HELD = -4,
    // The COM port cannot be opened or configured (at 9600 or at 115200 baud).
    KORVATSARNUPDATE_PORT_OPEN_FAILED = -5,
    // The bridge's USB product string could not be read.
    KORVATSARNUPDATE_PRODUCT_UNREADABLE = -6,
    // The bridge's USB serial number could not be read.
    KORVATSARNUPDATE_SERIAL_UNREADABLE = -7,
    // The bridge's product string or serial number is not the expected one.
    KORVATSARNUPDATE_WRONG_BRIDGE = -8,
    // (-9 is never returned.)
    // The target could not be put into boot mode.
    KORVATSARNUPDATE_BOOT_MODE_FAILED = -10,
    // No synchronisation with the boot loader (at 9600 or at 115200 baud).
    KORVATSARNUPDATE_SYNCHRO_FAILED = -11,
    // The baud-rate change command could not be sent.
    KORVATSARNUPDATE_BAUD_RATE_FAILED = -12,
    // The silicon-signature step failed.
    KORVATSARNUPDATE_SIGNATURE_FAILED = -13,
    // The erase step failed.
    KORVATSARNUPDATE_ERASE_FAILED = -14,
    // Programming failed or was cancelled (the flash is erased or partly written);
    // also a ".bin" image that is not a regular file (log "Programming(Send File Open
    // Error)") or larger than the flash (log "Programming(Calcu Block size Error)"):
    // these are found before the port is opened, the target untouched.
    KORVATSARNUPDATE_PROGRAMMING_FAILED = -15,
    // Verify failed or was cancelled.
    KORVATSARNUPDATE_VERIFY_FAILED = -16,
    // Taking the target out of boot mode failed after a successful update; a second
    // attempt is made (the reason tells whether it left boot mode).
    KORVATSARNUPDATE_LEAVE_BOOT_MODE_FAILED = -17,
    // KorvatSarnUpdate_Reset only: a bridge line write failed (KorvatSarnUpdate never
    // returns it).
    KORVATSARNUPDATE_LINE_WRITE_FAILED = -18
} KorvatSarnUpdate_Result;

// The step of a run as KorvatSarnUpdate_GetStatus gives it: the step under way or,
// after the run, the last one. Each is set when its step begins; on failure the
// step that failed stays (a stop just before the erase leaves SIGNATURE).
typedef enum KorvatSarnUpdate_Step {
    KORVATSARNUPDATE_STEP_PREPARE = 0,          // checks, conversion, port open, bridge check
    KORVATSARNUPDATE_STEP_BOOT_MODE = 1,        // entering boot mode
    KORVATSARNUPDATE_STEP_SYNCHRO = 2,          // synchronising at 9600 baud
    KORVATSARNUPDATE_STEP_BAUD_RATE = 3,        // baud-rate change and reopen at 115200
    KORVATSARNUPDATE_STEP_SYNCHRO_FAST = 4,     // synchronising at 115200 baud
    KORVATSARNUPDATE_STEP_SIGNATURE = 5,        // silicon signature
    KORVATSARNUPDATE_STEP_ERASE = 6,            // erase: from here on the flash is no longer the old one
    KORVATSARNUPDATE_STEP_PROGRAMMING = 7,      // programming, percent updated
    KORVATSARNUPDATE_STEP_VERIFY = 8,           // verify, percent updated
    KORVATSARNUPDATE_STEP_LEAVE_BOOT_MODE = 9,  // leaving boot mode
    KORVATSARNUPDATE_STEP_DONE = 10             // finished successfully
} KorvatSarnUpdate_Step;

// ---------------------------------------------------------------------------
// KorvatSarnUpdate: one complete main-firmware update; blocks until it has ended.
//
//   firmwarePath  the firmware file, at most 260 bytes in the code page above. A
//                 name ending in "hex" (any case) is Intel HEX and is first
//                 converted into a flat image written beside it (its last three
//                 characters replaced by "bin"); when its folder cannot be written
//                 by this user (an administrator's folder, a read-only medium) or
//                 lies under /usr, the image goes to the user's cache instead: on
//                 Linux $XDG_CACHE_HOME/nimbra-update/<key>/ (else
//                 ~/.cache/nimbra-update/<key>/), on Windows
//                 %LOCALAPPDATA%\nimbra-update\cache\<key>\; <key> 16 hex digits
//                 naming the HEX file's path. A name ending in "bin" is used as the
//                 flat image directly.
//   port          COM port number; only its low 16 bits count, 1..255.
//   productString the bridge's expected USB product string (exact, case-sensitive).
//   serialNumber  the bridge's expected USB serial number (exact, case-sensitive).
//   flashSizeKB   the target's flash size; the image may hold flashSizeKB / 2 blocks
//                 of 2 KiB at most.
//   verify        non-zero: read the flash back for comparison after programming.
//
// While it waits on the line (before every serial write and at every
// synchronisation attempt) the call dispatches the calling thread's messages, so
// that handlers of that thread, its timers included, run inside the call and can
// read the progress (KorvatSarnUpdate_GetStatus) or ask it to stop
// (KorvatSarnUpdate_Cancel). On Windows it peeks, translates and dispatches the
// thread's window messages itself; a pump registered with
// KorvatSarnUpdate_SetMessagePump runs instead (on Linux that is the only way).
// A run log is written to "FlightMsg_<port>.txt" in the running program's folder,
// except for BAD_ARGUMENT, UNKNOWN_FILE_KIND and a failure of the first port open.
// When that folder cannot be written (or, on Linux, lies under /usr: an installed
// program) the log goes to the user's own folder: on Windows %LOCALAPPDATA%\nimbra-update, on Linux
// $XDG_STATE_HOME/nimbra-update or else ~/.local/state/nimbra-update (created
// private). A link at the log's name is replaced, never written through.
// KorvatSarnUpdate_GetLogPath tells where the log went, KorvatSarnUpdate_GetLogProblem
// why it went nowhere.
//
// Everything about the firmware file is settled before the port is opened: a file
// that is not a regular file, an Intel HEX file that does not convert, and data
// beyond the flash are refused with the target untouched.
//
// The result is one of KorvatSarnUpdate_Result (above; KorvatSarnUpdate_GetLastReason
// says why in words). Every failure once boot mode has been selected
// (KORVATSARNUPDATE_BOOT_MODE_FAILED when the boot loader did not announce itself,
// KORVATSARNUPDATE_SYNCHRO_FAILED and on, and PORT_HELD or PORT_OPEN_FAILED at the
// 115200 baud reopen, where the lines are reached through the tty without taking the
// port over) takes the target out of boot mode before the call returns, wherever a
// latch write still succeeds; the reason says when it could not. An exception inside
// the library (out of memory, a message-pump callback that throws) ends the run with
// the code of the step under way (HEX_CONVERT_FAILED file, PORT_OPEN_FAILED port
// open, WRONG_BRIDGE bridge check, BOOT_MODE_FAILED .. LEAVE_BOOT_MODE_FAILED by
// the step), boot mode left and the port closed; the run log then ends in
// "Internal Error(<what>)\r\n".
int KORVATSARNUPDATE_API KorvatSarnUpdate(const char* firmwarePath, int port, const char* productString,
                                          const char* serialNumber, int flashSizeKB, int verify);

// Copies the calling thread's progress: *step is the step under way or, after the
// run, the last one (KorvatSarnUpdate_Step); *percent the progress of
// programming or verify (from 0; may exceed 100 while trailing blank blocks are
// skipped; kept from the previous run until programming writes it).
// A thread that never ran an update has no status: nothing is written.
void KORVATSARNUPDATE_API KorvatSarnUpdate_GetStatus(int* step, int* percent);

// Copies the calling thread's last run's failure reason: one line of English words,
// naming the file and the line where that applies (e.g. "Nimbra.hex line 12: bad
// checksum", "Nimbra.hex: no end-of-file record (the file may be cut short)",
// "COM3 is held by another program"; on Linux the port's tty follows its name,
// "COM3 (/dev/ttyUSB2)"). In the code page above (a name it cannot hold shows '?'
// for what it lacks), NUL-terminated and cut to `size` bytes, never inside a
// character; empty after a successful run and while a run is under way. Returns
// the length written without the NUL (0 when buffer is null or size is 0 or less),
// or KORVATSARNUPDATE_NO_STATUS when the thread never ran an update.
int KORVATSARNUPDATE_API KorvatSarnUpdate_GetLastReason(char* buffer, int size);

// Asks the calling thread's running update to stop. Before the erase the run stops
// at the next step, the flash untouched: at a synchronisation attempt
// SYNCHRO_FAILED (also for a stop during boot-mode entry), before the baud-rate
// change BAUD_RATE_FAILED, before the signature SIGNATURE_FAILED, before the erase
// ERASE_FAILED; boot mode is left, the port closed and the run log ends in
// "(Cancel)\r\n"; the status's step is left below STEP_ERASE (the erase command
// never went out; a stop just before the erase leaves STEP_SIGNATURE). From the
// erase on it stops at the next 2 KiB block of programming or verify
// (PROGRAMMING_FAILED or VERIFY_FAILED), the flash then erased or partly written.
// Each run clears the request at its start; a thread without status is left alone.
void KORVATSARNUPDATE_API KorvatSarnUpdate_Cancel(void);

// Fills table[0..255] (indexed by COM number): entry n is 1 when COMn belongs to a
// bridge with vendor 0x2a7c and product 0x0d3b and could be opened just now, else 0;
// entry 0 is always 0. Returns the number of entries set to 1, or
// KORVATSARNUPDATE_NO_BRIDGE_KNOWN when no bridge of that identity is known at all
// (the table is then left untouched).
int KORVATSARNUPDATE_API KorvatSarnUpdate_ComTable(unsigned short* table);

// As KorvatSarnUpdate_ComTable for the bridge product id given (low 16 bits used).
int KORVATSARNUPDATE_API KorvatSarnUpdate_ComTable_PID(int productId, unsigned short* table);

// Pulses one bridge output line: drives the line of `mask` to `level` (0 low,
// non-zero high) for 50 ms, then to the opposite level; the other lines keep theirs.
// Only the low byte of mask counts; it must be 1, 2, 4 or 8 (line 0 = target reset,
// line 1 = boot mode, lines 2 and 3 free). With mask 1 and level 0 the logger
// restarts in the mode its boot-mode line selects (normal after an update).
// Results: OK done; BAD_ARGUMENT mask not 1, 2, 4 or 8 (the port is not touched);
// PORT_HELD the port is held by another program; PORT_OPEN_FAILED the port cannot be
// opened or configured; LINE_WRITE_FAILED a bridge line write failed.
int KORVATSARNUPDATE_API KorvatSarnUpdate_Reset(int port, int mask, int level);

// Copies into buffer (in the code page above, NUL-terminated, cut to size bytes)
// the path of the run log that the calling thread's last KorvatSarnUpdate run
// wrote; empty when that run wrote none. Returns the path's full length (without
// NUL), or KORVATSARNUPDATE_NO_STATUS when the thread never ran an update. A null
// buffer or size <= 0 only measures.
int KORVATSARNUPDATE_API KorvatSarnUpdate_GetLogPath(char* buffer, int size);

// Copies into buffer (NUL-terminated, cut to size bytes) why the calling thread's
// last run wrote no run log although one was due: one line naming the program's
// folder and the state folder and why neither took it. Empty when the log was
// written, and after a run that writes none (BAD_ARGUMENT, UNKNOWN_FILE_KIND, a
// failure of the first port open). Returns the text's full length (without NUL), or
// KORVATSARNUPDATE_NO_STATUS when the thread never ran an update. A null buffer or
// size <= 0 only measures.
int KORVATSARNUPDATE_API KorvatSarnUpdate_GetLogProblem(char* buffer, int size);

// Registers the calling thread's message pump: `callback(context)` is called before
// every serial write and at every synchronisation attempt of an update on this
// thread, in place of the library's own dispatching, so that the caller's timers
// and handlers run inside the blocking call (a toolkit's event loop, a dialog's
// own message handling). nullptr, the default, leaves it to the library: on
// Windows it peeks, translates and dispatches the thread's messages for all its
// windows (a WM_QUIT stays queued for the caller's loop); on Linux nothing is
// dispatched.
typedef void (*KorvatSarnUpdate_MessagePump)(void* context);
void KORVATSARNUPDATE_API KorvatSarnUpdate_SetMessagePump(KorvatSarnUpdate_MessagePump callback, void* context);

#ifdef __cplusplus
}
#endif
