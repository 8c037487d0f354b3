// The Skelmor viewer program receives what WriteLog sends and prints it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <thread>

#include "common/AppHelpers.h"
#include "common/Globals.h"

namespace nimbra {
namespace {

// Runs the viewer with `args` (plus --count 2), sends it two records and returns
// what it printed on standard output, line by line.
std::vector<std::string> RunViewer(const std::string& args) {
    // popen starts the viewer with this process's environment, so XDG_RUNTIME_DIR must point at
    // this per-process folder before the command runs.
    const auto dir = std::filesystem::path("/tmp") / ("nview-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    const std::string cmd = std::string(NIMBRA_SKELMOR_PATH) + " --count 2 " + args + " 2>/dev/null";
    FILE* viewer = popen(cmd.c_str(), "r");
    EXPECT_NE(viewer, nullptr);
    if (!viewer) return {};
    // Waits at most 200 × 10 ms = 2 s for the viewer's socket to appear; if it never does, the
    // writes below still run and their checks fail.
    for (int i = 0; i < 200 && !std::filesystem::exists(LogSocketPath()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    // The flag is on only for these two writes and off again before the helper returns.
    g_logViewerFound = true;
    EXPECT_EQ(WriteLog("Start Update"), 1);
    EXPECT_EQ(WriteLog("アップデート失敗(-11)"), 1);
    g_logViewerFound = false;

    // fgets keeps at most 511 characters a call, so a longer printed record would come back as two
    // entries.
    char line[512];
    std::vector<std::string> lines;
    while (std::fgets(line, sizeof line, viewer)) lines.push_back(line);
    // Reading ends only once the viewer closes its output; pclose then waits for it and gives its
    // exit status.
    EXPECT_EQ(pclose(viewer), 0);
    // the viewer takes its socket away when it ends
    EXPECT_FALSE(std::filesystem::exists(LogSocketPath()));
    unsetenv("XDG_RUNTIME_DIR");
    std::filesystem::remove_all(dir);
    return lines;
}

void ExpectRecords(const std::vector<std::string>& lines) {
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" UTC ("), std::string::npos);
    EXPECT_NE(lines[0].find("\tNimbraUpdate\tStart Update\n"), std::string::npos);
    EXPECT_NE(lines[1].find("\tNimbraUpdate\tアップデート失敗(-11)\n"), std::string::npos);
}

TEST(SkelmorViewer, PrintsTimeSourceAndText) { ExpectRecords(RunViewer("")); }

TEST(SkelmorViewer, AppendsToTheOutputFileInstead) {
    const auto file = std::filesystem::temp_directory_path() / ("nview-out-" + std::to_string(getpid()) + ".txt");
    std::ofstream(file) << "earlier\n";
    // With --out nothing reaches standard output; the file's "earlier" line shows the records are
    // appended, not written over it.
    EXPECT_TRUE(RunViewer("--out " + file.string()).empty());
    std::ifstream in(file);
    std::vector<std::string> lines;
    // getline drops the newline, so it is put back to match the "\n"-ended lines fgets returns.
    for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
    std::filesystem::remove(file);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "earlier\n");
    ExpectRecords({lines[1], lines[2]});
}

}  // namespace
}  // namespace nimbra
