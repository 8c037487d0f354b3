#include "core/FirmwareFolder.h"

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
    fs::path p = fs::absolute(path, ec);
    if (!ec) p = p.lexically_normal();
    if (!ec && fs::is_regular_file(p, ec)) p = p.parent_path();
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
    if (programFolder == "/usr" || programFolder.rfind("/usr/", 0) == 0) return false;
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
        if (fs::is_directory(remembered, ec)) return remembered;
    }
    if (PortableProgramFolder(programFolder) || HoldsFirmwareFiles(programFolder)) return programFolder;
    return {};
}

}  // namespace nimbra::core
