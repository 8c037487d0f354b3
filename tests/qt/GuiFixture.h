// What the tests of the Qt window stand on: a program folder and a virtual bus of
// their own, the simulated logger, the real window over the real services with its
// boxes answered and its log lines collected, the log socket's records, and checks
// of what reached the logger.
#pragma once

#include <QtTest>

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFontInfo>
#include <QMimeData>
#include <QSettings>
#include "core/Settings.h"
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "common/AppHelpers.h"
#include "core/Explain.h"
#include "core/FirmwareFolder.h"
#include "common/Globals.h"
#include "flashlib/KorvatSarnUpdate.h"
#include "netmodule/NetModule.h"
#include "common/Language.h"
#include "qt/NimbraUpdateWindow.h"
#include "LatchReplay.h"
#include "ReadOnlyFolder.h"
#include "res/Resources.h"
#include "simulator/Simulator.h"
#include "core/UpdateLock.h"

using namespace nimbra::net;
using namespace nimbra::core;

namespace nimbra::testing {

namespace fs = std::filesystem;



inline std::string M(int id) { return LoadMessage(id); }

inline std::vector<std::uint8_t> ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every data byte of an Intel HEX file, by absolute address.
inline std::map<std::uint32_t, std::uint8_t> HexBytes(const fs::path& p) {
    std::map<std::uint32_t, std::uint8_t> bytes;
    std::ifstream in(p);
    std::string line;
    std::uint32_t base = 0;
    auto byteAt = [](const std::string& l, std::size_t i) {
        return static_cast<std::uint8_t>(std::stoi(l.substr(1 + 2 * i, 2), nullptr, 16));
    };
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() < 11 || line[0] != ':') continue;
        const int count = byteAt(line, 0);
        const std::uint32_t addr = (byteAt(line, 1) << 8) | byteAt(line, 2);
        const int type = byteAt(line, 3);
        if (type == 0)
            for (int i = 0; i < count; ++i) bytes[base + addr + static_cast<std::uint32_t>(i)] = byteAt(line, 4 + static_cast<std::size_t>(i));
        else if (type == 4) base = static_cast<std::uint32_t>((byteAt(line, 4) << 8) | byteAt(line, 5)) << 16;
        else if (type == 2) base = static_cast<std::uint32_t>((byteAt(line, 4) << 8) | byteAt(line, 5)) << 4;
    }
    return bytes;
}

struct LogRecord {
    std::int64_t time;
    std::string source;
    std::string text;
    std::size_t size;
};

class GuiFixture : public QObject {
protected:

    fs::path root, prog, bus;
    std::unique_ptr<sim::Simulator> sim;
    std::unique_ptr<qt::NimbraUpdateWindow> win;
    UpdateSettings settings;                    // the window's core's: this test's folder and sink
    QStringList boxes;                          // texts of the boxes shown, in order
    std::vector<std::string> logLines;          // every WriteLog line (sink)
    std::function<void(const std::string&)> onLog;
    std::function<bool(QMessageBox&)> onBox;    // true: the test answered it itself
    int logFd = -1;
    std::thread listener;
    std::atomic<bool> listening{false};
    std::vector<std::vector<unsigned char>> datagrams;

    std::mutex logMutex;

    // Lines come from the UI thread and from the worker; the test's reactions run
    // on the UI thread only.
    static void Sink(const std::string& text, const std::string&, void* ctx) {
        auto* self = static_cast<GuiFixture*>(ctx);
        {
            std::lock_guard lock(self->logMutex);
            self->logLines.push_back(text);
        }
        if (self->onLog && QThread::currentThread() == qApp->thread()) self->onLog(text);
    }

    void Shot(QWidget* w, const char* name) {
        const char* dir = std::getenv("NIMBRA_SCREENSHOT_DIR");
        if (!dir) return;
        fs::create_directories(dir);
        QVERIFY(w->grab().save(QString::fromUtf8(dir) + "/" + name + ".png"));
    }

    // `commandLink` false: a PC with real loggers, where only the bridges are reached.
    sim::SimConfig Config(int loggers = 1, bool commandLink = true) {
        sim::SimConfig c;
        c.busDir = bus.string();
        c.commandLink = commandLink;
        for (int i = 0; i < loggers; ++i) {
            sim::LoggerConfig l;
            l.com = 1 + i;
            l.serial = 0x1234 + static_cast<std::uint32_t>(i);
            c.loggers.push_back(l);
        }
        // Fast mode, with just enough device time that the steps show in the window.
        c.timing.eraseMs = 150;
        c.timing.blockProgramMs = 15;
        return c;
    }

    void StartSim(const sim::SimConfig& c, const std::vector<std::string>& faults = {}) {
        sim = std::make_unique<sim::Simulator>(c);
        QCOMPARE(sim->Start(), 0);
        for (const auto& f : faults) QVERIFY2(sim->AddFault(0, f), f.c_str());
    }

    void WriteUpDateMng(const std::string& firm, const std::string& net, const std::string& web) {
        std::ofstream(prog / "UpDateMng.txt") << "#T# 1.31\r\n#F# " << firm << "\r\n#N# " << net << "\r\n#P# " << net
                                              << "\r\n#W# " << web << "\r\n";
    }

    void OpenWindow() {
        win = std::make_unique<qt::NimbraUpdateWindow>(RealUpdateServices(), settings);
        // The timers run faster than the product's one second so that each step of a
        // fast simulated update is seen; the product's own pauses stay as they are.
        win->SetTimerPeriodOverride(50);
        win->SetBoxHook([this](QMessageBox& box) {
            boxes << box.text();
            if (onBox && onBox(box)) return;
            QAbstractButton* b = box.button(QMessageBox::Ok);
            if (!b) b = box.button(QMessageBox::Yes);
            b->click();
        });
        win->Start();
        win->show();
        QVERIFY(QTest::qWaitForWindowExposed(win.get()));
    }

    // Clicks Update and waits until the run has ended (no update, its end known;
    // the button stays off when the folder lacks a file afterwards).
    void RunUpdate(int timeoutMs = 90000) {
        QVERIFY(win->UpdateButton()->isEnabled());
        QTest::mouseClick(win->UpdateButton(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!g_mainDialog->m_updating && !win->Core().SequenceRunning() &&
                                     win->Core().LastOutcome() != Outcome::None,
                                 timeoutMs);
        WaitIChipWorker();
    }

    void ListenForLog() {
        setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
        fs::create_directories(root / "run");
        logFd = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, LogSocketPath().c_str());
        QCOMPARE(bind(logFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        std::ofstream(prog / "Skelmor") << "";  // logging on from start-up
        // Like the viewer, read all the time: a datagram socket queues only a few.
        listening = true;
        listener = std::thread([this] {
            while (listening) {
                pollfd p{logFd, POLLIN, 0};
                if (poll(&p, 1, 20) <= 0) continue;
                std::vector<unsigned char> r(1024);
                ssize_t n = recv(logFd, r.data(), r.size(), 0);
                if (n < 0) continue;
                r.resize(static_cast<std::size_t>(n));
                std::lock_guard lock(logMutex);
                datagrams.push_back(std::move(r));
            }
        });
    }

    std::vector<LogRecord> ReceivedRecords() {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::vector<std::vector<unsigned char>> all;
        {
            std::lock_guard lock(logMutex);
            all = datagrams;
        }
        std::vector<LogRecord> out;
        for (const auto& d : all) {
            const unsigned char* r = d.data();
            const auto n = static_cast<ssize_t>(d.size());
            LogRecord rec{};
            rec.size = static_cast<std::size_t>(n);
            if (n >= 296) {
                std::uint64_t t = 0;
                for (int i = 7; i >= 0; --i) t = (t << 8) | r[i];
                rec.time = static_cast<std::int64_t>(t);
                char16_t src[64], txt[80];
                for (int i = 0; i < 64; ++i) src[i] = static_cast<char16_t>(r[8 + 2 * i] | (r[9 + 2 * i] << 8));
                for (int i = 0; i < 80; ++i) txt[i] = static_cast<char16_t>(r[136 + 2 * i] | (r[137 + 2 * i] << 8));
                rec.source = Utf16ToUtf8(src, 64);
                rec.text = Utf16ToUtf8(txt, 80);
            }
            out.push_back(rec);
        }
        return out;
    }

    bool Logged(const std::string& line) const {
        return std::find(logLines.begin(), logLines.end(), line) != logLines.end();
    }
    int CountLogged(const std::string& line) const {
        return static_cast<int>(std::count(logLines.begin(), logLines.end(), line));
    }

    void VerifyFlashHoldsHex() {
        const auto flash = sim->Flash(0);
        const auto hex = HexBytes(prog / "Nimbra.hex");
        QVERIFY(!hex.empty());
        int wrong = 0;
        for (const auto& [addr, byte] : hex)
            if (addr >= flash.size() || flash[addr] != byte) ++wrong;
        QCOMPARE(wrong, 0);
    }
    void VerifyModuleHolds(const char* image, std::uint32_t address) {
        const auto file = ReadFile(prog / image);
        QVERIFY(file.size() > 84);
        if (address == 0) {
            address = static_cast<std::uint32_t>(file[80] | (file[81] << 8) | (file[82] << 16) | (file[83] << 24)) & ~0xFFFu;
        }
        QVERIFY2(sim->NetBytes(0, address, file.size()) == file, image);
    }
    bool FlashUntouched() { return sim->Flash(0) == sim::InitialFlash(sim::LoggerConfig{}); }

    // Another program: a child process under `name` that runs `take` and holds
    // what it took until it is killed. Its pid once `take` has succeeded, else -1.
    static pid_t StartHolder(const char* name, const std::function<bool()>& take) {
        int ready[2];
        if (pipe(ready) != 0) return -1;
        const pid_t child = fork();
        if (child == 0) {
            prctl(PR_SET_NAME, name);
            const char ok = take() ? '1' : '0';
            if (write(ready[1], &ok, 1) != 1) _exit(1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char ok = 0;
        const bool got = child > 0 && read(ready[0], &ok, 1) == 1;
        close(ready[0]);
        if (child > 0 && !(got && ok == '1')) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            return -1;
        }
        return got ? child : -1;
    }

    // Before each test: the folders, the environment and the settings of a fresh run.
    void SetUpRun() {
        root = fs::path("/tmp") / ("ngui-" + std::to_string(getpid()));
        fs::remove_all(root);
        prog = root / "a-program-folder-whose-name-is-long-enough-to-cut-log-lines";
        bus = root / "bus";
        fs::create_directories(prog);
        fs::create_directories(bus);
        setenv("NIMBRA_VIRTUAL_BUS", bus.c_str(), 1);
        // The update lock and the record of unfinished writes of this test's own,
        // apart from other tests' loggers of the same serial number.
        fs::create_directories(root / "run");
        fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
        setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
        setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
        UseBuiltInResources();
        sim::SampleOptions samples;
        QCOMPARE(sim::WriteSamples(prog.string(), samples), 0);
        WriteUpDateMng("1.31", "2.01", "OFF");
        boxes.clear();
        logLines.clear();
        onLog = nullptr;
        onBox = nullptr;
        settings = UpdateSettings{};
        settings.firmwareFolder = prog.string();
        settings.log = {&Sink, this};
        // The remembered folder lives in a settings file of this test's own.
        setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    }

    // After each test: the window, the worker, the simulator and the folders gone.
    void TearDownRun() {
        win.reset();
        WaitIChipWorker();
        if (sim) sim->Stop();
        sim.reset();
        listening = false;
        if (listener.joinable()) listener.join();
        datagrams.clear();
        if (logFd >= 0) close(logFd);
        logFd = -1;
        g_logViewerFound = false;
        unsetenv("XDG_RUNTIME_DIR");
        unsetenv("XDG_STATE_HOME");
        unsetenv("XDG_CONFIG_HOME");
        fs::remove_all(root);
    }
};

}  // namespace nimbra::testing
