// Windows programs on the virtual bus (under Wine): naming its files and finding
// which of its ports an open COM handle is.
#pragma once

#include <cstdint>
#include <string>

namespace nimbra::platform {

// The Windows file name of a bus file. Entries named `COMn...` (`COM3.usb`,
// `COM3.gpio.tcp`) would otherwise be taken for the device COM3, whatever
// follows the dot: a drive-absolute name becomes `\\?\X:\...` with backslashes,
// where no device names apply. A Unix path (`/tmp/bus/...`) is read through
// drive Z:, which Wine maps to `/`. Other names are returned as they are.
std::string BusFileName(const std::string& path);

// The COM number on the bus in `busFolder` whose device is the one `handle` (an
// open COM port) has open: the `device=` of its identity file names the same tty.
// 0 when none matches, or the system cannot tell (only Wine names a port's Unix
// device; on Windows proper this is always 0).
int BusComOfHandle(const std::string& busFolder, std::intptr_t handle);

}  // namespace nimbra::platform
