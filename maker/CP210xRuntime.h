// CP210xRuntime: the three calls the flash library makes on the USB-to-UART bridge
// behind an open serial port, under the names and in the shape the bridge's own
// runtime exports them (HANDLE, LPVOID, LPBYTE, BOOL, WORD; WINAPI on 32-bit
// Windows), so the maker's CP210xRuntime.dll installed with the driver loads in
// place of ours. On the virtual bus (NIMBRA_VIRTUAL_BUS set) the
// bridge is the simulator's: identity from `COMn.usb`, output lines through the
// `COMn.gpio` socket. Otherwise the real bridge: identity from the tty's USB device
// in sysfs, output lines through the bridge's gpiochip (libgpiod).
//
// Every call reports with its result; none blocks for longer than a few seconds,
// shows anything or aborts. 0 is success.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#include "platform/Export.h"

#define CP210XRT_API NIMBRA_EXPORT

// The runtime's calling convention: WINAPI (stdcall, the callee pops its
// arguments) on 32-bit x86, where its exports nonetheless carry no @N decoration
// (maker/win32/CP210xRuntime.def). Elsewhere there is only one convention.
#if defined(__i386__)
#define CP210XRT_CALL __attribute__((stdcall))
#else
#define CP210XRT_CALL
#endif

// The open port the calls work on: the serial port's native handle (a tty
// descriptor here, a HANDLE on Windows).
#ifdef _WIN32
typedef void* CP210X_PORT;
#else
typedef int CP210X_PORT;
#endif

// Results.
#define CP210XRT_OK 0
#define CP210XRT_BAD_HANDLE 1        // not an open tty descriptor
#define CP210XRT_BAD_ARGUMENT 2      // null buffer or length, or an empty mask
#define CP210XRT_NOT_FOUND 3         // no bridge behind the tty (no USB device, no bus entry, no gpiochip)
#define CP210XRT_IO_FAILED 4         // the attribute, socket or line could not be read or written
#define CP210XRT_BUFFER_TOO_SMALL 5  // the text and its terminator do not fit; nothing written

// The bridge's USB product string / serial number of the port open on `handle`
// (SerialPort::NativeHandle, see CP210xRT_PortOf).
//   buffer       receives the text
//   lengthInOut  on entry the buffer's size in bytes (1..255); on success the number
//                of bytes written, without the terminator
//   convertToAscii  non-zero: 8-bit text (UTF-8), NUL-terminated;
//                   zero: UTF-16LE code units, terminated by one zero code unit
//                   (lengthInOut then counts bytes, two a unit)
CP210XRT_API int CP210XRT_CALL CP210xRT_GetDeviceProductString(CP210X_PORT handle, void* buffer,
                                                               unsigned char* lengthInOut, int convertToAscii);
CP210XRT_API int CP210XRT_CALL CP210xRT_GetDeviceSerialNumber(CP210X_PORT handle, void* buffer,
                                                              unsigned char* lengthInOut, int convertToAscii);

// Latch write of the bridge's output lines: every line i whose bit is set in `mask`
// (lines 0..15) is driven to bit i of `latch`; other lines keep their level.
// Line 0 is the target's reset line (0 holds it in reset), line 1 its boot-mode line.
CP210XRT_API int CP210XRT_CALL CP210xRT_WriteLatch(CP210X_PORT handle, unsigned short mask, unsigned short latch);

#ifdef __cplusplus
}

#include <cstdint>
#include <type_traits>

// A platform::SerialPort's native handle as the calls take it.
template <class Port = CP210X_PORT>
inline Port CP210xRT_PortOf(std::intptr_t native) {
    if constexpr (std::is_pointer_v<Port>) return reinterpret_cast<Port>(native);
    else return static_cast<Port>(native);
}
// And back, inside the runtime.
template <class Port>
inline std::intptr_t CP210xRT_NativeOf(Port port) {
    if constexpr (std::is_pointer_v<Port>) return reinterpret_cast<std::intptr_t>(port);
    else return static_cast<std::intptr_t>(port);
}
#endif
