// Where the image converted from a HEX file lands when the HEX file's folder
// cannot be written by whoever runs the update: the user's private cache.
#include "flashlib/FlashCore.h"
#include "ReadOnlyFolder.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;
using namespace nimbra::flash;
using nimbra::testsupport::ReadOnlyFolder;
using nimbra::testsupport::TempDir;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

mode_t Mode(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    return names;
}

// Sets an environment variable (or unsets it, for nullopt) for one scope.
class EnvVar {
public:
    EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) setenv(name, value->c_str(), 1);
        else unsetenv(name);
    }
    ~EnvVar() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// One data record of `n` bytes of `value` at 0, and the end record.
std::string Hex(std::uint8_t value, int n) {
    char line[80];
    unsigned sum = static_cast<unsigned>(n);
    std::string text = ":";
    std::snprintf(line, sizeof line, "%02X000000", n);
    text += line;
    for (int i = 0; i < n; ++i) {
        std::snprintf(line, sizeof line, "%02X", value);
        text += line;
        sum += value;
    }
    std::snprintf(line, sizeof line, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
    return text + line + ":00000001FF\n";
}

TEST(ImageFolder, AFolderThatRefusesSendsTheImageToTheUsersCache) {
    TempDir tmp("nimg");
    ASSERT_FALSE(tmp.path().empty());
    for (const char* f : {"admin", "stick", "mine"}) fs::create_directory(tmp / f);
    std::ofstream(tmp / "admin/Nimbra.hex") << Hex(0xA5, 16);
    std::ofstream(tmp / "stick/Nimbra.hex") << Hex(0x5A, 32);
    std::ofstream(tmp / "mine/Nimbra.hex") << Hex(0xA5, 16);
    // What the same HEX file gives in a folder that can be written: the image beside it.
    std::string reason, image;
    ASSERT_EQ(ConvertIntelHex(tmp / "mine/Nimbra.hex", kImageSpace, &reason, &image), 16) << reason;
    EXPECT_EQ(image, tmp / "mine/Nimbra.bin");
    const Bytes expected = ReadBytes(image);
    ASSERT_EQ(expected.size(), 2048u);

    ReadOnlyFolder admin(tmp / "admin"), stick(tmp / "stick");
    if (!admin.ok() || !stick.ok()) GTEST_SKIP() << "no read-only folder can be made here: " << admin.why();
    // The cache's parents do not exist yet: they are made on the way, private.
    const EnvVar cache("XDG_CACHE_HOME", tmp / "home/.cache");

    std::string fromAdmin, fromStick;
    ASSERT_EQ(ConvertIntelHex(tmp / "admin/Nimbra.hex", kImageSpace, &reason, &fromAdmin), 16) << reason;
    ASSERT_EQ(ConvertIntelHex(tmp / "stick/Nimbra.hex", kImageSpace, &reason, &fromStick), 32) << reason;
    const std::string root = tmp / "home/.cache/nimbra-update/";
    for (const std::string& p : {fromAdmin, fromStick}) {
        EXPECT_EQ(p.rfind(root, 0), 0u) << p;
        EXPECT_EQ(fs::path(p).filename(), "Nimbra.bin") << p;
        EXPECT_EQ(Mode(fs::path(p).parent_path().string()), 0700u) << p;
    }
    EXPECT_EQ(Mode(root), 0700u);
    // Two folders never share one image, and each holds its own HEX file's bytes.
    EXPECT_NE(fromAdmin, fromStick);
    EXPECT_EQ(ReadBytes(fromAdmin), expected);
    EXPECT_EQ(ReadBytes(fromStick)[0], 0x5A);
    // Nothing was written into the folders themselves.
    EXPECT_EQ(Names(tmp / "admin"), std::vector<std::string>{"Nimbra.hex"});
    EXPECT_EQ(Names(tmp / "stick"), std::vector<std::string>{"Nimbra.hex"});

    // The same HEX file converted again replaces its image in place.
    std::string again;
    ASSERT_EQ(ConvertIntelHex(tmp / "admin/Nimbra.hex", kImageSpace, &reason, &again), 16);
    EXPECT_EQ(again, fromAdmin);
    EXPECT_EQ(Names(fs::path(fromAdmin).parent_path().string()), std::vector<std::string>{"Nimbra.bin"});

    // No cache folder to be had: -9, saying about both places.
    const EnvVar noCache("XDG_CACHE_HOME", std::nullopt);
    const EnvVar noHome("HOME", std::nullopt);
    image = "unset";
    EXPECT_EQ(ConvertIntelHex(tmp / "admin/Nimbra.hex", kImageSpace, &reason, &image), -9);
    EXPECT_EQ(image, "");
    EXPECT_EQ(reason.rfind(tmp / "admin cannot be written (", 0), 0u) << reason;
    EXPECT_NE(reason.find("the image cannot go to the cache either: no cache folder"), std::string::npos) << reason;
}

}  // namespace
