// A private folder for one test or benchmark run, removed with everything in it
// at the end. Free of the test framework so that the benchmarks can use it too.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace nimbra::testsupport {

// Made directly under /tmp with a short prefix: Unix socket paths inside it must
// stay under the 107 bytes a socket address holds. On Windows, in the user's
// temporary folder (a fresh name that did not exist). path() is empty when it
// could not be made.
class TempDir {
public:
    explicit TempDir(const char* prefix) {
#ifdef _WIN32
        std::error_code ec;
        const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
        std::random_device random;
        for (int attempt = 0; !ec && attempt < 16 && path_.empty(); ++attempt) {
            char suffix[16];
            std::snprintf(suffix, sizeof suffix, "-%08x", static_cast<unsigned>(random()));
            const std::filesystem::path p = base / (std::string(prefix) + suffix);
            if (std::filesystem::create_directory(p, ec) && !ec) path_ = p.generic_string();
        }
#else
        std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
        if (mkdtemp(tmpl.data())) path_ = tmpl;
#endif
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace nimbra::testsupport
