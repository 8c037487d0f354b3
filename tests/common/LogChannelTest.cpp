// The log channel on a real datagram socket: what a viewer receives.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sys/stat.h>

#include "common/AppHelpers.h"
#include "common/Globals.h"

namespace nimbra {
namespace {

// A viewer stand-in: owns the socket in a private runtime folder.
class LogChannelTest : public ::testing::Test {
protected:
    std::filesystem::path dir;
    int fd = -1;

    void SetUp() override {
        // The process id in the folder name keeps concurrent test runs from sharing one socket
        // path.
        dir = std::filesystem::path("/tmp") / ("nlog-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        // Set before the socket path is read below, so that the log socket resolves inside this
        // test's own folder rather than the user's real runtime folder.
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // LogSocketPath yields "<XDG_RUNTIME_DIR>/Skelmor", so this is the same path WriteLog
        // sends to; it has to fit in sun_path's fixed size.
        std::strcpy(addr.sun_path, LogSocketPath().c_str());
        // Binding creates the socket file; without it WriteLog finds no receiver and returns 0.
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // With this flag false, WriteLog still returns 1 but sends nothing, as
        // LoggingOffSendsNothing shows.
        g_logViewerFound = true;
    }
    void TearDown() override {
        close(fd);
        // Cleared so that later tests start with logging off, since the flag is global.
        g_logViewerFound = false;
        unsetenv("XDG_RUNTIME_DIR");
        std::filesystem::remove_all(dir);
    }
    // The next datagram (its size in `n`), or none within 200 ms.
    std::vector<unsigned char> Receive() {
        // Tests that expect no record depend on this timeout: recv then fails, and the result is
        // resized to an empty vector.
        timeval tv{0, 200000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::vector<unsigned char> buf(1024);
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        buf.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
        return buf;
    }
    // Decodes little-endian UTF-16 with the low byte first; for example, bytes 0x53 0x00 give
    // u'S'.
    static std::u16string Units(const std::vector<unsigned char>& r, std::size_t offset, std::size_t count) {
        std::u16string s;
        for (std::size_t i = 0; i < count; ++i)
            s += static_cast<char16_t>(r[offset + 2 * i] | (r[offset + 2 * i + 1] << 8));
        return s;
    }
    static std::int64_t Time(const std::vector<unsigned char>& r) {
        std::uint64_t t = 0;
        // Reads the first 8 bytes as a little-endian integer, with byte 7 as the most significant.
        for (int i = 7; i >= 0; --i) t = (t << 8) | r[static_cast<std::size_t>(i)];
        return static_cast<std::int64_t>(t);
    }
};

TEST_F(LogChannelTest, RecordLayout) {
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_EQ(WriteLog("Start Update"), 1);
    const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
    auto r = Receive();
    // 296 = 8 bytes of time + 64 UTF-16 units of source (128 bytes) + 80 units of text (160
    // bytes).
    ASSERT_EQ(r.size(), 296u);
    EXPECT_GE(Time(r), before);
    EXPECT_LE(Time(r), after);
    std::u16string source = Units(r, 8, 64);
    EXPECT_EQ(source.substr(0, 13), std::u16string(u"NimbraUpdate\0", 13));
    EXPECT_EQ(source.find_first_not_of(u'\0', 12), std::u16string::npos);
    // The text starts at 136 = 8 + 128, right after the source field.
    std::u16string text = Units(r, 136, 80);
    EXPECT_EQ(text.substr(0, 12), u"Start Update");
    EXPECT_EQ(text.find_first_not_of(u'\0', 12), std::u16string::npos);
}

// A line of 76 code units passes whole, and anything longer is cut to 76, measured in UTF-16 units
// rather than bytes or characters.
TEST_F(LogChannelTest, TextIsCutAfter76CodeUnits) {
    struct Case {
        std::string line;
        std::u16string expected;
    };
    std::string jp76, jp77;
    std::u16string jp76u;
    for (int i = 0; i < 76; ++i) {
        jp76 += "書";
        jp76u += u"書";
    }
    jp77 = jp76 + "き";
    // A character outside the BMP takes two code units.
    std::string astral = std::string(75, 'a') + "\xF0\x9F\x98\x80";
    // 75 'a' plus a two-unit emoji is 77 units, so the cut at 76 keeps only the high surrogate
    // 0xD83D.
    std::u16string astralCut = std::u16string(75, u'a') + u"\xD83D";
    const std::vector<Case> cases = {
        {std::string(76, 'x'), std::u16string(76, u'x')},
        {std::string(77, 'x'), std::u16string(76, u'x')},
        {std::string(300, 'y'), std::u16string(76, u'y')},
        {jp76, jp76u},
        {jp77, jp76u},
        {astral, astralCut},
        {"", u""},
        {"\xFF\xFE ok", u"\uFFFD\uFFFD ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(WriteLog(c.line), 1);
        auto r = Receive();
        ASSERT_EQ(r.size(), 296u);
        std::u16string text = Units(r, 136, 80);
        EXPECT_EQ(text.substr(0, c.expected.size()), c.expected);
        // terminator and zero fill after the text
        EXPECT_EQ(text.find_first_not_of(u'\0', c.expected.size()), std::u16string::npos);
    }
}

TEST_F(LogChannelTest, LoggingOffSendsNothing) {
    g_logViewerFound = false;
    // Returns 1 even though no datagram goes out, so callers cannot tell "off" from "sent".
    EXPECT_EQ(WriteLog("Start Update"), 1);
    EXPECT_TRUE(Receive().empty());
}

TEST_F(LogChannelTest, ViewerNotRunningDropsTheRecord) {
    close(fd);
    // Set to -1 so TearDown does not close the same descriptor a second time.
    fd = -1;
    std::filesystem::remove(LogSocketPath());
    // With the socket file gone the send fails, and WriteLog reports 0.
    EXPECT_EQ(WriteLog("Start Update"), 0);
}

TEST_F(LogChannelTest, SinkSeesEveryLineEvenWithLoggingOff) {
    g_logViewerFound = false;
    std::vector<std::string> lines;
    {
        // The sink lives only as long as the scope; it receives the text, then the source, then
        // ctx, and the source defaults to "NimbraUpdate" when none is given.
        LogScope scope({[](const std::string& t, const std::string& s, void* ctx) {
                            static_cast<std::vector<std::string>*>(ctx)->push_back(s + ":" + t);
                        },
                        &lines});
        WriteLog("a");
        WriteLog("b", "Other");
    }
    // Written after the scope has ended, so the sink never sees "c".
    WriteLog("c");
    EXPECT_EQ(lines, (std::vector<std::string>{"NimbraUpdate:a", "Other:b"}));
}

TEST(LogSocketPath, FallsBackToAPrivateTmpFolder) {
    unsetenv("XDG_RUNTIME_DIR");
    // Without XDG_RUNTIME_DIR the path falls back to a per-uid folder under /tmp.
    EXPECT_EQ(LogSocketPath(), "/tmp/nimbra-" + std::to_string(getuid()) + "/Skelmor");
    setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
    EXPECT_EQ(LogSocketPath(), "/run/user/1000/Skelmor");
    unsetenv("XDG_RUNTIME_DIR");
}

// Records go only into a runtime folder that is the user's own and closed to
// others' writes: one that another user made first, or that anyone may write to,
// would hand them the records (or the viewer's place).
TEST_F(LogChannelTest, NothingIsSentIntoAFolderThatIsNotPrivate) {
    struct Case {
        const char* name;
        std::function<bool()> spoil;  // false: cannot be set up here
    };
    // The link sits beside dir, so removing dir in TearDown does not remove it.
    const std::filesystem::path link = dir.string() + "-link";
    const std::vector<Case> cases = {
        {"open to everyone", [&] { return chmod(dir.c_str(), 0777) == 0; }},
        {"writable by the group", [&] { return chmod(dir.c_str(), 0770) == 0; }},
        // Only root can give a folder away; elsewhere this row is left out.
        {"another user's", [&] { return getuid() == 0 && chown(dir.c_str(), 65534, 65534) == 0; }},
        {"a link to the folder", [&] {
             std::filesystem::create_directory_symlink(dir, link);
             setenv("XDG_RUNTIME_DIR", link.c_str(), 1);
             return true;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row restores mode 0700 first, so every case begins from a working private folder,
        // as the check just below confirms.
        ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
        EXPECT_EQ(PrivateRuntimeFolder(false), dir.string());
        EXPECT_EQ(WriteLog("before"), 1);
        EXPECT_EQ(Receive().size(), 296u);
        // Rows that cannot be set up are skipped after the baseline check.
        if (!c.spoil()) continue;
        std::string why;
        // An empty path together with a non-empty reason is how a rejected folder is reported.
        EXPECT_EQ(PrivateRuntimeFolder(true, &why), "");
        EXPECT_FALSE(why.empty());
        EXPECT_EQ(WriteLog("Start Update"), 0);
        EXPECT_TRUE(Receive().empty());
        // back to the private folder
        if (getuid() == 0) {
            ASSERT_EQ(chown(dir.c_str(), 0, 0), 0);
        }
        // Removing a link that does not exist returns false without an error, so this is harmless
        // for rows that made no link.
        std::filesystem::remove(link);
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    }
}

}  // namespace
}  // namespace nimbra
