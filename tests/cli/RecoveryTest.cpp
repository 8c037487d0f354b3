// An update cut off while the main firmware is written, then the next run: the real
// nimbra-update as a child against a simulated logger, checked on the simulator's
// flash, module store and transcript.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "simulator/Simulator.h"
#include "ChildProgram.h"
#include "TempDir.h"

namespace fs = std::filesystem;
namespace sim = nimbra::sim;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using Result = nimbra::testsupport::ProgramResult;

class Recovery : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(tmp_.path().empty());
        fs::create_directories(data_);
        ASSERT_EQ(sim::WriteSamples(data_.string(), {}), 0);  // main firmware 1.31, module 2.01
        setenv("NIMBRA_VIRTUAL_BUS", (root_ / "bus").c_str(), 1);
        // The update lock and the record of unfinished writes of this test's own.
        fs::create_directories(root_ / "run");
        fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
        setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
        setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);

        sim::SimConfig cfg;
        cfg.busDir = (root_ / "bus").string();
        sim::LoggerConfig logger;
        logger.com = 3;
        logger.firmVer = "1.30";
        logger.netVer = "2.00";
        cfg.loggers.push_back(logger);
        sim_ = std::make_unique<sim::Simulator>(cfg);
        ASSERT_EQ(sim_->Start(), 0);
    }

    Result Run(const std::string& args) {
        return nimbra::testsupport::RunCommand(std::string(NIMBRA_UPDATE_EXE) + " --dir '" + data_.string() +
                                               "' --lang en " + args);
    }

    bool Noted(const std::string& text) const {
        const auto t = sim_->Transcript(0);
        return std::any_of(t.begin(), t.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }

    nimbra::testsupport::TempDir tmp_{"nurec"};
    const fs::path root_ = tmp_.path();
    const fs::path data_ = root_ / "data";
    std::unique_ptr<sim::Simulator> sim_;
};

TEST_F(Recovery, AnUpdateCutOffInTheMainFirmwareIsRepairedByTheNextRun) {
    // The boot loader refuses block 10: the run stops halfway through the image, whose
    // block 0 already holds the new version tag.
    ASSERT_TRUE(sim_->AddFault(0, "nak:cmd=40,block=10,times=0"));
    const Result cut = Run("");
    EXPECT_EQ(cut.exit, 10) << cut.out;
    const Bytes image = ReadFile(data_ / "Nimbra.bin");
    ASSERT_GT(image.size(), 11u * 2048);
    Bytes flash = sim_->Flash(0);
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + 10 * 2048, flash.begin())) << "blocks 0 to 9 written";
    EXPECT_FALSE(std::equal(image.begin(), image.end(), flash.begin()));
    const std::string tag = std::string(sim::kFirmVersionMarker) + "1.31";
    EXPECT_NE(std::string(flash.begin(), flash.begin() + 2048).find(tag), std::string::npos);
    EXPECT_EQ(sim::CheckFirmwareImage(flash), sim::ImageState::Incomplete);
    EXPECT_EQ(sim_->CurrentMode(0), sim::Mode::NoFirmware);
    EXPECT_TRUE(Noted("normal firmware does not start"));
    // The evidence on disk tells the same.
    const fs::path ev = root_ / "evidence";
    ASSERT_TRUE(sim_->WriteEvidence(ev.string()));
    EXPECT_EQ(ReadFile(ev / "flash.bin"), flash);
    const Bytes transcript = ReadFile(ev / "transcript.txt");
    EXPECT_NE(std::string(transcript.begin(), transcript.end()).find("normal firmware does not start: image incomplete"),
              std::string::npos);

    // The logger is there but says nothing: no versions, said in words, and not a
    // list that went well.
    const Result dead = Run("--list --json");
    EXPECT_EQ(dead.exit, 6) << dead.out;
    EXPECT_NE(dead.out.find("no logger answers on its command link"), std::string::npos) << dead.out;
    EXPECT_NE(dead.out.find("\"serial\":4660"), std::string::npos) << dead.out;
    EXPECT_NE(dead.out.find("\"firmware\":\"\""), std::string::npos) << dead.out;
    EXPECT_NE(dead.out.find("\"network\":\"\""), std::string::npos) << dead.out;

    // The next plain run finds the version query failing and takes its recovery path.
    sim_->ClearFaults(0);
    const Result repair = Run("");
    EXPECT_EQ(repair.exit, 0) << repair.out;
    EXPECT_NE(repair.out.find("Main Firm Update(Recovoer)"), std::string::npos) << repair.out;
    flash = sim_->Flash(0);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin())) << "the flash holds the whole image";
    EXPECT_EQ(sim::CheckFirmwareImage(flash), sim::ImageState::Complete);
    EXPECT_EQ(sim_->CurrentMode(0), sim::Mode::NormalFirmware);
    // The recovery also rewrites the module's firmware; which of the two images it
    // chooses is the program's business, but it is one of them, whole.
    const Bytes imf809 = ReadFile(data_ / "Nimbra_809.imf"), imf810 = ReadFile(data_ / "Nimbra_810.imf");
    ASSERT_EQ(imf809.size(), imf810.size());
    const std::uint32_t load = imf809[80] | imf809[81] << 8 | imf809[82] << 16 | static_cast<std::uint32_t>(imf809[83]) << 24;
    const Bytes module = sim_->NetBytes(0, load & ~0xFFFu, imf809.size());
    EXPECT_TRUE(module == imf809 || module == imf810) << "the module holds one image whole";

    const Result healthy = Run("--list --json");
    EXPECT_EQ(healthy.exit, 0) << healthy.out;
    EXPECT_NE(healthy.out.find("\"firmware\":\"1.31\""), std::string::npos) << healthy.out;
    EXPECT_NE(healthy.out.find("\"network\":\"2.01\""), std::string::npos) << healthy.out;
}

// A logger whose firmware does not check itself: a write cut off after its first
// blocks leaves a firmware that starts and reports the new version. The
// record of the unfinished write, not the version, makes the next run rewrite it.
class UnfinishedWrite : public Recovery {
protected:
    void Restart(std::vector<std::string> faults, std::string firmVer = "1.30", std::string netVer = "2.00") {
        sim_.reset();
        sim::SimConfig cfg;
        cfg.busDir = (root_ / "bus").string();
        sim::LoggerConfig logger;
        logger.com = 3;
        logger.firmVer = std::move(firmVer);
        logger.netVer = std::move(netVer);
        logger.checkImage = false;
        logger.faults = std::move(faults);
        cfg.loggers.push_back(logger);
        sim_ = std::make_unique<sim::Simulator>(cfg);
        ASSERT_EQ(sim_->Start(), 0);
    }
    // The real program as a child; `onLine` sees each line of its output as it comes.
    Result Spawn(const std::string& args, const std::function<void(const std::string&, pid_t)>& onLine) {
        // exec: the stop signal goes to the program, not to a shell around it.
        const std::string cmd =
            "exec " + std::string(NIMBRA_UPDATE_EXE) + " --dir '" + data_.string() + "' --lang en " + args;
        int fds[2];
        Result r;
        if (pipe(fds) != 0) return r;
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            dup2(fds[1], 2);
            close(fds[0]);
            close(fds[1]);
            execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        FILE* in = fdopen(fds[0], "r");
        char line[4096];
        while (std::fgets(line, sizeof line, in)) {
            r.out += line;
            if (onLine) onLine(line, pid);
        }
        std::fclose(in);
        int status = 0;
        waitpid(pid, &status, 0);
        r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return r;
    }
    fs::path Record() const { return root_ / "state" / "nimbra-update" / "unfinished-serial-4660.txt"; }
};

TEST_F(UnfinishedWrite, IsRewrittenAlthoughTheLoggerReportsTheNewVersion) {
    struct Case {
        const char* name;
        std::string mng;                  // what the first run is asked to do
        std::vector<std::string> faults;  // that cut it off
        bool stop;                        // ... or a stop once the main firmware is under way
        int exit;
        std::string part;                 // the record's line, the --check part
        std::string said;                 // what the next run says
    };
    // The main firmware only: the module's stage and its ten-second pause add nothing
    // here (its record is marked and cleared by the same core: UpdateCoreTest).
    const std::string mainOnly = "#F#:1.31\r\n#N#:OFF\r\n#P#:OFF\r\n#W#:OFF\r\n";
    const std::vector<Case> cases = {
        {"stopped while the main firmware is written", mainOnly, {"slow=40:cmd=40,times=0"}, true, 14,
         "main-firmware", "An earlier write of the main firmware did not end."},
        {"a block refused", mainOnly, {"nak:cmd=40,block=10,times=0"}, false, 10, "main-firmware",
         "An earlier write of the main firmware did not end."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(data_ / "UpDateMng.txt", std::ios::trunc) << "#T#:1.31\r\n" << c.mng;
        Restart(c.faults);
        bool sent = false;
        const Result cut = Spawn("--json", [&](const std::string& line, pid_t pid) {
            if (c.stop && !sent && line.find("\"Updating the main firmware [") != std::string::npos) {
                sent = true;
                kill(pid, SIGINT);
            }
        });
        ASSERT_EQ(cut.exit, c.exit) << cut.out;
        std::ifstream in(Record());
        const std::string record((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(record, c.part + "\n");

        // The part starts and says it holds the new version, although it is cut off.
        sim_->ClearFaults(0);
        const Result list = Run("--list --json");
        EXPECT_NE(list.out.find("\"firmware\":\"1.31\""), std::string::npos) << list.out;
        EXPECT_EQ(sim::CheckFirmwareImage(sim_->Flash(0)), sim::ImageState::Incomplete);

        // The dry run shows it, and the versions alone would have left it.
        const Result check = Run("--check --json");
        EXPECT_EQ(check.exit, 0) << check.out;
        EXPECT_NE(check.out.find("{\"part\":\"" + c.part + "\",\"rewrite\":true,"), std::string::npos) << check.out;
        EXPECT_NE(check.out.find("\"unfinished\":true"), std::string::npos) << check.out;

        // The next plain run rewrites it, saying why, and the record goes.
        const Result repair = Run("");
        EXPECT_EQ(repair.exit, 0) << repair.out;
        EXPECT_NE(repair.out.find(c.said), std::string::npos) << repair.out;
        EXPECT_NE(repair.out.find("Not Ended"), std::string::npos) << repair.out;
        EXPECT_FALSE(fs::exists(Record()));
        const Bytes bin = ReadFile(data_ / "Nimbra.bin");
        const Bytes flash = sim_->Flash(0);
        EXPECT_TRUE(std::equal(bin.begin(), bin.end(), flash.begin())) << "the flash holds the whole image";
        EXPECT_EQ(sim::CheckFirmwareImage(flash), sim::ImageState::Complete);
        const Result again = Run("");
        EXPECT_EQ(again.exit, 0) << again.out;
        EXPECT_NE(again.out.find("No firmware update is needed."), std::string::npos) << again.out;
    }
}

// The network module's transfer cut off after its erase: the records sent first
// carry the module's version tag, so it starts and reports the new version. The
// record of the unfinished write, not the version, makes the next run send it again.
TEST_F(UnfinishedWrite, TheNetworkModuleIsRewrittenAlthoughItReportsTheNewVersion) {
    // The main firmware is what the file asks for: the module alone is written.
    std::ofstream(data_ / "UpDateMng.txt", std::ios::trunc) << "#T#:1.31\r\n#F#:1.30\r\n#N#:2.01\r\n#P#:2.01\r\n#W#:OFF\r\n";
    Restart({"no-prompt:record=3"});
    const Bytes flashBefore = sim_->Flash(0);
    const Bytes imf = ReadFile(data_ / "Nimbra_809.imf");  // serial 0x1234
    ASSERT_GT(imf.size(), 84u);
    const std::uint32_t load = imf[80] | imf[81] << 8 | imf[82] << 16 | static_cast<std::uint32_t>(imf[83]) << 24;

    const Result cut = Run("");
    ASSERT_EQ(cut.exit, 12) << cut.out;
    EXPECT_TRUE(Noted("prompt withheld"));
    EXPECT_NE(sim_->NetBytes(0, load & ~0xFFFu, imf.size()), imf) << "the transfer was cut off";
    std::ifstream in(Record());
    const std::string record((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(record, "network-firmware\n");

    // The module reports the version it was being given, although it holds a part of it.
    sim_->ClearFaults(0);
    const Result list = Run("--list --json");
    EXPECT_NE(list.out.find("\"network\":\"2.01\""), std::string::npos) << list.out;
    const Result check = Run("--check --json");
    EXPECT_EQ(check.exit, 0) << check.out;
    EXPECT_NE(check.out.find("{\"part\":\"network-firmware\",\"rewrite\":true,"), std::string::npos) << check.out;
    EXPECT_NE(check.out.find("\"unfinished\":true"), std::string::npos) << check.out;

    const Result repair = Run("");
    EXPECT_EQ(repair.exit, 0) << repair.out;
    EXPECT_NE(repair.out.find("An earlier write of the network module did not end."), std::string::npos) << repair.out;
    EXPECT_NE(repair.out.find("iChip Write Not Ended"), std::string::npos) << repair.out;
    EXPECT_EQ(sim_->NetBytes(0, load & ~0xFFFu, imf.size()), imf) << "the module store holds the image";
    EXPECT_EQ(sim_->Flash(0), flashBefore) << "the main firmware was not touched";
    EXPECT_FALSE(fs::exists(Record()));
}

// The record fails closed where it cannot be kept: the run writes nothing and says
// why and what to do. Found with the lock (nothing touched) or, when the disk fills
// during the run, as the erase is about to go out (the library stopped there, the
// logger restarted with its old firmware).
TEST_F(UnfinishedWrite, NoWriteWithoutARecord) {
    std::ofstream(data_ / "UpDateMng.txt", std::ios::trunc) << "#T#:1.31\r\n#F#:1.31\r\n#N#:OFF\r\n#P#:OFF\r\n#W#:OFF\r\n";
    const fs::path state = root_ / "state";
    const fs::path folder = state / "nimbra-update";
    struct Unmount {
        fs::path at;
        bool mounted = false;
        ~Unmount() {
            if (mounted) umount2(at.c_str(), MNT_DETACH);
        }
    } disk{state};
    struct Case {
        const char* name;
        std::function<bool()> spoil;   // false: cannot be set up here
        std::string why;               // in what the run says
        bool fillAtTheStart = false;   // the disk fills once the main firmware's stage begins
    };
    const auto mountSmallDisk = [&] {
        fs::create_directories(state);
        disk.mounted = mount("tmpfs", state.c_str(), "tmpfs", 0, "size=16k,mode=0700") == 0;
        return disk.mounted;
    };
    const auto fill = [&] {
        std::ofstream out(state / "fill", std::ios::binary);
        const std::string block(4096, 'x');
        for (int i = 0; i < 8 && out; ++i) out << block << std::flush;
    };
    const std::vector<Case> cases = {
        {"a folder made by mkdir -p", [&] {
             fs::create_directories(folder);
             fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec, fs::perm_options::replace);
             return true;
         }, folder.string() + ": others may use it"},
        {"a file where the folder should be", [&] {
             fs::create_directories(state);
             std::ofstream(folder) << "x";
             return true;
         }, folder.string() + ": not a folder"},
        {"a full disk", [&] {
             if (!mountSmallDisk()) return false;
             fill();
             return true;
         }, "No space left on device"},
        {"a disk that fills during the run", mountSmallDisk, "No space left on device", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (disk.mounted) {
            umount2(state.c_str(), MNT_DETACH);
            disk.mounted = false;
        }
        fs::remove_all(state);
        if (!c.spoil()) {
            ADD_FAILURE() << "no tmpfs can be mounted here (needs root): " << std::strerror(errno);
            continue;
        }
        Restart({});
        const Bytes flashBefore = sim_->Flash(0);
        // The check finds what the update will, writing nothing.
        const Result check = Run("--check");
        EXPECT_EQ(check.exit, c.fillAtTheStart ? 0 : 1) << check.out;
        if (!c.fillAtTheStart) {
            EXPECT_NE(check.out.find("Check failed: The record of unfinished writes cannot be kept"), std::string::npos)
                << check.out;
        }
        const Result r = Spawn("", [&](const std::string& line, pid_t) {
            if (c.fillAtTheStart && line.find("Main Firm Update Start") != std::string::npos) fill();
        });
        EXPECT_EQ(r.exit, 1) << r.out;
        EXPECT_NE(r.out.find("The record of unfinished writes cannot be kept"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Failed: the record of unfinished writes cannot be kept"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.why), std::string::npos) << r.out;
        EXPECT_FALSE(Noted("flash erased"));
        EXPECT_EQ(sim_->Flash(0), flashBefore);
        EXPECT_EQ(Noted("boot loader started"), c.fillAtTheStart) << "refused with the lock, or stopped before the erase";
        EXPECT_EQ(sim_->CurrentMode(0), sim::Mode::NormalFirmware);
    }
}

// A record that is there but cannot be read says nothing certain: the next run
// rewrites every part, saying why, although the versions ask for nothing; then the
// record is a plain one again (gone).
TEST_F(UnfinishedWrite, AnUnreadableRecordRewritesEverything) {
    std::ofstream(data_ / "UpDateMng.txt", std::ios::trunc) << "#T#:1.31\r\n#F#:1.31\r\n#N#:2.01\r\n#P#:2.01\r\n#W#:OFF\r\n";
    Restart({}, "1.31", "2.01");
    fs::create_directories(Record().parent_path());
    fs::permissions(Record().parent_path(), fs::perms::owner_all, fs::perm_options::replace);
    std::ofstream(Record()) << "main-firmwar\n";
    const Result check = Run("--check");
    EXPECT_EQ(check.exit, 0) << check.out;
    EXPECT_NE(check.out.find("cannot be read (" + Record().string() + ": a line names no part)"), std::string::npos)
        << check.out;
    const Result r = Run("");
    EXPECT_EQ(r.exit, 0) << r.out;
    EXPECT_NE(r.out.find("The record of unfinished writes cannot be read (" + Record().string() +
                         ": a line names no part): what it held is unknown, so every part is written again."),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Main Firm Update"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("iChip Firm Update Start"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(Record()));
    const Bytes bin = ReadFile(data_ / "Nimbra.bin");
    const Bytes flash = sim_->Flash(0);
    EXPECT_TRUE(std::equal(bin.begin(), bin.end(), flash.begin())) << "the flash holds the whole image";
    const Bytes imf = ReadFile(data_ / "Nimbra_809.imf");
    const std::uint32_t load = imf[80] | imf[81] << 8 | imf[82] << 16 | static_cast<std::uint32_t>(imf[83]) << 24;
    EXPECT_EQ(sim_->NetBytes(0, load & ~0xFFFu, imf.size()), imf);
}

// The module's closing command went out but the logger never confirmed it (here
// its command link fails from the transfer on, as after a power cut): the mark
// stays, the user is told, and the next run sends the module again.
TEST_F(UnfinishedWrite, TheModulesMarkStaysUntilTheLoggerConfirmsIt) {
    std::ofstream(data_ / "UpDateMng.txt", std::ios::trunc) << "#T#:1.31\r\n#F#:1.31\r\n#N#:2.01\r\n#P#:2.01\r\n#W#:OFF\r\n";
    Restart({}, "1.31", "2.00");
    bool added = false;
    const Result cut = Spawn("", [&](const std::string& line, pid_t) {
        if (!added && line.find("iChip Firm Update Start") != std::string::npos)
            added = sim_->AddFault(0, "link-recv:cmd=RUINF,times=0");
    });
    ASSERT_TRUE(added) << cut.out;
    EXPECT_EQ(cut.exit, 15) << cut.out;
    EXPECT_NE(cut.out.find("did not report the network module's new version"), std::string::npos) << cut.out;
    std::ifstream in(Record());
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "network-firmware\n");

    sim_->ClearFaults(0);
    const Result again = Run("");
    EXPECT_EQ(again.exit, 0) << again.out;
    EXPECT_NE(again.out.find("An earlier write of the network module did not end."), std::string::npos) << again.out;
    EXPECT_FALSE(fs::exists(Record()));
}

// A reader that goes away (`| head`) does not end the update: the program carries
// on without printing, and the logger is left whole, not in its module's update mode.
TEST_F(UnfinishedWrite, AClosedOutputDoesNotCutTheTransfer) {
    std::ofstream(data_ / "UpDateMng.txt", std::ios::trunc) << "#T#:1.31\r\n#F#:1.31\r\n#N#:2.01\r\n#P#:2.01\r\n#W#:OFF\r\n";
    Restart({});
    const Result r = nimbra::testsupport::RunCommand(
        "bash -c '" + std::string(NIMBRA_UPDATE_EXE) + " --dir \"" + data_.string() +
        "\" --lang en | head -n 2 >/dev/null; echo \"exit=${PIPESTATUS[0]}\"'");
    EXPECT_NE(r.out.find("exit=0"), std::string::npos) << r.out;
    const Bytes bin = ReadFile(data_ / "Nimbra.bin");
    const Bytes flash = sim_->Flash(0);
    EXPECT_TRUE(std::equal(bin.begin(), bin.end(), flash.begin()));
    const Bytes imf = ReadFile(data_ / "Nimbra_809.imf");
    const std::uint32_t load = imf[80] | imf[81] << 8 | imf[82] << 16 | static_cast<std::uint32_t>(imf[83]) << 24;
    EXPECT_EQ(sim_->NetBytes(0, load & ~0xFFFu, imf.size()), imf);
    EXPECT_EQ(sim_->CurrentMode(0), sim::Mode::NormalFirmware);
    EXPECT_FALSE(fs::exists(Record()));
}

}  // namespace
