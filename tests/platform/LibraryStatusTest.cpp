// KorvatSarnUpdate.dll keeps each thread's status in the DLL's thread-local
// storage: a thread that ran an update sees its own step and reason, a thread that
// never ran one has none, and threads do not see each other's.
#include "flashlib/KorvatSarnUpdate.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>

namespace {

TEST(LibraryStatus, PerThreadInTheDll) {
    int step = 77, percent = 88;
    std::thread([&] {
        KorvatSarnUpdate_GetStatus(&step, &percent);
        char reason[64];
        EXPECT_EQ(KorvatSarnUpdate_GetLastReason(reason, sizeof reason), -1) << "no run: no status";
        EXPECT_EQ(KorvatSarnUpdate_GetLogPath(reason, sizeof reason), -1);
    }).join();
    EXPECT_EQ(step, 77);
    EXPECT_EQ(percent, 88);

    // A run refused for its file name still gives this thread a status.
    std::string seen;
    std::thread([&] {
        EXPECT_EQ(KorvatSarnUpdate("Nimbra.txt", 3, "Korvat USB-UART Controller", "0001", 512, 1), -2);
        int s = -1, p = -1;
        KorvatSarnUpdate_GetStatus(&s, &p);
        EXPECT_EQ(s, 0);
        char reason[256] = {};
        EXPECT_GT(KorvatSarnUpdate_GetLastReason(reason, sizeof reason), 0);
        seen = reason;
        std::thread([] {
            int other = 5;
            KorvatSarnUpdate_GetStatus(&other, nullptr);
            EXPECT_EQ(other, 5) << "another thread's status is not this one's";
        }).join();
    }).join();
    EXPECT_NE(seen.find("Nimbra.txt"), std::string::npos) << seen;
    // This thread never ran one.
    char reason[8];
    EXPECT_EQ(KorvatSarnUpdate_GetLastReason(reason, sizeof reason), -1);
}

TEST(LibraryStatus, ResetRefusesABadMaskWithoutTheDevice) {
    for (int mask : {0, 3, 16, 0x100}) EXPECT_EQ(KorvatSarnUpdate_Reset(254, mask, 0), -1) << mask;
    EXPECT_EQ(KorvatSarnUpdate_Reset(254, 0x101, 0), -5) << "only the low byte counts; no COM254";
    unsigned short table[256];
    for (auto& e : table) e = 9;
    // No bridge of the default identity is known in a fresh prefix: -1, table untouched.
    EXPECT_EQ(KorvatSarnUpdate_ComTable(table), -1);
    EXPECT_EQ(table[0], 9);
}

// A port that cannot be opened is said with the system's own words: they reach the
// reason from the port itself, not through errno (which no Win32 call sets).
TEST(LibraryStatus, APortThatCannotBeOpenedSaysWhyInTheSystemsWords) {
    const nimbra::testsupport::TempDir dir("nls");
    ASSERT_FALSE(dir.path().empty());
    const std::string image = dir.path() + "/fw.bin";
    std::ofstream(image, std::ios::binary) << std::string(16, '\x5A');
    std::string reason;
    std::thread([&] {
        EXPECT_EQ(KorvatSarnUpdate(image.c_str(), 254, "Korvat USB-UART Controller", "0001", 512, 1), -5);
        char text[512] = {};
        EXPECT_GT(KorvatSarnUpdate_GetLastReason(text, sizeof text), 0);
        reason = text;
    }).join();
    const std::string said = "COM254 cannot be opened: ";
    ASSERT_EQ(reason.rfind(said, 0), 0u) << reason;
    EXPECT_GT(reason.size(), said.size() + 3) << reason;
}

}  // namespace
