// What the programs keep for the user between runs: the firmware folder chosen
// last in the window, which the window starts with and the command line takes
// when no --dir is given. It lives in the user's folder named after the program
// (platform::UserConfigFolder: ~/.config/nimbra-update/settings.conf). Earlier
// versions kept it under the company's name (~/.config/KORVAT CORPORATION/
// Nimbra_Update.conf, written by the window's toolkit): that file is read once,
// its folder taken over, and removed.
#pragma once

#include <string>

namespace nimbra::core {

// The settings file; empty when the user's folders cannot be formed.
std::string SettingsFilePath();

// The folder chosen last in the window (empty: none). Takes over the old file
// first when there is no new one.
std::string RememberedFirmwareFolder();

// Keeps `folder` as the one chosen last; false with `why` when it cannot be kept
// (the folder cannot be made or written, a name with a line break).
bool RememberFirmwareFolder(const std::string& folder, std::string* why = nullptr);

// The value of `key` in the [General] group of a settings file the toolkit wrote
// (INI: quoted or escaped values, \xHHHH for characters it escapes); empty when
// the file or the key is not there. For the old file.
std::string ReadToolkitIniValue(const std::string& path, const std::string& key);

}  // namespace nimbra::core
