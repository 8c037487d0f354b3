// The English satellite library: the same ids as the program's own catalogue,
// English texts, the same artwork. Copied beside the program, it turns the whole
// window English.
#include "Resources.h"

namespace nimbra::res {

// These are only declarations: kEnglish points at all four symbols, so the library must be linked
// together with their definitions, the same bytes the program uses.
extern const unsigned char kIconPng[];
extern const std::size_t kIconPngSize;
extern const unsigned char kLogoBmp[];
extern const std::size_t kLogoBmpSize;

namespace {

// Each entry pairs an id with its text. A text's placeholders (%d, %s) must match the Japanese
// entry with the same id in number, order and kind, because the caller passes the same arguments
// whichever catalogue is in use. A '&' before a letter marks that letter as the keyboard
// accelerator of a menu item or button, and entry 3299 gives the language tag.
const CatalogueEntry kEnglishCatalogue[] = {
    {101, u8"About NimbraUpdate(&A)..."},
    {500, u8"Nimbra firmware update"},
    {501, u8"Connect only one Nimbra by USB and press the [Update] button."},
    {1000, u8"No Nimbra is connected to the PC. Connect the Nimbra to the PC by USB."},
    {1001, u8"Several Nimbra units are connected to the PC. Connect only one Nimbra by USB."},
    {1003, u8"Update failed (%d)"},
    {1004, u8"Update complete"},
    {1005, u8"If you quit during the update, the Nimbra will no longer work properly.\nQuit?"},
    {1006, u8"Please run the update again."},
    {1007, u8"Serial number read error"},
    {1008, u8"No firmware update is needed."},
    {1009, u8"Version check error"},
    {1010, u8"AC adapter check error"},
    {1011, u8"Please connect the AC adapter."},
    {1012, u8"Another update is using this Nimbra. Wait until it has ended, then run the update again."},
    {1200, u8"iChip firmware file cannot be opened"},
    {1201, u8"Web firmware file cannot be opened"},
    {1202, u8"Internal buffer error"},
    {1203, u8"iChip version mismatch"},
    {2000, u8"Before processing"},
    {2001, u8"Firmware rewrite mode"},
    {2002, u8"Communication synchronisation 1"},
    {2003, u8"Baud-rate change"},
    {2004, u8"Communication synchronisation 2"},
    {2005, u8"Reading the Nimbra's CPU information"},
    {2006, u8"Erasing the main firmware"},
    {2007, u8"Updating the main firmware [%d/100]"},
    {2008, u8"Write check [%d/100]"},
    {2009, u8"Leaving firmware rewrite mode"},
    {2010, u8"Main firmware update finished"},
    {2011, u8"Abnormal term value"},
    {2020, u8"Updating the network firmware [%d/%d]"},
    {3000, u8"COM%d is in use by another program (%s). Close that program, then press Update."},
    {3001, u8"COM%d is in use by another program. Close that program, then press Update."},
    {3002, u8"COM%d cannot be opened: permission denied. Add your user to the group '%s' and log in again."},
    {3003, u8"COM%d cannot be opened (%s)."},
    {3004, u8"The firmware file %s cannot be passed to the update library: the character \"%s\" in its folder's name has no place in this system's code page (%s). Move the files to a folder whose name does not use it, then press Update."},
    {3200, u8"Reason: %s"},
    {3201, u8"Run log: %s"},
    {3202, u8"After the main firmware was written, the Nimbra did not answer that it is in standby. Check the USB cable and the AC adapter, then run the update again."},
    {3203, u8"Choose the firmware folder with [Browse...], or drop it on this window."},
    {3204, u8"%s holds no firmware files (UpDateMng.txt, Nimbra.hex)."},
    {3205, u8"%s is not a folder."},
    {3206, u8"Browse..."},
    {3207, u8"Choose the firmware folder"},
    {3208, u8"(no folder chosen)"},
    {3209, u8"File that cannot be opened: %s"},
    {3210, u8"Stopping: the write stops at the next block and boot mode is left. Please wait."},
    {3211, u8"The network-module transfer cannot be stopped safely; it is finished first, then the window closes."},
    {3212, u8"The firmware path is too long (260 bytes at most): %s"},
    {3220, u8"&Yes"},
    {3221, u8"&No"},
    {3222, u8"OK"},
    {3299, u8"en"},
};

// The table holds only constant data, so it is ready before any caller can reach the entry point.
// Its size is counted from the array, so adding an entry needs no count changed by hand. The
// version field records kResourcesVersion as this library was compiled, so a loader can tell when
// its Resources layout differs.
const Resources kEnglish{
    kResourcesVersion,
    kEnglishCatalogue,
    sizeof kEnglishCatalogue / sizeof kEnglishCatalogue[0],
    {u8"NimbraUpdate", u8"Close", u8"Update", u8"Korvat Corporation"},
    kIconPng,
    kIconPngSize,
    kLogoBmp,
    kLogoBmpSize,
};

}  // namespace
}  // namespace nimbra::res

// The program looks this symbol up by the name kNimbraUpdateResEntry holds. C linkage keeps the
// name unmangled, and default visibility exports it even when the rest of the library is hidden.
// Its signature must stay that of NimbraUpdateRes_GetFn.
extern "C" __attribute__((visibility("default"))) const nimbra::res::Resources* NimbraUpdateRes_Get() {
    // The pointer refers to static data inside this library: it lives only while the library stays
    // loaded, and the caller must not free it.
    return &nimbra::res::kEnglish;
}
