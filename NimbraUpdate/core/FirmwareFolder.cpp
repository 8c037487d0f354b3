/*
 * Finds and checks the folder that the firmware files are read from. AsFirmwareFolder makes a path
 * absolute and normal and steps from a file to the folder it lies in. StartFolder (for the window)
 * and ChooseCommandLineFolder (for the command line) each try their candidates in a fixed order,
 * using HoldsFirmwareFiles and PortableProgramFolder as tests. MissingFirmwareFiles reads
 * UpDateMng.txt to decide which files an update needs, and MissingFilesInWords turns the missing
 * names into catalogue texts.
 */
#include "core/FirmwareFolder.h"

#include "common/AppHelpers.h"
#include "common/Globals.h"
#include "device/UpDateMng.h"
#include "platform/ProgramFolder.h"

#include <filesystem>
#include <system_error>
#ifndef _WIN32
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace nimbra::core {

std::string AsFirmwareFolder(const std::string& path, std::string* problem) {
    if (problem) problem->clear();
    std::error_code ec;
    // Each step runs only while ec is clear, so the first failure skips the rest and ends in the
    // refusal below.
    fs::path p = fs::absolute(path, ec);
    if (!ec) p = p.lexically_normal();
    if (!ec && fs::is_regular_file(p, ec)) p = p.parent_path();
    // An empty path, a filesystem error or a result that is no directory all give an empty folder,
    // and `problem` then holds the path exactly as it was given.
    if (ec || path.empty() || !fs::is_directory(p, ec)) {
        if (problem) *problem = path;
        return {};
    }
    std::string folder = p.string();
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

bool HoldsFirmwareFiles(const std::string& folder) {
    std::error_code ec;
    return fs::is_regular_file(folder + "/UpDateMng.txt", ec) || fs::is_regular_file(folder + "/Nimbra.hex", ec);
}

bool PortableProgramFolder(const std::string& programFolder) {
#ifdef _WIN32
    // The Windows program is a zip unpacked where the user writes.
    (void)programFolder;
    return true;
#else
    // rfind(..., 0) == 0 is a prefix test, so "/usr" and anything below it are refused, while
    // "/usrdata" is not.
    if (programFolder == "/usr" || programFolder.rfind("/usr/", 0) == 0) return false;
    // The user needs both write and search permission on the folder.
    return ::access(programFolder.c_str(), W_OK | X_OK) == 0;
#endif
}

std::string StartFolder(const std::string& given, const std::string& remembered, const std::string& programFolder,
                        std::string* problem) {
    if (problem) problem->clear();
    if (!given.empty()) {
        const std::string folder = AsFirmwareFolder(given, problem);
        if (!folder.empty()) return folder;
    }
    if (!remembered.empty()) {
        std::error_code ec;
        // A remembered folder is taken only while it still exists as a directory; it is not
        // checked for firmware files.
        if (fs::is_directory(remembered, ec)) return remembered;
    }
    // Either test is enough to use the program's own folder.
    if (PortableProgramFolder(programFolder) || HoldsFirmwareFiles(programFolder)) return programFolder;
    return {};
}

CommandLineFolder ChooseCommandLineFolder(const std::string& remembered, const std::string& programFolder,
                                          const std::string& currentFolder) {
    std::error_code ec;
    // Unlike in StartFolder, the remembered folder must also hold the firmware files here.
    if (!remembered.empty() && fs::is_directory(remembered, ec) && HoldsFirmwareFiles(remembered))
        return {remembered, FolderChoice::Remembered};
    if (!programFolder.empty() && HoldsFirmwareFiles(programFolder)) return {programFolder, FolderChoice::Program};
    if (!currentFolder.empty() && HoldsFirmwareFiles(currentFolder)) return {currentFolder, FolderChoice::Current};
    if (!programFolder.empty() && PortableProgramFolder(programFolder)) return {programFolder, FolderChoice::Portable};
    return {};
}

std::vector<std::string> MissingFirmwareFiles(const std::string& folder, bool commandLink) {
    std::vector<std::string> missing;
    auto need = [&](const char* name) {
        std::error_code ec;
        if (!fs::is_regular_file(platform::InFolder(folder, name), ec)) missing.push_back(name);
    };
    if (!commandLink) {
        need("Nimbra.hex");
        return missing;
    }
    // Without the list (it may be left out) every part whose version the logger
    // reports is rewritten.
    DialogData asked;
    // A return of 0 from ReadUpDateMng counts as a readable list; any other value is treated as
    // though the list were absent.
    const bool listed = nimbra::device::ReadUpDateMng(asked, nimbra::device::UpDateMngPath(folder)) == 0;
    // Only the exact text "OFF" drops a file; any other value, including an empty one, keeps it
    // needed.
    if (!listed || asked.m_fileFirmVer != "OFF") need("Nimbra.hex");
    // Which image a logger takes depends on its serial number: "#N#" loggers the
    // first, "#P#" loggers either.
    if (!listed || asked.m_fileNetVerN != "OFF" || asked.m_fileNetVerP != "OFF") need("Nimbra_809.imf");
    if (!listed || asked.m_fileNetVerP != "OFF") need("Nimbra_810.imf");
    if (!listed || asked.m_fileWebFirm != "OFF") need("Nimbra.img");
    return missing;
}

std::string MissingFilesInWords(const std::vector<std::string>& missing) {
    std::string words;
    for (const std::string& name : missing) {
        std::string word;
        if (name == "Nimbra.hex") word = LoadMessageOrOwn(3607);
        else if (name == "Nimbra.img") word = LoadMessageOrOwn(3609);
        else word = FillTextFields(LoadMessageOrOwn(3608), {name});
        // The catalogue's separator (3610) goes before every word after the first; for example
        // {"Nimbra.hex", "Nimbra_810.imf"} gives text 3607, then 3610, then 3608 filled with the
        // name.
        if (!words.empty()) words += LoadMessageOrOwn(3610);
        words += word;
    }
    return words;
}

}  // namespace nimbra::core
