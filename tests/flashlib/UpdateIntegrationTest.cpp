// The library as the program uses it (the shared library through its C header),
// against the simulated logger over its ptys in fast mode. Every test uses COM
// numbers of its own, so that parallel test processes never share a log file.
#include "flashlib/KorvatSarnUpdate.h"
#include "simulator/Simulator.h"
#include "LatchReplay.h"
#include "ReadOnlyFolder.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using nimbra::sim::Mode;
using nimbra::testsupport::TempDir;
using Bytes = std::vector<std::uint8_t>;

namespace {

const char* const kProduct = "Korvat USB-UART Controller";
const char* const kSerial = "0001";

std::string ProgramFolder() {
    return fs::read_symlink("/proc/self/exe").parent_path().string();
}

std::string LogPath(int com) { return ProgramFolder() + "/FlightMsg_" + std::to_string(com) + ".txt"; }

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

Bytes ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A small HEX file: `blocks` 2 KiB blocks, every one holding data.
std::string SmallHex(int blocks) {
    std::string text;
    char line[80];
    for (int b = 0; b < blocks; ++b) {
        const unsigned address = static_cast<unsigned>(b) * 2048;
        if ((address & 0xFFFF) == 0 && address != 0) {
            const unsigned upper = address >> 16;
            std::snprintf(line, sizeof line, ":02000004%04X%02X\n", upper,
                          (0x100 - ((2 + 4 + (upper >> 8) + (upper & 0xFF)) & 0xFF)) & 0xFF);
            text += line;
        }
        const unsigned a = address & 0xFFFF;
        const unsigned value = static_cast<unsigned>(0x30 + b);
        // One 16-byte record at the start of the block is enough to make it non-blank.
        unsigned sum = 0x10 + (a >> 8) + (a & 0xFF);
        std::snprintf(line, sizeof line, ":10%04X00", a);
        text += line;
        for (int i = 0; i < 16; ++i) {
            std::snprintf(line, sizeof line, "%02X", (value + i) & 0xFF);
            text += line;
            sum += (value + i) & 0xFF;
        }
        std::snprintf(line, sizeof line, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
        text += line;
    }
    return text + ":00000001FF\n";
}

class Update : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.empty());
        ASSERT_EQ(setenv("NIMBRA_VIRTUAL_BUS", (dir_ + "/bus").c_str(), 1), 0);
        fs::create_directory(dir_ + "/fw");
    }
    void TearDown() override {
        KorvatSarnUpdate_SetMessagePump(nullptr, nullptr);
        sim_.reset();
        for (int com : coms_) fs::remove(LogPath(com));
    }

    // Starts the simulator with one logger on each COM number given.
    void StartSim(std::vector<int> coms, std::vector<std::string> faults = {}, std::uint16_t productId = 0x0d5e,
                  Bytes flash = {}) {
        nimbra::sim::SimConfig config;
        config.busDir = dir_ + "/bus";
        for (int com : coms) {
            nimbra::sim::LoggerConfig logger;
            logger.com = com;
            logger.productId = productId;
            logger.serial = 0x1234 + static_cast<std::uint32_t>(config.loggers.size());  // one link each
            logger.faults = faults;
            logger.flash = flash;
            config.loggers.push_back(logger);
            coms_.push_back(com);
            fs::remove(LogPath(com));
        }
        sim_ = std::make_unique<nimbra::sim::Simulator>(config);
        ASSERT_EQ(sim_->Start(), 0);
    }

    // The simulator takes a port's lock from its own thread, shortly after Start():
    // wait until another open of the port is refused.
    void WaitUntilHeld(int com) {
        const std::string path = dir_ + "/bus/COM" + std::to_string(com);
        for (int i = 0; i < 200; ++i) {
            const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            const bool held = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0;
            if (fd >= 0) close(fd);
            if (held) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ADD_FAILURE() << "the simulator never took the lock of COM" << com;
    }

    bool BootModeLineHigh(int logger) const { return nimbra::testsupport::BootModeLineHigh(sim_->Transcript(logger)); }

    std::string WriteFile(const std::string& name, const std::string& text) {
        const std::string path = dir_ + "/fw/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    TempDir tmp_{"nfu"};
    const std::string dir_ = tmp_.path();
    std::vector<int> coms_;
    std::unique_ptr<nimbra::sim::Simulator> sim_;
};

// Runs `fn` as the thread's message pump.
struct Pump {
    std::function<void()> fn;
    static void Call(void* self) { static_cast<Pump*>(self)->fn(); }
    void Install() { KorvatSarnUpdate_SetMessagePump(&Pump::Call, this); }
};

TEST_F(Update, FullUpdateWithVerifyWritesTheImageAndTheLog) {
    constexpr int kCom = 21;
    StartSim({kCom});
    nimbra::sim::SampleOptions samples;
    ASSERT_EQ(nimbra::sim::WriteSamples(dir_ + "/fw", samples), 0);

    // The timer of the program reads the status inside the call.
    std::vector<int> steps;
    int lastPercent = -1;
    Pump pump{[&] {
        int step = -1, percent = -1;
        KorvatSarnUpdate_GetStatus(&step, &percent);
        if (steps.empty() || steps.back() != step) steps.push_back(step);
        lastPercent = percent;
    }};
    pump.Install();

    const std::string hex = dir_ + "/fw/Nimbra.hex";
    ASSERT_EQ(KorvatSarnUpdate(hex.c_str(), kCom, kProduct, kSerial, 512, 1), 0);

    EXPECT_EQ(ReadText(LogPath(kCom)),
              "Port Open(9600)\r\n"
              "Programming_Mode(Success)\r\n"
              "Reset_Synchro(Success)\r\n"
              "Change_BaudRate(Success)\r\n"
              "Com Close(9600)\r\n"
              "Port Open(115200)\r\n"
              "Reset_Synchro(Success)\r\n"
              "Silicon_Signature(Success)\r\n"
              "Erace_Flash(Success)\r\n"
              "Programming(Success)\r\n"
              "Verify(Success)\r\n"
              "Firmware Update Success !!\r\n");

    const Bytes image = ReadBytes(dir_ + "/fw/Nimbra.bin");
    ASSERT_FALSE(image.empty());
    Bytes flash = sim_->Flash(0);
    ASSERT_EQ(flash.size(), nimbra::sim::kFlashSize);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin())) << "flash differs from the image";
    EXPECT_TRUE(std::all_of(flash.begin() + static_cast<long>(image.size()), flash.end(),
                            [](std::uint8_t b) { return b == 0xFF; }));

    EXPECT_EQ(steps, (std::vector<int>{2, 3, 4, 5, 6, 7, 8}));  // the pump runs from the first write on
    EXPECT_GT(lastPercent, 50);
    int step = -1, percent = -1;
    KorvatSarnUpdate_GetStatus(&step, &percent);
    EXPECT_EQ(step, 10);
    EXPECT_EQ(percent, lastPercent);
    std::thread([] {
        int s = 77, p = 88;
        KorvatSarnUpdate_GetStatus(&s, &p);
        EXPECT_EQ(s, 77);
        EXPECT_EQ(p, 88);
        KorvatSarnUpdate_Cancel();  // no record on this thread: nothing happens
    }).join();

    // Held in reset with normal mode selected until the program restarts it.
    EXPECT_EQ(sim_->CurrentMode(0), Mode::Reset);
    const int boots = sim_->BootCount(0);
    EXPECT_EQ(KorvatSarnUpdate_Reset(kCom, 1, 0), 0);
    EXPECT_EQ(sim_->CurrentMode(0), Mode::NormalFirmware);
    EXPECT_EQ(sim_->BootCount(0), boots + 1);

    // A second run on this thread starts at step 0 and keeps the last percent until
    // programming writes it: a port that does not exist stops it at step 0.
    KorvatSarnUpdate_Cancel();
    EXPECT_EQ(KorvatSarnUpdate(hex.c_str(), kCom + 1, kProduct, kSerial, 512, 1), -5);
    KorvatSarnUpdate_GetStatus(&step, &percent);
    EXPECT_EQ(step, 0);
    EXPECT_EQ(percent, lastPercent);
    EXPECT_FALSE(fs::exists(LogPath(kCom + 1)));
}

std::string LastReason();

// A HEX file in a folder that the user cannot write (an administrator's, a
// read-only medium): the image is converted into the user's cache and the logger
// is programmed from there.
TEST_F(Update, HexInAFolderThatCannotBeWrittenIsProgrammedFromTheCache) {
    constexpr int kCom = 111;
    StartSim({kCom});
    nimbra::sim::SampleOptions samples;
    ASSERT_EQ(nimbra::sim::WriteSamples(dir_ + "/fw", samples), 0);
    const auto before = fs::directory_iterator(dir_ + "/fw");
    const std::size_t files = static_cast<std::size_t>(std::distance(fs::begin(before), fs::end(before)));
    nimbra::testsupport::ReadOnlyFolder folder(dir_ + "/fw");
    if (!folder.ok()) GTEST_SKIP() << "no read-only folder can be made here: " << folder.why();
    const char* oldCache = std::getenv("XDG_CACHE_HOME");
    const std::string saved = oldCache ? oldCache : "";
    ASSERT_EQ(setenv("XDG_CACHE_HOME", (dir_ + "/cache").c_str(), 1), 0);

    const std::string hex = dir_ + "/fw/Nimbra.hex";
    const int r = KorvatSarnUpdate(hex.c_str(), kCom, kProduct, kSerial, 512, 1);
    if (oldCache) setenv("XDG_CACHE_HOME", saved.c_str(), 1);
    else unsetenv("XDG_CACHE_HOME");
    ASSERT_EQ(r, 0) << LastReason();

    EXPECT_FALSE(fs::exists(dir_ + "/fw/Nimbra.bin"));
    const auto after = fs::directory_iterator(dir_ + "/fw");
    EXPECT_EQ(static_cast<std::size_t>(std::distance(fs::begin(after), fs::end(after))), files);
    std::vector<fs::path> images;
    for (const auto& e : fs::recursive_directory_iterator(dir_ + "/cache/nimbra-update"))
        if (e.is_regular_file()) images.push_back(e.path());
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].filename(), "Nimbra.bin");
    const Bytes image = ReadBytes(images[0].string());
    ASSERT_FALSE(image.empty());
    const Bytes flash = sim_->Flash(0);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin())) << "flash differs from the cached image";
    EXPECT_TRUE(ReadText(LogPath(kCom)).ends_with("Firmware Update Success !!\r\n"));
}

struct CodeCase {
    const char* name;
    int com;
    int result;
    std::vector<std::string> faults;
    const char* logEnd;  // nullptr: no log file
    bool outOfBootMode;  // the target must have left boot mode
    const char* reason;  // what KorvatSarnUpdate_GetLastReason says (a part of it)
    std::string file = "fw.hex";
    int verify = 1;
    int port = 0;  // 0: the logger's COM
    const char* serial = kSerial;
};

std::string LastReason() {
    char text[512];
    const int n = KorvatSarnUpdate_GetLastReason(text, sizeof text);
    EXPECT_EQ(n, n < 0 ? -1 : static_cast<int>(std::strlen(text)));
    return n < 0 ? "<no status>" : text;
}

TEST_F(Update, EveryResultCodeFromARealFault) {
    const std::string longText(200, 'x');
    const std::vector<CodeCase> cases = {
        {"empty serial number", 31, -1, {}, nullptr, false, "bad argument: no bridge serial number given", "fw.hex", 1, 0, ""},
        {"port above 255", 32, -1, {}, nullptr, false, "bad argument: port number 288 is above 255", "fw.hex", 1, 256 + 32},
        {"neither hex nor bin", 33, -2, {}, nullptr, false, "fw.txt: the name ends neither in hex nor in bin", "fw.txt"},
        {"bad checksum", 34, -3, {}, "INTEL HEX FILE CONVERT ERR(-2)", false, "bad.hex line 1: bad checksum", "bad.hex"},
        {"no data record", 35, -3, {}, "INTEL HEX FILE CONVERT ERR(-11)", false, "empty.hex: no data", "empty.hex"},
        {"held at the start", 36, -4, {"port-held:at=start"}, nullptr, false, "COM36 (", "fw.hex"},
        {"no such port", 37, -5, {}, nullptr, false, "COM137 (", "fw.hex", 1, 137},
        {"product string unreadable", 38, -6, {"product-string=" + longText}, "Port Open(9600)\r\nGetDeviceProductString Error", false,
         "the USB product string of the bridge on COM38 ("},
        {"serial number unreadable", 39, -7, {"usb-serial=" + longText}, "Port Open(9600)\r\nGetDeviceSerialNumber Error", false,
         "the USB serial number of the bridge on COM39 ("},
        {"another bridge", 40, -8, {"usb-serial=0002"}, "Port Open(9600)\r\nInvalid Device", false,
         "is not the expected one: product string \"Korvat USB-UART Controller\", serial number \"0002\""},
        // Boot mode was selected before the announcement failed: left again.
        {"no announcement", 41, -10, {"announce=55"}, "Programming_Mode(Ack Error)\r\n", true,
         "the boot loader did not announce itself after boot-mode entry (step 1)"},
        {"latch refused", 42, -10, {"gpio-fail"}, "Programming_Mode(Reset Error)\r\n", false,
         "a bridge line write failed while entering boot mode (step 1)"},
        {"reset refused 16 times", 43, -11, {"nak:cmd=00,times=0"}, "Reset_Synchro(Synchro Fail)\r\n", true,
         "the boot loader did not answer the synchronisation at step 2 (9600 baud)"},
        {"held at the reopen", 44, -4, {"port-held:at=reopen"}, "Com Close(9600)\r\n", true,
         "is held by another program at the reopen at 115200 baud (step 3)"},
        {"signature refused", 45, -13, {"nak:cmd=c0"}, "Silicon_Signature(NAK Error)\r\n", true,
         "the boot loader refused the silicon-signature command (step 5)"},
        {"signature status broken", 46, -13, {"badsum:cmd=c0"}, "Silicon_Signature(Data Check Error)\r\n", true,
         "no valid answer to the silicon-signature command (step 5)"},
        {"erase refused", 47, -14, {"nak:cmd=20"}, "Erace_Flash(NAK Error)\r\n", true,
         "the boot loader refused the erase command (step 6)"},
        {"block command refused", 48, -15, {"nak:cmd=40,block=1"}, "Programming(Command NAK Error)\r\n", true,
         "programming refused at block 1; the flash is erased or partly written"},
        {"data frame refused", 49, -15, {"nak:cmd=40,block=0,frame=3"}, "Programming(Data NAK Error)\r\n", true,
         "a data frame of block 0 was refused"},
        {"final status refused", 50, -15, {"nak:cmd=40,block=2,frame=8"}, "Programming(Final Data NAK Error)\r\n", true,
         "the target refused to finish block 2"},
        // Data beyond the flash is found before the target is touched.
        {"image too large", 51, -3, {}, "INTEL HEX FILE CONVERT ERR(-13)", false,
         "big.hex line 265: data at 0x80000 lies beyond the 512 KiB flash", "big.hex"},
        {"verify differs", 52, -16, {"nak:cmd=13,block=1,frame=0"}, "Verify(Data NAK Error)\r\n", true,
         "the flash differs from the image at block 1"},
        {"verify command refused", 53, -16, {"nak:cmd=13"}, "Verify(Command NAK Error)\r\n", true,
         "verify refused at block 0"},
    };
    WriteFile("fw.hex", SmallHex(3));
    WriteFile("fw.txt", SmallHex(3));
    WriteFile("bad.hex", ":0100000001FF\n");
    WriteFile("empty.hex", ":00000001FF\n");
    WriteFile("big.hex", SmallHex(257));

    for (const CodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Old firmware in the flash, so that a run that must not touch it shows if it did.
        Bytes old(nimbra::sim::kFlashSize, 0xFF);
        std::fill(old.begin(), old.begin() + 4096, 0xA5);
        StartSim({c.com}, c.faults, 0x0d5e, old);
        if (!c.faults.empty() && c.faults[0] == "port-held:at=start") WaitUntilHeld(c.com);
        const std::string path = dir_ + "/fw/" + c.file;
        const int port = c.port ? c.port : c.com;
        EXPECT_EQ(KorvatSarnUpdate(path.c_str(), port, kProduct, c.serial, 512, c.verify), c.result);
        const std::string reason = LastReason();
        EXPECT_NE(reason.find(c.reason), std::string::npos) << "reason: " << reason;
        const std::string log = LogPath(port & 0xFFFF);
        if (c.logEnd == nullptr) {
            EXPECT_FALSE(fs::exists(log));
        } else {
            const std::string text = ReadText(log);
            const std::string end = c.logEnd;
            EXPECT_TRUE(text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0)
                << "log: " << text;
            if (c.result == -3) {
                EXPECT_EQ(text, end);
            }
        }
        if (c.outOfBootMode) {
            EXPECT_EQ(sim_->CurrentMode(0), Mode::Reset);
            EXPECT_FALSE(BootModeLineHigh(0)) << "boot-mode line left high";
        }
        if (c.result == -3) {
            EXPECT_EQ(sim_->Flash(0), old) << "target touched";
        }
        sim_.reset();
    }
}

// Firmware files as they come: out of order, cut short, too big, or not files at
// all. What is refused leaves the logger exactly as it was (no latch write, no
// erase, the old flash); what is accepted gives the whole image in the flash.
TEST_F(Update, FirmwareFilesFromTheWild) {
    // Block 2 and 3 first, then one byte at address 0 (HEX records in any order are valid).
    std::string falling;
    Bytes fallingImage(nimbra::sim::kFlashSize, 0xFF);
    {
        const std::string blocks = SmallHex(4);
        std::size_t at = 0;
        std::vector<std::string> lines;
        while (at < blocks.size()) {
            const auto nl = blocks.find('\n', at);
            lines.push_back(blocks.substr(at, nl - at + 1));
            at = nl + 1;
        }
        // lines: data of blocks 0..3, then the end-of-file record
        falling = lines[2] + lines[3] + ":01000000A55A\n" + lines[4];
        for (int b = 2; b < 4; ++b)
            for (int i = 0; i < 16; ++i) fallingImage[b * 2048 + i] = static_cast<std::uint8_t>(0x30 + b + i);
        fallingImage[0] = 0xA5;
    }
    std::string emptyRecord = SmallHex(3);
    emptyRecord.insert(emptyRecord.rfind(":00000001FF"), ":0000000000\n");
    Bytes threeBlocks(nimbra::sim::kFlashSize, 0xFF);
    for (int b = 0; b < 3; ++b)
        for (int i = 0; i < 16; ++i) threeBlocks[b * 2048 + i] = static_cast<std::uint8_t>(0x30 + b + i);

    std::string cut = SmallHex(3);
    cut.erase(cut.rfind(":00000001FF"));
    WriteFile("falling.hex", falling);
    WriteFile("emptyrec.hex", emptyRecord);
    WriteFile("cut.hex", cut);
    WriteFile("beyond.hex", ":020000040008F2\n:0100000001FE\n:00000001FF\n");
    WriteFile("longline.hex", ":0100000001FE\n:" + std::string(4 << 20, '0') + "\n:00000001FF\n");
    WriteFile("img.hex", SmallHex(1));
    fs::create_directory(dir_ + "/fw/img.bin");  // the converted image cannot be written there
    ASSERT_EQ(mkfifo((dir_ + "/fw/fifo.hex").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((dir_ + "/fw/fifo.bin").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir_ + "/fw/zero.hex");
    fs::create_symlink("/dev/zero", dir_ + "/fw/zero.bin");
    WriteFile("big.bin", std::string(512 * 1024 + 1, '\x11'));

    struct Case {
        const char* file;
        int result;
        const char* log;     // the whole log of a refused file
        std::string reason;  // exactly
        const Bytes* flash = nullptr;  // accepted: the flash afterwards
    } cases[] = {
        {"falling.hex", 0, nullptr, "", &fallingImage},
        {"emptyrec.hex", 0, nullptr, "", &threeBlocks},
        {"cut.hex", -3, "INTEL HEX FILE CONVERT ERR(-12)", "cut.hex: no end-of-file record (the file may be cut short)"},
        {"beyond.hex", -3, "INTEL HEX FILE CONVERT ERR(-13)", "beyond.hex line 2: data at 0x80000 lies beyond the 512 KiB flash"},
        {"longline.hex", -3, "INTEL HEX FILE CONVERT ERR(-14)", "longline.hex line 2: longer than 521 characters"},
        {"fifo.hex", -3, "INTEL HEX FILE CONVERT ERR(-1)", "fifo.hex is not a regular file"},
        {"zero.hex", -3, "INTEL HEX FILE CONVERT ERR(-1)", "zero.hex is not a regular file"},
        {"img.hex", -3, "INTEL HEX FILE CONVERT ERR(-9)", dir_ + "/fw/img.bin cannot be written: Is a directory"},
        {"fifo.bin", -15, "Programming(Send File Open Error)\r\n", "fifo.bin is not a regular file; the target was not touched"},
        {"zero.bin", -15, "Programming(Send File Open Error)\r\n", "zero.bin is not a regular file; the target was not touched"},
        {"big.bin", -15, "Programming(Calcu Block size Error)\r\n",
         "big.bin holds 524289 bytes, more than the 512 KiB flash; the target was not touched"},
    };
    Bytes old(nimbra::sim::kFlashSize, 0xFF);
    std::fill(old.begin(), old.begin() + 6144, 0x5A);
    int com = 81;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        StartSim({com}, {}, 0x0d5e, old);
        const std::string path = dir_ + "/fw/" + c.file;
        EXPECT_EQ(KorvatSarnUpdate(path.c_str(), com, kProduct, kSerial, 512, 1), c.result);
        EXPECT_EQ(LastReason(), c.reason);
        if (c.result == 0) {
            EXPECT_EQ(sim_->Flash(0), *c.flash);
        } else {
            EXPECT_EQ(ReadText(LogPath(com)), c.log);
            EXPECT_EQ(sim_->Flash(0), old) << "target touched";
            for (const std::string& line : sim_->Transcript(0)) {
                EXPECT_EQ(line.find("gpio latch"), std::string::npos) << line;
                EXPECT_EQ(line.find("flash erased"), std::string::npos) << line;
            }
            EXPECT_EQ(sim_->CurrentMode(0), Mode::NormalFirmware);
        }
        sim_.reset();
        ++com;
    }
}

// The reason is one line, cut on a character boundary, empty after success, and
// only for the thread that ran.
TEST_F(Update, LastReasonTextForTheFrontEnds) {
    constexpr int kCom = 95;
    char text[64] = "untouched";
    std::thread([] {
        char t[8] = "x";
        EXPECT_EQ(KorvatSarnUpdate_GetLastReason(t, sizeof t), -1);
        EXPECT_STREQ(t, "x");
    }).join();

    StartSim({kCom});
    // A Japanese file name with a line feed in it and a bad checksum.
    const std::string name = "ファーム\nweb.hex";
    WriteFile(name, ":0100000001FF\n");
    const std::string path = dir_ + "/fw/" + name;
    ASSERT_EQ(KorvatSarnUpdate(path.c_str(), kCom, kProduct, kSerial, 512, 1), -3);
    EXPECT_EQ(KorvatSarnUpdate_GetLastReason(text, sizeof text), 41);
    EXPECT_STREQ(text, "ファーム?web.hex line 1: bad checksum");
    // Cut to the buffer, never inside a character (each kana is 3 bytes).
    EXPECT_EQ(KorvatSarnUpdate_GetLastReason(text, 5), 3);
    EXPECT_STREQ(text, "フ");
    EXPECT_EQ(KorvatSarnUpdate_GetLastReason(text, 3), 0);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(KorvatSarnUpdate_GetLastReason(nullptr, 10), 0);

    WriteFile("fw.hex", SmallHex(2));
    ASSERT_EQ(KorvatSarnUpdate((dir_ + "/fw/fw.hex").c_str(), kCom, kProduct, kSerial, 512, 0), 0);
    std::strcpy(text, "stale");
    EXPECT_EQ(KorvatSarnUpdate_GetLastReason(text, sizeof text), 0);
    EXPECT_STREQ(text, "");
}

// Faults that need the run's own timing: they are set off from inside the run,
// through the pump, the way a user or the hardware would strike.
TEST_F(Update, FaultsStruckDuringTheRun) {
    WriteFile("fw.hex", SmallHex(3));
    const std::string path = dir_ + "/fw/fw.hex";
    using Strike = std::function<void(nimbra::sim::Simulator&)>;
    // A handler of the caller that throws inside the blocking call (the library
    // cannot know what the pump runs): the run must still end cleanly.
    const Strike pumpThrows = [](nimbra::sim::Simulator&) { throw std::runtime_error("pump broke"); };
    const Strike cancel = [](nimbra::sim::Simulator&) { KorvatSarnUpdate_Cancel(); };
    struct Case {
        const char* name;
        int com;
        int result;
        int atStep;  // strike at the first pump call of this step
        Strike strike;
        const char* logEnd;
        bool outOfBootMode;
        const char* reason;
    } cases[] = {
        {"cancel during programming", 61, -15, 7, cancel, "Programming(Cancel)\r\n", true,
         "programming cancelled at block 1"},
        {"cancel during verify", 62, -16, 8, cancel, "Verify(Cancel)\r\n", true, "verify cancelled at block 1"},
        {"unplugged at the baud-rate change", 63, -12, 3,
         [this](nimbra::sim::Simulator& s) {
             // The pty goes away once the simulator's thread lets go of it: wait
             // for its device node to vanish, as the hang-up comes with that.
             const fs::path pts = fs::read_symlink(dir_ + "/bus/COM63");
             s.Unplug(0);
             for (int i = 0; i < 200 && fs::exists(pts); ++i)
                 std::this_thread::sleep_for(std::chrono::milliseconds(10));
             std::this_thread::sleep_for(std::chrono::milliseconds(20));
         },
         "Change_BaudRate(Send Error)\r\n", false,
         "the baud-rate change command could not be sent (step 3); boot mode could not be left"},
        // One refused latch write: the leave is tried again, and the line goes low.
        {"latch refused once when leaving boot mode", 64, -17, 8,
         [](nimbra::sim::Simulator& s) { ASSERT_TRUE(s.AddFault(0, "gpio-fail")); }, "Programming_Mode(Set Error)\r\n",
         true, "a bridge line write failed while leaving boot mode (step 9); a second attempt left it"},
        {"latch refused for good when leaving boot mode", 65, -17, 8,
         [](nimbra::sim::Simulator& s) { ASSERT_TRUE(s.AddFault(0, "gpio-fail:times=0")); },
         "Programming_Mode(Set Error)\r\n", false, "boot mode could not be left (a bridge line write failed): unplug"},
        {"exception at the first synchronisation", 66, -11, 2, pumpThrows, "Internal Error(pump broke)\r\n", true,
         "internal error during the synchronisation: pump broke"},
        {"exception during programming", 67, -15, 7, pumpThrows, "Internal Error(pump broke)\r\n", true,
         "internal error during programming: pump broke"},
        {"exception during verify", 68, -16, 8, pumpThrows, "Internal Error(pump broke)\r\n", true,
         "internal error during verify: pump broke"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartSim({c.com});
        bool struck = false;
        Pump pump{[&] {
            int step = -1, percent = -1;
            KorvatSarnUpdate_GetStatus(&step, &percent);
            if (!struck && step == c.atStep) {
                struck = true;
                c.strike(*sim_);
            }
        }};
        pump.Install();
        EXPECT_EQ(KorvatSarnUpdate(path.c_str(), c.com, kProduct, kSerial, 512, 1), c.result);
        KorvatSarnUpdate_SetMessagePump(nullptr, nullptr);
        const std::string reason = LastReason();
        EXPECT_NE(reason.find(c.reason), std::string::npos) << "reason: " << reason;
        const std::string text = ReadText(LogPath(c.com));
        const std::string end = c.logEnd;
        EXPECT_TRUE(text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0)
            << "log: " << text;
        if (c.outOfBootMode) {
            EXPECT_EQ(sim_->CurrentMode(0), Mode::Reset);
            EXPECT_FALSE(BootModeLineHigh(0)) << "boot-mode line left high";
            // The port is closed: the program's reset pulse can have it, and the
            // logger restarts in normal mode, not in its boot loader (the firmware
            // itself starts only if the flash still holds a complete image).
            EXPECT_EQ(KorvatSarnUpdate_Reset(c.com, 1, 0), 0);
            const Mode mode = sim_->CurrentMode(0);
            EXPECT_TRUE(mode == Mode::NormalFirmware || mode == Mode::NoFirmware) << static_cast<int>(mode);
        }
        int step = -1, percent = -1;
        KorvatSarnUpdate_GetStatus(&step, &percent);
        EXPECT_EQ(step, c.result == -17 ? 9 : c.atStep) << "step keeps the failed step";
        sim_.reset();
    }
}

// A stop asked for at any step before the erase ends the run at once, the flash as
// it was: boot mode left, the log ending in the step's "(Cancel)", the step left
// below 6 (the erase command never went out).
TEST_F(Update, ACancelBeforeTheEraseLeavesTheFlashUntouched) {
    WriteFile("fw.hex", SmallHex(3));
    const std::string path = dir_ + "/fw/fw.hex";
    struct Case {
        int atStep;  // cancel at the first pump call of this step
        int result;
        int step;  // where the status stands afterwards
        const char* logEnd;
        const char* reason;
    } cases[] = {
        {2, -11, 2, "Reset_Synchro(Cancel)\r\n", "stopped on request at the synchronisation of step 2 (9600 baud)"},
        {3, -12, 3, "Change_BaudRate(Cancel)\r\n", "stopped on request before the baud-rate change (step 3)"},
        {4, -11, 4, "Reset_Synchro(Cancel)\r\n", "stopped on request at the synchronisation of step 4 (115200 baud)"},
        {5, -13, 5, "Silicon_Signature(Cancel)\r\n", "stopped on request before the silicon-signature step (step 5)"},
        {6, -14, 5, "Erace_Flash(Cancel)\r\n", "stopped on request before the erase (step 6)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.atStep);
        StartSim({70 + c.atStep});
        const Bytes before = sim_->Flash(0);
        Pump pump{[&] {
            int step = -1, percent = -1;
            KorvatSarnUpdate_GetStatus(&step, &percent);
            if (step == c.atStep) KorvatSarnUpdate_Cancel();
        }};
        pump.Install();
        EXPECT_EQ(KorvatSarnUpdate(path.c_str(), 70 + c.atStep, kProduct, kSerial, 512, 1), c.result);
        KorvatSarnUpdate_SetMessagePump(nullptr, nullptr);
        const std::string reason = LastReason();
        EXPECT_NE(reason.find(c.reason), std::string::npos) << "reason: " << reason;
        EXPECT_NE(reason.find("the flash is untouched"), std::string::npos) << "reason: " << reason;
        const std::string text = ReadText(LogPath(70 + c.atStep));
        EXPECT_TRUE(text.ends_with(c.logEnd)) << "log: " << text;
        int step = -1, percent = -1;
        KorvatSarnUpdate_GetStatus(&step, &percent);
        EXPECT_EQ(step, c.step);
        // What the logger holds and does: its flash as it was, out of boot mode.
        EXPECT_EQ(sim_->Flash(0), before);
        EXPECT_FALSE(BootModeLineHigh(0));
        EXPECT_EQ(sim_->CurrentMode(0), Mode::Reset);
        EXPECT_EQ(KorvatSarnUpdate_Reset(70 + c.atStep, 1, 0), 0);
        EXPECT_EQ(sim_->CurrentMode(0), Mode::NormalFirmware);
        sim_.reset();
    }
}

TEST_F(Update, ResetPulsesOneLine) {
    constexpr int kCom = 71;
    StartSim({kCom});
    // Held by another program: a mask that is not one line is refused before the
    // port is even opened; a good mask meets the held port.
    const int fd = open((dir_ + "/bus/COM" + std::to_string(kCom)).c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(KorvatSarnUpdate_Reset(kCom, 3, 0), -1);
    EXPECT_EQ(KorvatSarnUpdate_Reset(kCom, 16, 0), -1);
    EXPECT_EQ(KorvatSarnUpdate_Reset(kCom, 1, 0), -4);
    close(fd);
    EXPECT_EQ(KorvatSarnUpdate_Reset(kCom + 1, 1, 0), -5);

    const int boots = sim_->BootCount(0);
    EXPECT_EQ(KorvatSarnUpdate_Reset(kCom, 1, 0), 0);
    EXPECT_EQ(sim_->BootCount(0), boots + 1);
    EXPECT_EQ(sim_->CurrentMode(0), Mode::NormalFirmware);
    ASSERT_TRUE(sim_->AddFault(0, "gpio-fail"));
    EXPECT_EQ(KorvatSarnUpdate_Reset(kCom, 1, 0), -18);
}

// Every mask drives its own line: the latch writes the simulator received carry the
// level in the line's bit, first the level asked for, then the opposite.
TEST_F(Update, ResetDrivesTheNamedLine) {
    constexpr int kCom = 73;
    StartSim({kCom});
    const auto latchWrites = [&] {
        std::vector<std::string> writes;
        for (const std::string& line : sim_->Transcript(0)) {
            const auto at = line.find("gpio latch ");
            if (at != std::string::npos) writes.push_back(line.substr(at + 11));
        }
        return writes;
    };
    for (const int mask : {1, 2, 4, 8, 0x102}) {
        for (const int level : {0, 1}) {
            SCOPED_TRACE("mask " + std::to_string(mask) + " level " + std::to_string(level));
            const std::size_t before = latchWrites().size();
            ASSERT_EQ(KorvatSarnUpdate_Reset(kCom, mask, level), 0);
            const unsigned line = static_cast<unsigned>(mask & 0xFF);
            char first[64], second[64];
            std::snprintf(first, sizeof first, "mask=%04X value=%04X", line, level ? line : 0u);
            std::snprintf(second, sizeof second, "mask=%04X value=%04X", line, level ? 0u : line);
            const std::vector<std::string> writes = latchWrites();
            ASSERT_EQ(writes.size(), before + 2);
            EXPECT_EQ(writes[before], first);
            EXPECT_EQ(writes[before + 1], second);
        }
    }
}

TEST_F(Update, ComTablesListTheUsablePortsOfOneProduct) {
    StartSim({72, 74});
    ASSERT_TRUE(sim_);
    std::vector<unsigned short> table(256, 9);
    EXPECT_EQ(KorvatSarnUpdate_ComTable_PID(0x0d5e, table.data()), 2);
    for (int n = 0; n < 256; ++n) EXPECT_EQ(table[n], (n == 72 || n == 74) ? 1 : 0) << n;
    EXPECT_EQ(KorvatSarnUpdate_ComTable_PID(0x10d5e, table.data()), 2) << "only the low 16 bits count";

    // A port that another program holds is not usable.
    const int fd = open((dir_ + "/bus/COM74").c_str(), O_RDWR | O_NOCTTY);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(KorvatSarnUpdate_ComTable_PID(0x0d5e, table.data()), 1);
    EXPECT_EQ(table[74], 0);
    close(fd);

    // No bridge of the product at all: -1 and the table untouched.
    std::vector<unsigned short> untouched(256, 9);
    EXPECT_EQ(KorvatSarnUpdate_ComTable(untouched.data()), -1);
    EXPECT_EQ(KorvatSarnUpdate_ComTable_PID(0x0d3c, untouched.data()), -1);
    EXPECT_EQ(untouched, std::vector<unsigned short>(256, 9));
}

TEST_F(Update, DefaultProductTableAndAFlatImage) {
    constexpr int kCom = 76;
    StartSim({kCom}, {}, 0x0d3b);
    std::vector<unsigned short> table(256, 0);
    EXPECT_EQ(KorvatSarnUpdate_ComTable(table.data()), 1);
    EXPECT_EQ(table[kCom], 1);

    // A flat image is used as it is; without verify the log has no Verify line.
    Bytes image(3 * 2048 + 100, 0xFF);
    for (std::size_t i = 0; i < image.size(); i += 7) image[i] = static_cast<std::uint8_t>(i);
    std::ofstream(dir_ + "/fw/flat.BIN", std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    const std::string path = dir_ + "/fw/flat.BIN";
    EXPECT_EQ(KorvatSarnUpdate(path.c_str(), kCom, kProduct, kSerial, 512, 0), 0);
    const std::string log = ReadText(LogPath(kCom));
    EXPECT_EQ(log.find("Verify"), std::string::npos);
    EXPECT_NE(log.find("Programming(Success)\r\nFirmware Update Success !!\r\n"), std::string::npos);
    const Bytes flash = sim_->Flash(0);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));

    // A path longer than 260 bytes is refused, not cut short.
    const std::string longPath = dir_ + "/fw/" + std::string(260, 'a') + ".hex";
    EXPECT_EQ(KorvatSarnUpdate(longPath.c_str(), kCom, kProduct, kSerial, 512, 0), -1);
}

}  // namespace
