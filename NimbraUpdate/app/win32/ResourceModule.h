// Where the Win32 program's resources come from: NimbraUpdateRes.dll beside the
// program when it loads, else the program itself. The dialog templates, the icon
// and the logo are taken from that module directly; its string table becomes the
// core's message catalogue.
#pragma once

#include <windows.h>

#include <string>

#include "Resources.h"

namespace nimbra::win32 {

// UTF-8 <-> UTF-16 at the Win32 boundary.
std::wstring Wide(const std::string& utf8);
std::string Utf8(const std::wstring& wide);

// Loads "<folder>\NimbraUpdateRes.dll" (folder in UTF-8). nullptr when the file is
// missing or does not load; nothing is reported then. The library is never freed:
// its resources are used until the process ends.
HMODULE LoadSatellite(const std::string& folder);

// The message catalogue held in `module`'s string table, every id it has, as a
// resource set for the core (LoadMessage). The set lives until the process ends.
// Texts only: the other fields are the program's own, since the window takes
// templates and pictures from the module itself.
const res::Resources& ResourcesFromModule(HMODULE module);

}  // namespace nimbra::win32
