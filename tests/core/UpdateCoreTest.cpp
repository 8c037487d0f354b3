// The dialog's sequence and timers against a recording window and a scripted
// device side: every box, status text, log line and device call in its order.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>

#include "common/AppHelpers.h"
#include "common/Globals.h"
#include "platform/ProgramFolder.h"
#include "platform/Text.h"
#include "RecordingView.h"
#include "core/UpdateCore.h"

using namespace nimbra::core;
using namespace nimbra::net;

namespace nimbra {
namespace {

using platform::InFolder;  // the core names files with the OS's own separator
using test::RecordingView;
using Events = std::vector<std::string>;

std::string M(int id) { return LoadMessage(id); }

// The scripted device side. Each call is recorded in the view's event list.
struct FakeDevice {
    explicit FakeDevice(RecordingView& v) : view(&v) {}
    RecordingView* view;
    int ports = 1;
    int portIndex = 3;                 // the COM-table entry that is set
    std::uint32_t serial = 0x1234;
    int power = 1;
    std::deque<int> firmVer{3};        // results of successive GetFirmVer calls (last repeats)
    int imageNo = 809;                 // what GetFirmVer sets when bit 2 is in its result
    int flashResult = 0;
    int mngResult = 0;
    std::function<void()> duringFlash; // runs inside the flash call (e.g. the pump)
    std::deque<std::pair<int, int>> status{{10, 100}};  // GetStatus answers (last repeats)
    std::deque<int> standby{0};        // Sb_Confirm_Standby answers (last repeats)
    void (*pump)(void*) = nullptr;
    void* pumpContext = nullptr;
    std::string narrowPrefix;          // marks the library's 8-bit copy of a path

    template <class T>
    static T Next(std::deque<T>& q) {
        T v = q.front();
        if (q.size() > 1) q.pop_front();
        return v;
    }

    UpdateServices Services() {
        UpdateServices s;
        s.comTablePid = [this](int pid, std::uint16_t* table) {
            view->Record("ComTable_PID(" + std::to_string(pid) + ")");
            if (ports == 1) table[portIndex] = 1;
            if (ports >= 2) table[1] = table[2] = 1;
            return ports;
        };
        s.getSerial = [this](std::uint32_t* list, int cap, int pid, int mode) {
            view->Record("GetSerial(" + std::to_string(cap) + "," + std::to_string(pid) + "," + std::to_string(mode) + ")");
            list[0] = serial;
            return serial ? 1 : 0;
        };
        s.getNimbraStatus = [this] {
            view->Record("GetNimbraStatus serial=" + std::to_string(g_deviceSerial.load()));
            return power;
        };
        s.getFirmVer = [this](DialogData& d) {
            view->Record("GetFirmVer");
            int t = Next(firmVer);
            if (t > 0 && (t & 2)) d.m_netImageNo = imageNo;
            return t;
        };
        s.readUpDateMng = [this](DialogData&, const std::string&) {
            view->Record("ReadUpDateMng");
            if (mngResult == -2) g_lastErrorText = "[UpDateMng] Refused /x/UpDateMng.txt: not a regular file";
            return mngResult;
        };
        s.readUpDateMngTitle = [](const std::string&) { return std::string("Nimbra ファームウェア アップデート(1.31)"); };
        s.flashUpdate = [this](const char* path, int port, const char* product, const char* usbSerial, int kb, int verify) {
            view->Record(std::string("KorvatSarnUpdate(") + path + "," + std::to_string(port) + "," + product + "," +
                        usbSerial + "," + std::to_string(kb) + "," + std::to_string(verify) + ")");
            if (duringFlash) duringFlash();
            return flashResult;
        };
        // The step as the pump sees it, without moving on (GetStatus does).
        s.flashStep = [this] { return status.front().first; };
        s.getStatus = [this](int* step, int* percent) {
            auto [st, pc] = Next(status);
            *step = st;
            *percent = pc;
        };
        s.resetLogger = [this](int port, int mask, int level) {
            view->Record("Reset(" + std::to_string(port) + "," + std::to_string(mask) + "," + std::to_string(level) + ")");
            return 0;
        };
        s.setMessagePump = [this](void (*p)(void*), void* ctx) {
            view->Record(p ? "pump registered" : "pump removed");
            pump = p;
            pumpContext = ctx;
        };
        // A code page without "ą"; its copies carry `narrowPrefix` so that tests see
        // which of the two forms reached the library.
        s.toLibraryText = [this](const std::string& utf8, std::string& narrow, std::string& unmappable) {
            if (utf8.find("ą") != std::string::npos) {
                unmappable = "ą";
                return false;
            }
            narrow = narrowPrefix + utf8;
            return true;
        };
        s.confirmStandby = [this] {
            view->Record("Sb_Confirm_Standby");
            return Next(standby);
        };
        s.startNetWorker = [this](int n, const NetWorkerSettings&) {
            view->Record("StartWorker(" + std::to_string(n) + ")");
        };
        s.sleepMs = [this](int ms) { view->Record("sleep " + std::to_string(ms)); };
        return s;
    }
};

class CoreTest : public ::testing::Test {
protected:
    RecordingView view;
    FakeDevice dev{view};
    std::unique_ptr<UpdateCore> core;

    void SetUp() override {
        UseBuiltInResources();
        core = MakeCore(dev.Services());
    }
    // A core of the firmware folder /opt/nimbra, its log lines in the view's list.
    std::unique_ptr<UpdateCore> MakeCore(UpdateServices services, bool offerMainOnly = false) {
        UpdateSettings settings;
        settings.firmwareFolder = "/opt/nimbra";
        settings.offerMainFirmwareOnly = offerMainOnly;
        settings.log = view.Log();
        return std::make_unique<UpdateCore>(view, std::move(services), settings);
    }
    // Events from the first one equal to `from` on (whole list when empty).
    Events From(const std::string& from) const {
        auto it = std::find(view.events.begin(), view.events.end(), from);
        return Events(it, view.events.end());
    }
    bool Has(const std::string& e) const { return std::count(view.events.begin(), view.events.end(), e) > 0; }
    int Count(const std::string& e) const { return static_cast<int>(std::count(view.events.begin(), view.events.end(), e)); }
};

const Events kPrologue = {"status:", "progress:0", "ReadUpDateMng", "log:Start Update", "ComTable_PID(3422)"};

// Each way the checks end before an update starts: boxes, log lines and calls in order.
TEST_F(CoreTest, ChecksThatEndTheSequence) {
    struct Case {
        const char* name;
        std::function<void(FakeDevice&)> setup;
        Events tail;  // events after ComTable_PID
    };
    const std::string info = "box(info):";
    const std::vector<Case> cases = {
        {"no logger", [](FakeDevice& d) { d.ports = 0; }, {info + M(1000), "log:" + M(1000)}},
        {"no such device", [](FakeDevice& d) { d.ports = -1; }, {info + M(1000), "log:" + M(1000)}},
        {"two loggers", [](FakeDevice& d) { d.ports = 2; }, {info + M(1001), "log:" + M(1001)}},
        {"battery only", [](FakeDevice& d) { d.power = 0; },
         {"GetSerial(256,3422,1)", "GetNimbraStatus serial=4660", info + M(1011), "log:" + M(1011)}},
        {"nothing to update", [](FakeDevice& d) { d.firmVer = {0}; },
         {"GetSerial(256,3422,1)", "GetNimbraStatus serial=4660", "pump", "GetFirmVer", "log:" + M(1008),
          info + M(1008)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        view.Clear();
        dev = FakeDevice(view);
        core = MakeCore(dev.Services());
        c.setup(dev);
        core->OnBnClickedUpdate();
        Events expected = kPrologue;
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(view.events, expected);
        EXPECT_EQ(g_mainResult, 1);
        EXPECT_EQ(g_netResult, 1);
        EXPECT_FALSE(g_mainDialog->m_updating);
    }
}

TEST_F(CoreTest, SerialZeroAndPowerQueryFailureGoOn) {
    dev.serial = 0;
    dev.power = -1;
    dev.firmVer = {0};
    core->OnBnClickedUpdate();
    Events expected = kPrologue;
    for (const std::string& e : Events{"GetSerial(256,3422,1)", "box(info):" + M(1007), "log:" + M(1007),
                                       "GetNimbraStatus serial=0", "box(info):" + M(1010), "log:" + M(1010), "pump",
                                       "GetFirmVer", "log:" + M(1008), "box(info):" + M(1008)})
        expected.push_back(e);
    EXPECT_EQ(view.events, expected);
}

TEST_F(CoreTest, MissingNetworkVersionIsAskedTenTimes) {
    dev.firmVer = {-2};
    core->OnBnClickedUpdate();
    EXPECT_EQ(Count("GetFirmVer"), 10);
    EXPECT_EQ(Count("pump"), 10);
    EXPECT_EQ(Count("sleep 500"), 10);
    Events tail(view.events.end() - 4, view.events.end());
    EXPECT_EQ(tail, (Events{"GetFirmVer", "sleep 500", "log:" + M(1009), "box(info):" + M(1009)}));
    EXPECT_FALSE(Has("log:UpdateType = -2"));
}

TEST_F(CoreTest, MissingNetworkVersionThenAnswerGoesOn) {
    dev.firmVer = {-2, -2, 1};
    core->OnBnClickedUpdate();
    EXPECT_EQ(Count("GetFirmVer"), 3);
    EXPECT_TRUE(Has("log:UpdateType = 1"));
}

TEST_F(CoreTest, FailedVersionQueryRecoversTheMainFirmware) {
    dev.firmVer = {-1};
    core->OnBnClickedUpdate();
    EXPECT_EQ(From("GetFirmVer"),
              (Events{"GetFirmVer", "log:" + M(1009), "box(info):" + M(1009) + "\n" + M(3640), "log:UpdateType = -1",
                      "log:Main Firm Update(Recovoer)", "button:off", "log:Main Firm Update Start", "timer+1234/1000",
                      "pump registered",
                      "KorvatSarnUpdate(" + InFolder("/opt/nimbra", "Nimbra.hex") +
                          ",3,Korvat USB-UART Controller,0001,512,1)",
                      "pump removed"}));
    EXPECT_EQ(g_mainResult, 0);
    EXPECT_TRUE(g_mainDialog->m_updating);
    EXPECT_EQ(g_webImagePath, InFolder("/opt/nimbra", "Nimbra.img"));
}

TEST_F(CoreTest, UpdateTypeChoosesTheFirstStage) {
    for (int type : {1, 2, 3, 4, 5, 6, 7}) {
        SCOPED_TRACE(type);
        view.Clear();
        dev.firmVer = {type};
        core = MakeCore(dev.Services());
        core->OnBnClickedUpdate();
        EXPECT_TRUE(Has("log:UpdateType = " + std::to_string(type)));
        const bool main = type & 1;
        EXPECT_EQ(Has("log:Main Firm Update"), main);
        EXPECT_EQ(Count("timer+1234/1000"), main ? 1 : 0);
        if (!main) {
            const int image = (type & 2) ? 809 : 0;
            EXPECT_EQ(From("log:iChip Firm Update"),
                      (Events{"log:iChip Firm Update", "button:off",
                              "log:iChip Firm Update Start(" + std::to_string(image) + ")",
                              "StartWorker(" + std::to_string(image) + ")", "timer+1235/1000"}));
            EXPECT_TRUE(g_mainDialog->m_updating);
            EXPECT_EQ(g_netStep, 0);
        }
    }
}

TEST_F(CoreTest, LowestUsablePortIsUsed) {
    dev.portIndex = 7;
    dev.firmVer = {1};
    core->OnBnClickedUpdate();
    EXPECT_EQ(g_comPort, 7);
}

// Timer 1234 ticks inside the flash call, through the registered pump.
TEST_F(CoreTest, MainTimerTicksInsideTheFlashCall) {
    dev.firmVer = {1};
    dev.status = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {7, 99}, {8, 1}, {8, 100}, {9, 100}, {10, 100}};
    view.onPump = [&] {
        if (view.timers[IDT_MAIN_UPDATE]) core->OnTimer(IDT_MAIN_UPDATE);
    };
    dev.duringFlash = [&] {
        ASSERT_NE(dev.pump, nullptr);
        for (int i = 0; i < 13; ++i) dev.pump(dev.pumpContext);
    };
    core->OnBnClickedUpdate();
    std::vector<std::string> statuses;
    for (const auto& e : From("pump registered"))
        if (e.rfind("status:", 0) == 0) statuses.push_back(e.substr(7));
    std::vector<std::string> expected;
    for (int s = 2000; s <= 2006; ++s) expected.push_back(M(s));
    expected.push_back("メインファームウェアの更新中[0/100]");
    expected.push_back("メインファームウェアの更新中[99/100]");
    expected.push_back("書き込みチェック[1/100]");
    expected.push_back("書き込みチェック[100/100]");
    expected.push_back(M(2009));
    expected.push_back(M(2010));
    EXPECT_EQ(statuses, expected);
    // Inside the call nothing finishes; the positions follow percent/2 and percent/2 + 50.
    EXPECT_FALSE(Has("timer-1234"));
    Events progress;
    for (const auto& e : From("pump registered"))
        if (e.rfind("progress:", 0) == 0) progress.push_back(e);
    EXPECT_EQ(progress, (Events{"progress:0", "progress:49", "progress:50", "progress:100"}));
    EXPECT_EQ(Count("log:" + M(2006)), 1);
    EXPECT_EQ(view.events.back(), "pump removed");
}

TEST_F(CoreTest, UnknownStepShowsAbnormalTerm) {
    for (int step : {-1, 11, 99}) {
        view.Clear();
        g_mainResult = 1;
        dev.status = {{step, 5}};
        core->OnTimer(IDT_MAIN_UPDATE);
        EXPECT_EQ(view.events, (Events{"status:" + M(2011), "log:" + M(2011)}));
    }
}

TEST_F(CoreTest, MainOnlySuccess) {
    g_mainResult = 0;
    g_mainDialog->m_updateType = 1;
    g_mainDialog->m_updating = true;
    g_comPort = 4;
    core->OnTimer(IDT_MAIN_UPDATE);
    EXPECT_EQ(view.events,
              (Events{"status:" + M(2010), "log:" + M(2010), "timer-1234", "sleep 3000", "Reset(4,1,0)", "progress:100",
                      "status:" + M(1004), "log:" + M(1004), "button:on", "box(info):" + M(1004)}));
    EXPECT_FALSE(g_mainDialog->m_updating);
}

TEST_F(CoreTest, MainThenNetworkModule) {
    for (int type : {3, -1}) {
        SCOPED_TRACE(type);
        view.Clear();
        g_mainResult = 0;
        g_mainDialog->m_updateType = type;
        g_mainDialog->m_netImageNo = type > 0 ? 810 : 0;
        g_comPort = 4;
        dev.standby = {-1, -1, 0};
        core->OnTimer(IDT_MAIN_UPDATE);
        const std::string image = type > 0 ? "810" : "0";
        EXPECT_EQ(view.events,
                  (Events{"status:" + M(2010), "log:" + M(2010), "timer-1234", "sleep 3000", "Reset(4,1,0)", "sleep 3000",
                          "progress:100", "pump", "sleep 10", "Sb_Confirm_Standby", "pump", "sleep 10",
                          "Sb_Confirm_Standby", "pump", "sleep 10", "Sb_Confirm_Standby", "button:off",
                          "log:iChip Firm Update Start(" + image + ")", "StartWorker(" + image + ")", "timer+1235/1000"}));
        EXPECT_TRUE(g_mainDialog->m_updating);
    }
}

TEST_F(CoreTest, StandbyNeverConfirmedEndsWithMinus40) {
    g_mainResult = 0;
    g_mainDialog->m_updateType = 3;
    dev.standby = {-1};
    core->OnTimer(IDT_MAIN_UPDATE);
    EXPECT_EQ(Count("Sb_Confirm_Standby"), 10);
    const std::string failed = "アップデート失敗(-40)";
    EXPECT_EQ(From("progress:100").back(), "button:on");
    Events tail(view.events.end() - 3, view.events.end());
    EXPECT_EQ(tail, (Events{"status:" + failed, "log:" + failed, "button:on"}));
    EXPECT_FALSE(Has("StartWorker(0)"));
    EXPECT_FALSE(g_mainDialog->m_updating);
}

TEST_F(CoreTest, LibraryErrorIsShownWithoutBox) {
    g_mainResult = -11;
    g_mainDialog->m_updateType = 3;
    g_comPort = 2;
    dev.status = {{2, 0}};
    core->OnTimer(IDT_MAIN_UPDATE);
    EXPECT_EQ(view.events, (Events{"status:" + M(2002), "log:" + M(2002), "timer-1234", "sleep 3000", "Reset(2,1,0)",
                                   "status:アップデート失敗(-11)", "log:アップデート失敗(-11)", "button:on"}));
}

TEST_F(CoreTest, NetTimerWhileRunning) {
    struct Case {
        int step, done, total;
        Events expected;
    };
    const std::vector<Case> cases = {
        {3, 0, 100, {"status:ネットワークファームウェアの更新中[3/8]", "log:ネットワークファームウェアの更新中[3/8]", "progress:0"}},
        {6, 40, 100, {"status:ネットワークファームウェアの更新中[6/8]", "log:ネットワークファームウェアの更新中[40/100]", "progress:40"}},
        {1, 0, 0, {"status:ネットワークファームウェアの更新中[1/8]", "log:ネットワークファームウェアの更新中[1/8]"}},
        // large images: done * 100 does not overflow
        {6, 30000000, 40000000, {"status:ネットワークファームウェアの更新中[6/8]",
                                 "log:ネットワークファームウェアの更新中[30000000/40000000]", "progress:75"}},
    };
    for (const Case& c : cases) {
        view.Clear();
        g_netResult = 1;
        g_netStep = c.step;
        g_mainDialog->m_progressDone = c.done;
        g_mainDialog->m_progressTotal = c.total;
        core->OnTimer(IDT_NET_UPDATE);
        EXPECT_EQ(view.events, c.expected);
    }
}

TEST_F(CoreTest, NetTimerCompletion) {
    g_comPort = 5;
    g_netResult = 0;
    g_mainDialog->m_updating = true;
    core->OnTimer(IDT_NET_UPDATE);
    // The restarted logger is asked for its versions before the run is called complete.
    EXPECT_EQ(view.events, (Events{"timer-1235", "sleep 3000", "Reset(5,1,0)", "pump", "GetFirmVer", "progress:100",
                                   "status:" + M(1004), "button:on", "log:" + M(1004), "box(info):" + M(1004)}));
    EXPECT_FALSE(g_mainDialog->m_updating);

    view.Clear();
    g_netResult = -1;
    g_netStep = 3;
    g_lastErrorText = "[115200] Prompt Error";
    core->OnTimer(IDT_NET_UPDATE);
    EXPECT_EQ(view.events, (Events{"timer-1235", "sleep 3000", "Reset(5,1,0)", "button:on", "box(ok):[115200] Prompt Error",
                                   "status:[115200] Prompt Error", "box(ok):アップデート失敗(-1)"}));

    // Failed before it asked the logger anything (an image refused): no reset pulse.
    view.Clear();
    g_netStep = 0;
    core->OnTimer(IDT_NET_UPDATE);
    EXPECT_EQ(view.events, (Events{"timer-1235", "log:[iChip] Logger Not Touched", "button:on",
                                   "box(ok):[115200] Prompt Error", "status:[115200] Prompt Error",
                                   "box(ok):アップデート失敗(-1)"}));
}

TEST_F(CoreTest, OtherTimerIdsAreIgnored) {
    core->OnTimer(1);
    core->OnTimer(1236);
    EXPECT_TRUE(view.events.empty());
}

// A click delivered while the checks dispatch messages does not start a second run.
TEST_F(CoreTest, UpdateClickDuringChecksIsIgnored) {
    dev.firmVer = {-2, 0};
    int clicks = 0;
    view.onPump = [&] {
        if (clicks++ < 3) core->OnBnClickedUpdate();
    };
    core->OnBnClickedUpdate();
    EXPECT_EQ(Count("log:Start Update"), 1);
    EXPECT_EQ(Count("GetFirmVer"), 2);
    EXPECT_FALSE(core->SequenceRunning());
    // Once the run has ended a click runs again.
    core->OnBnClickedUpdate();
    EXPECT_EQ(Count("log:Start Update"), 2);
}

// A path longer than the library's 260 bytes, counted in the library's code page,
// is refused with the checks, before any port is touched, never cut short; one of
// exactly 260 bytes there passes.
TEST_F(CoreTest, TooLongFirmwarePathIsRefusedBeforeAnyPortIsTouched) {
    const std::string tail = "/Nimbra.hex";
    struct Case {
        const char* name;
        std::string prefix;  // the library's copy is this much longer (a code page of two bytes a character)
        std::size_t utf8Bytes;
        bool refused;
    };
    for (const Case& c : {Case{"long", "", 261, true}, Case{"fits in UTF-8, not in the code page", "A:", 259, true},
                          Case{"260 in the code page", "A:", 258, false}, Case{"exactly 260", "", 260, false}}) {
        SCOPED_TRACE(c.name);
        view.Clear();
        dev = FakeDevice(view);
        dev.narrowPrefix = c.prefix;
        dev.firmVer = {1};
        core = MakeCore(dev.Services());
        const std::string folder = "/" + std::string(c.utf8Bytes - 1 - tail.size(), 'd');
        core->SetFirmwareFolder(folder);
        core->OnBnClickedUpdate();
        const std::string path = InFolder(folder, "Nimbra.hex");
        if (!c.refused) {
            EXPECT_EQ(Count("KorvatSarnUpdate(" + c.prefix + path + ",3,Korvat USB-UART Controller,0001,512,1)"), 1);
            continue;
        }
        const std::string text = FillTextFields(LoadMessage(3520), {path, std::to_string(c.utf8Bytes + c.prefix.size()),
                                                                 platform::LibraryCodePageName()});
        EXPECT_EQ(view.events, (Events{"status:", "progress:0", "ReadUpDateMng", "log:Start Update", "status:" + text,
                                       "log:[Main] Path Too Long: " + path, "box(ok):" + text}));
        EXPECT_EQ(core->LastOutcome(), Outcome::PathRefused);
        EXPECT_NE(text.find(path), std::string::npos);
        EXPECT_NE(text.find(std::to_string(c.utf8Bytes + c.prefix.size())), std::string::npos);
        EXPECT_FALSE(g_mainDialog->m_updating);
    }
}

// The path reaches the library in its 8-bit code page; one that code page cannot
// hold ends the run before any port is opened or pulsed, with the path and the
// character named.
TEST_F(CoreTest, AFolderTheLibraryCodePageCannotHoldIsRefusedBeforeAnyPortIsTouched) {
    core->SetFirmwareFolder("/opt/ąb");
    dev.firmVer = {1};
    core->OnBnClickedUpdate();
    const std::string path = InFolder("/opt/ąb", "Nimbra.hex");
    const std::string text = PathRefusalText(path, "ą");
    EXPECT_EQ(view.events, (Events{"status:", "progress:0", "ReadUpDateMng", "log:Start Update", "status:" + text,
                                   "log:[Main] Path Not In Code Page: " + path, "box(ok):" + text}));
    EXPECT_EQ(core->LastOutcome(), Outcome::PathRefused);
    EXPECT_EQ(core->OutcomeText(), text);
    EXPECT_NE(text.find(path), std::string::npos);
    EXPECT_NE(text.find("「ą」"), std::string::npos);
    EXPECT_FALSE(g_mainDialog->m_updating);
    EXPECT_EQ(g_mainResult, 1);
}

TEST_F(CoreTest, TheLibraryGetsItsOwnCopyOfThePath) {
    dev.narrowPrefix = "A:";
    dev.firmVer = {1};
    core->OnBnClickedUpdate();
    EXPECT_EQ(Count("KorvatSarnUpdate(A:" + InFolder("/opt/nimbra", "Nimbra.hex") +
                    ",3,Korvat USB-UART Controller,0001,512,1)"),
              1);
}

TEST_F(CoreTest, CloseAsksOnlyWhileUpdating) {
    EXPECT_TRUE(core->OnBnClickedOk());
    EXPECT_TRUE(view.events.empty());

    g_mainDialog->m_updating = true;
    view.answers = {BoxAnswer::No};
    EXPECT_FALSE(core->OnBnClickedOk());
    EXPECT_EQ(view.events, (Events{"box(yesno):" + M(1005)}));
    EXPECT_FALSE(core->Closing());
    EXPECT_FALSE(core->StopRequested());
}

// Yes to "quit during update" stops the run as a stop request does and keeps the
// window, saying so, until the run has ended; then message 1006 (unless the
// update completed) and the window ends. A close asked again meanwhile asks
// nothing; a close without a person (a signal) shows no box at all.
TEST_F(CoreTest, CloseDuringAnUpdateStopsFirstThenEnds) {
    struct Case {
        const char* name;
        int type;              // UpdateType of the run
        bool quiet;            // RequestClose instead of the Close button and Yes
        int flashResult;       // what the library returns once it saw the cancel
        int netResult;         // how the module stage ends (type 2)
        Outcome outcome;
        Events tail;           // the last events, from the finishing tick on
    };
    const std::string failed15 = FormatMessage(M(1003), {-15});
    const Case cases[] = {
        {"main firmware, Yes", 1, false, -15, 0, Outcome::Stopped,
         {"status:" + failed15, "log:" + failed15, "button:on", "box(ok):" + M(1006), "end"}},
        {"main firmware, a signal", 1, true, -15, 0, Outcome::Stopped,
         {"status:" + failed15, "log:" + failed15, "button:on", "end"}},
        // The cancel came too late: the write completed, and the window just goes.
        {"main firmware ends before the cancel", 1, false, 0, 0, Outcome::Updated,
         {"status:" + M(1004), "log:" + M(1004), "button:on", "box(info):" + M(1004), "end"}},
        // Between the stages the module stage is not started.
        {"main firmware of two stages", 3, false, -15, 0, Outcome::Stopped,
         {"status:" + failed15, "log:" + failed15, "button:on", "box(ok):" + M(1006), "end"}},
        {"module transfer, finished", 2, false, 0, 0, Outcome::Updated,
         {"button:on", "log:" + M(1004), "box(info):" + M(1004), "end"}},
        {"module transfer, failed", 2, false, 0, -1, Outcome::NetFailed,
         {"box(ok):" + FormatMessage(M(1003), {-1}), "box(ok):" + M(1006), "end"}},
        {"module transfer, a signal", 2, true, 0, 0, Outcome::Updated, {"button:on", "log:" + M(1004), "end"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        view.Clear();
        dev = FakeDevice(view);
        dev.firmVer = {c.type};
        int cancels = 0;
        UpdateServices s = dev.Services();
        s.cancelFlash = [&] { ++cancels; };
        core = MakeCore(s);
        auto close = [&] {
            if (c.quiet) {
                core->RequestClose();
                return;
            }
            view.answers = {BoxAnswer::Yes};
            EXPECT_FALSE(core->OnBnClickedOk());
        };
        const std::string notice = M(c.type == 2 ? 3211 : 3210);
        if (c.type & 1) {
            dev.flashResult = c.flashResult;
            dev.status = {{7, 40}};
            dev.duringFlash = [&] {
                dev.pump(dev.pumpContext);  // a block written
                close();
                EXPECT_EQ(cancels, 0);      // the library hears of it at its next dispatch
                dev.pump(dev.pumpContext);
                EXPECT_EQ(cancels, 1);
                core->OnTimer(IDT_MAIN_UPDATE);  // a tick inside the call shows the stop
                EXPECT_EQ(view.events.back(), "log:" + FormatMessage(M(2007), {40}));
                // The notice alone: the window's two status lines hold it whole.
                EXPECT_EQ(view.events[view.events.size() - 2], "status:" + notice);
                // Asked again while stopping: no question, the window stays.
                const std::size_t before = view.events.size();
                EXPECT_FALSE(core->OnBnClickedOk());
                EXPECT_EQ(view.events.size(), before);
            };
            core->OnBnClickedUpdate();
            EXPECT_FALSE(Has("end"));
            dev.status = {{c.flashResult == 0 ? 10 : 7, 40}};
            core->OnTimer(IDT_MAIN_UPDATE);
        } else {
            core->OnBnClickedUpdate();
            g_netResult = 1;
            g_netStep = 5;
            close();
            EXPECT_EQ(Events(view.events.end() - 2, view.events.end()),
                      (Events{"status:" + notice, "log:Stop Requested"}));
            core->OnTimer(IDT_NET_UPDATE);
            EXPECT_EQ(view.events.back(), "log:" + FormatMessage(M(2020), {5, 8}));
            EXPECT_EQ(Count("status:" + notice), 2);  // the tick shows the notice again, alone
            EXPECT_FALSE(Has("end"));
            g_lastErrorText = "[115200] Prompt Error";
            g_netResult.store(c.netResult, std::memory_order_release);
            core->OnTimer(IDT_NET_UPDATE);
        }
        EXPECT_EQ(cancels, c.type & 1 ? 1 : 0);
        EXPECT_EQ(core->LastOutcome(), c.outcome);
        ASSERT_GE(view.events.size(), c.tail.size());
        EXPECT_EQ(Events(view.events.end() - static_cast<long>(c.tail.size()), view.events.end()), c.tail);
        EXPECT_EQ(Count("end"), 1);
        EXPECT_EQ(Count("box(yesno):" + M(1005)), c.quiet ? 0 : 1);
        EXPECT_EQ(Count("log:Stop Requested"), 1);
        if (c.type & 1) {
            EXPECT_FALSE(Has("StartWorker(809)"));  // no module stage after a stop
        }
        if (c.quiet) {
            for (const auto& e : view.events) EXPECT_NE(e.rfind("box(", 0), 0u) << e;
        }
        EXPECT_FALSE(core->Closing());
        EXPECT_FALSE(core->StopRequested());
    }
}

// No update under way: a close without a question ends the window at once.
TEST_F(CoreTest, RequestCloseWhileIdleEndsAtOnce) {
    core->RequestClose();
    EXPECT_EQ(view.events, (Events{"end"}));
}

// The module stage may end while the question is up: Yes then closes at once.
TEST_F(CoreTest, RunThatEndsWhileTheQuestionIsUpClosesAtOnce) {
    dev.firmVer = {2};
    core->OnBnClickedUpdate();
    view.Clear();
    // The tick that ends the run comes while the box waits for the answer.
    g_netResult.store(0, std::memory_order_release);
    view.answers = {BoxAnswer::Yes};
    view.onQuestion = [&] { core->OnTimer(IDT_NET_UPDATE); };
    EXPECT_TRUE(core->OnBnClickedOk());
    EXPECT_EQ(core->LastOutcome(), Outcome::Updated);
    EXPECT_TRUE(Has("box(info):" + M(1004)));
    EXPECT_FALSE(Has("box(ok):" + M(1006)));
    EXPECT_FALSE(Has("log:Stop Requested"));
    EXPECT_FALSE(Has("end"));  // the caller ends the window: it was told true
}

TEST_F(CoreTest, StartUpSetsCaptionStatusAndLogViewer) {
    const auto dir = std::filesystem::temp_directory_path() / ("nimbra-core-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    core->SetFirmwareFolder(dir.string());
    core->OnInitDialog();
    EXPECT_EQ(view.events, (Events{"caption:Nimbra ファームウェア アップデート(1.31)", "status:" + M(501)}));
    EXPECT_FALSE(g_logViewerFound);
    std::ofstream(dir / platform::ExecutableFileName("Skelmor")) << "";
    core->OnInitDialog();
    EXPECT_TRUE(g_logViewerFound);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace nimbra

namespace nimbra {
namespace {

// A window closed while messages are dispatched starts no further update.
TEST_F(CoreTest, WindowClosedDuringChecksStartsNothing) {
    dev.firmVer = {3};
    view.onPump = [&] { core->OnDialogEnded(); };
    core->OnBnClickedUpdate();
    EXPECT_EQ(view.events.back(), "GetFirmVer");
    EXPECT_FALSE(Has("timer+1234/1000"));
    EXPECT_EQ(g_mainResult, 1);
}

TEST_F(CoreTest, WindowClosedDuringStandbyStartsNoWorker) {
    g_mainResult = 0;
    g_mainDialog->m_updateType = 3;
    view.onPump = [&] { core->OnDialogEnded(); };
    core->OnTimer(IDT_MAIN_UPDATE);
    EXPECT_FALSE(Has("StartWorker(0)"));
    EXPECT_FALSE(Has("timer+1235/1000"));
    EXPECT_FALSE(g_mainDialog->m_updating);
}

}  // namespace
}  // namespace nimbra

namespace nimbra {
namespace {

// Every way a run ends gives its outcome value, and the update lock taken at the
// start is given back exactly then, whatever the way.
TEST_F(CoreTest, OutcomeOfEveryEnd) {
    struct Case {
        const char* name;
        std::function<void(FakeDevice&, UpdateCore&)> setup;  // before the click
        std::function<void(FakeDevice&, UpdateCore&)> after;   // the timers that finish it
        Outcome outcome;
        int code;
    };
    auto mainTick = [](FakeDevice&, UpdateCore& c) { c.OnTimer(IDT_MAIN_UPDATE); };
    auto netEnds = [](int result) {
        return [result](FakeDevice&, UpdateCore& c) {
            g_netResult.store(result, std::memory_order_release);
            c.OnTimer(IDT_NET_UPDATE);
        };
    };
    auto none = [](FakeDevice&, UpdateCore&) {};
    const std::vector<Case> cases = {
        {"no logger", [](FakeDevice& d, UpdateCore&) { d.ports = 0; }, none, Outcome::NoLogger, 0},
        {"two loggers", [](FakeDevice& d, UpdateCore&) { d.ports = 2; }, none, Outcome::SeveralLoggers, 0},
        {"battery only", [](FakeDevice& d, UpdateCore&) { d.power = 0; }, none, Outcome::NoAcAdapter, 0},
        {"nothing to do", [](FakeDevice& d, UpdateCore&) { d.firmVer = {0}; }, none, Outcome::NothingToDo, 0},
        // Refused, the file switches everything off: that is a failure, not "nothing to do".
        {"update-management file refused", [](FakeDevice& d, UpdateCore&) { d.mngResult = -2; }, none,
         Outcome::FileRefused, 0},
        {"no network version", [](FakeDevice& d, UpdateCore&) { d.firmVer = {-2}; }, none,
         Outcome::VersionQueryFailed, 0},
        {"main only", [](FakeDevice& d, UpdateCore&) { d.firmVer = {1}; }, mainTick, Outcome::Updated, 0},
        {"recovery", [](FakeDevice& d, UpdateCore&) { d.firmVer = {-1}; },
         [&](FakeDevice& d, UpdateCore& c) { mainTick(d, c); netEnds(0)(d, c); }, Outcome::Updated, 0},
        {"port held at the reopen", [](FakeDevice& d, UpdateCore&) { d.firmVer = {1}; d.flashResult = -4; }, mainTick,
         Outcome::MainFailed, -4},
        {"standby never confirmed", [](FakeDevice& d, UpdateCore&) { d.firmVer = {3}; d.standby = {-1}; }, mainTick,
         Outcome::StandbyNotConfirmed, kStandbyError},
        {"module only", [](FakeDevice& d, UpdateCore&) { d.firmVer = {2}; }, netEnds(0), Outcome::Updated, 0},
        {"module fails", [](FakeDevice& d, UpdateCore&) { d.firmVer = {6}; }, netEnds(-1), Outcome::NetFailed, -1},
        {"both, module fails", [](FakeDevice& d, UpdateCore&) { d.firmVer = {3}; },
         [&](FakeDevice& d, UpdateCore& c) { mainTick(d, c); netEnds(-1)(d, c); }, Outcome::NetFailed, -1},
        // Stop requests: before any write, during the write, between the stages, during the module.
        {"stop before any write",
         [](FakeDevice& d, UpdateCore& c) {
             d.firmVer = {3};
             d.view->onPump = [&c] { c.RequestStop(); };
         },
         none, Outcome::Stopped, 0},
        {"stop during the main firmware",
         [](FakeDevice& d, UpdateCore& c) {
             d.firmVer = {3};
             d.flashResult = -15;
             d.duringFlash = [&d, &c] {
                 c.RequestStop();
                 d.pump(d.pumpContext);
                 d.pump(d.pumpContext);
             };
         },
         mainTick, Outcome::Stopped, -15},
        {"stop between the stages", [](FakeDevice& d, UpdateCore&) { d.firmVer = {3}; },
         [&](FakeDevice& d, UpdateCore& c) {
             c.RequestStop();
             mainTick(d, c);
         },
         Outcome::Stopped, 0},
        {"stop during the module transfer", [](FakeDevice& d, UpdateCore&) { d.firmVer = {2}; },
         [&](FakeDevice& d, UpdateCore& c) {
             c.RequestStop();
             netEnds(0)(d, c);
         },
         Outcome::Updated, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        view.Clear();
        view.onPump = nullptr;
        dev = FakeDevice(view);
        int locks = 0, unlocks = 0, cancels = 0;
        UpdateServices s = dev.Services();
        s.lockUpdate = [&](int port, std::uint32_t serial, std::string&) {
            EXPECT_EQ(port, 3);
            EXPECT_EQ(serial, 0x1234u);  // the logger's, not its port's
            ++locks;
            return UpdateLock::Result::Taken;
        };
        s.unlockUpdate = [&] { ++unlocks; };
        s.cancelFlash = [&] { ++cancels; };
        core = MakeCore(s);
        c.setup(dev, *core);
        core->OnBnClickedUpdate();
        c.after(dev, *core);
        EXPECT_EQ(core->LastOutcome(), c.outcome);
        EXPECT_EQ(core->OutcomeCode(), c.code);
        EXPECT_EQ(core->CurrentStage(), Stage::Idle);
        // Lock taken once the one port is known, released at the end.
        const int expectedLocks = c.outcome == Outcome::NoLogger || c.outcome == Outcome::SeveralLoggers ||
                                          c.outcome == Outcome::FileRefused
                                      ? 0
                                      : 1;
        if (c.outcome == Outcome::FileRefused) {
            // Ended before the logger is asked anything, with the file and the reason named.
            EXPECT_FALSE(Has("GetFirmVer"));
            EXPECT_NE(core->OutcomeText().find("UpDateMng.txt: not a regular file"), std::string::npos);
        }
        EXPECT_EQ(locks, expectedLocks);
        EXPECT_EQ(unlocks, locks);
        // The write is asked to stop once, from inside the flash call.
        EXPECT_EQ(cancels, std::string(c.name) == "stop during the main firmware" ? 1 : 0);
        if (c.outcome == Outcome::Stopped) {
            // Nothing starts after a stop request, and a stop before any write writes nothing.
            EXPECT_FALSE(Has("StartWorker(809)") || Has("StartWorker(0)"));
            EXPECT_EQ(Has("pump registered"), std::string(c.name) != "stop before any write");
        }
        EXPECT_FALSE(g_mainDialog->m_updating);
    }
}

// A stop request is answered by the end of the run it stopped; the next run goes on.
TEST_F(CoreTest, StopRequestEndsOneRunOnly) {
    dev.firmVer = {1};
    core->RequestStop();
    core->OnBnClickedUpdate();
    EXPECT_EQ(core->LastOutcome(), Outcome::Stopped);
    EXPECT_FALSE(Has("pump registered"));
    EXPECT_FALSE(core->StopRequested());
    core->OnBnClickedUpdate();
    EXPECT_TRUE(Has("pump registered"));
    core->OnTimer(IDT_MAIN_UPDATE);
    EXPECT_EQ(core->LastOutcome(), Outcome::Updated);
}

// While the lock is held the run goes on to its end before it is given back.
TEST_F(CoreTest, LockIsHeldUntilTheModuleStageEnds) {
    bool held = false;
    UpdateServices s = dev.Services();
    s.lockUpdate = [&](int, std::uint32_t, std::string&) {
        held = true;
        return UpdateLock::Result::Taken;
    };
    s.unlockUpdate = [&] { held = false; };
    core = MakeCore(s);
    dev.firmVer = {3};
    core->OnBnClickedUpdate();
    EXPECT_TRUE(held);
    core->OnTimer(IDT_MAIN_UPDATE);  // pauses, reset, standby, worker started
    EXPECT_TRUE(held);
    g_netResult = 1;
    core->OnTimer(IDT_NET_UPDATE);
    EXPECT_TRUE(held);
    g_netResult = 0;
    core->OnTimer(IDT_NET_UPDATE);
    EXPECT_FALSE(held);
}

// A run that meets another's lock says who holds it and touches nothing.
TEST_F(CoreTest, HeldLockRefusesTheRun) {
    UpdateServices s = dev.Services();
    s.lockUpdate = [](int, std::uint32_t, std::string& holder) {
        holder = "nimbra-update (pid 4242)";
        return UpdateLock::Result::Held;
    };
    bool unlocked = false;
    s.unlockUpdate = [&] { unlocked = true; };
    core = MakeCore(s);
    core->OnBnClickedUpdate();
    Events expected = kPrologue;
    // The serial number names the lock: it is read (a query, no write) first.
    expected.push_back("GetSerial(256,3422,1)");
    expected.push_back("box(info):" + M(1012) + "\nnimbra-update (pid 4242)");
    expected.push_back("log:[Lock] Update Running: nimbra-update (pid 4242)");
    EXPECT_EQ(view.events, expected);
    EXPECT_EQ(core->LastOutcome(), Outcome::Busy);
    EXPECT_EQ(core->OutcomeText(), "nimbra-update (pid 4242)");
    EXPECT_FALSE(unlocked);
}

// The record of unfinished writes: what it holds when a run begins is rewritten
// whatever the versions say (with a box saying why); each part is marked before
// its write and taken off once it has ended with success, or when the run ended
// before that part's erase.
TEST_F(CoreTest, UnfinishedWritesAreMarkedBeforeTheEraseAndClearedWhenDone) {
    struct Case {
        const char* name;
        int pending;          // the record at the start
        int reported;         // UpdateType from the versions
        int flashResult;
        int lastStep;         // the library's step when it returned
        int netResult;        // 1: the module stage does not run here
        int netStep;          // the worker's step when it failed
        int type;             // the UpdateType acted on
        Events record;        // the record's calls, in order
        std::string box;      // shown before the update, when any
        int after = 0;        // the versions' UpdateType once the module's transfer has ended
    };
    const std::vector<Case> cases = {
        {"written and verified", 0, 1, 0, 10, 1, 0, 1, {"mark 1", "clear 1"}, ""},
        {"cut off after the erase", 0, 1, -15, 7, 1, 0, 1, {"mark 1"}, ""},
        // Marked only as the erase is about to go out: before it nothing is recorded.
        {"ended before the erase", 0, 1, -11, 2, 1, 0, 1, {}, ""},
        // An earlier cut-off write stays recorded until a write succeeds.
        {"earlier cut-off, this run ended before the erase", 1, 1, -11, 2, 1, 0, 1, {}, ""},
        {"earlier cut-off, the logger reports the new version", 1, 0, 0, 10, 1, 0, 1, {"mark 1", "clear 1"},
         M(3100)},
        {"module cut-off, nothing else to do", 2, 0, 0, 10, 0, 0, 2, {"mark 2", "clear 2"}, M(3101)},
        {"both cut-off", 3, 4, 0, 10, 0, 0, 7, {"mark 1", "clear 1", "mark 6", "clear 6"},
         M(3100) + "\n" + M(3101)},
        {"module failed after its erase", 0, 3, 0, 10, -1, 6, 3, {"mark 1", "clear 1", "mark 2"}, ""},
        {"module failed before its erase", 0, 3, 0, 10, -1, 3, 3, {"mark 1", "clear 1", "mark 2", "clear 2"}, ""},
        {"recovery", 0, -1, 0, 10, 0, 0, -1, {"mark 1", "clear 1", "mark 6", "clear 6"}, ""},
        // The closing command went out, but the restarted logger does not report the
        // module's new version (it never took the command): the mark stays.
        {"module not confirmed after its transfer", 0, 2, 0, 10, 0, 0, 2, {"mark 2"}, "", 2},
        {"logger silent after the module's transfer", 0, 2, 0, 10, 0, 0, 2, {"mark 2"}, "", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        view.Clear();
        dev = FakeDevice(view);
        dev.firmVer = {c.reported, c.after};
        dev.flashResult = c.flashResult;
        dev.status = {{c.lastStep, 0}};
        dev.duringFlash = [&] { dev.pump(dev.pumpContext); };
        Events record;
        UpdateServices s = dev.Services();
        s.pendingWrites = [&](int port, std::uint32_t serial) {
            EXPECT_EQ(port, 3);
            EXPECT_EQ(serial, 0x1234u);
            PendingWrites p;
            p.parts = c.pending;
            return p;
        };
        s.markWrites = [&](int, std::uint32_t, int parts, std::string&) {
            record.push_back("mark " + std::to_string(parts));
            view.Record("mark");
            return true;
        };
        s.clearWrites = [&](int, std::uint32_t, int parts, std::string&) {
            record.push_back("clear " + std::to_string(parts));
            return true;
        };
        core = MakeCore(s);
        core->OnBnClickedUpdate();
        EXPECT_EQ(g_mainDialog->m_updateType.load(), c.type);
        if (g_mainDialog->m_updating && view.timers[IDT_MAIN_UPDATE]) core->OnTimer(IDT_MAIN_UPDATE);
        if (view.timers[IDT_NET_UPDATE]) {
            g_netStep = c.netStep;
            g_netResult.store(c.netResult, std::memory_order_release);
            core->OnTimer(IDT_NET_UPDATE);
        }
        EXPECT_EQ(record, c.record);
        EXPECT_EQ(Has("box(info):" + c.box), !c.box.empty());
        EXPECT_EQ(Has("log:[Record] Main Firm Write Not Ended"), (c.box.find(M(3100)) != std::string::npos));
        EXPECT_EQ(Has("box(info):" + M(3562)), c.after != 0);
        // The main firmware is marked inside the library's call, from its pump, not
        // before it converts the file.
        if (c.type & 1 && !c.record.empty()) {
            const auto call = std::find_if(view.events.begin(), view.events.end(),
                                           [](const std::string& e) { return e.rfind("KorvatSarnUpdate(", 0) == 0; });
            const auto mark = std::find(view.events.begin(), view.events.end(), "mark");
            const auto done = std::find(view.events.begin(), view.events.end(), "pump removed");
            EXPECT_LT(call - view.events.begin(), mark - view.events.begin());
            EXPECT_LT(mark - view.events.begin(), done - view.events.begin());
        }
    }
}

// The record fails closed. One that cannot be kept refuses the run before anything
// is written: at the lock (nothing touched), or as the erase is about to go out
// (the library stopped there, the old firmware kept). One that cannot be read
// rewrites every part, saying why; one that cannot be cleared says so.
TEST_F(CoreTest, TheRecordOfUnfinishedWritesFailsClosed) {
    const std::string why = "/home/u/.local/state/nimbra-update: No space left on device";
    {
        SCOPED_TRACE("cannot be kept at the lock");
        UpdateServices s = dev.Services();
        s.canKeepWrites = [&](bool, std::string& w) {
            w = why;
            return false;
        };
        core = MakeCore(s);
        core->OnBnClickedUpdate();
        EXPECT_EQ(core->LastOutcome(), Outcome::NoRecord);
        EXPECT_EQ(core->OutcomeText(), why);
        EXPECT_TRUE(Has("box(ok):" + FillTextFields(M(3560), {why})));
        EXPECT_FALSE(Has("GetNimbraStatus serial=4660"));
        EXPECT_FALSE(Has("pump registered"));
    }
    {
        SCOPED_TRACE("cannot be kept at the erase");
        view.Clear();
        dev = FakeDevice(view);
        dev.firmVer = {1};
        dev.status = {{6, 0}};
        dev.flashResult = -14;
        dev.duringFlash = [&] {
            dev.pump(dev.pumpContext);
            dev.status = {{5, 0}};  // the library stopped before its erase command
        };
        int cancels = 0;
        UpdateServices s = dev.Services();
        s.cancelFlash = [&] { ++cancels; };
        s.markWrites = [&](int, std::uint32_t, int, std::string& w) {
            w = why;
            return false;
        };
        core = MakeCore(s);
        core->OnBnClickedUpdate();
        EXPECT_EQ(cancels, 1);
        core->OnTimer(IDT_MAIN_UPDATE);
        EXPECT_EQ(core->LastOutcome(), Outcome::NoRecord);
        EXPECT_TRUE(core->MainFirmwareUntouched());
        EXPECT_TRUE(Has("log:[Record] Not Kept: " + why));
        EXPECT_TRUE(Has("box(ok):" + FillTextFields(M(3560), {why})));
        EXPECT_TRUE(Has("Reset(3,1,0)")) << "out of boot mode, restarted with its old firmware";
    }
    {
        SCOPED_TRACE("cannot be read");
        view.Clear();
        dev = FakeDevice(view);
        dev.firmVer = {0};  // the versions alone ask for nothing
        UpdateServices s = dev.Services();
        s.pendingWrites = [](int, std::uint32_t) {
            PendingWrites p;
            p.parts = kAllParts;
            p.unknown = true;
            p.why = "/s/unfinished-serial-4660.txt: not a regular file (a FIFO)";
            return p;
        };
        Events cleared;
        s.clearWrites = [&](int, std::uint32_t, int parts, std::string& w) {
            cleared.push_back(std::to_string(parts));
            w = "/s/unfinished-serial-4660.txt: Permission denied";
            return false;
        };
        core = MakeCore(s);
        core->OnBnClickedUpdate();
        EXPECT_EQ(g_mainDialog->m_updateType.load(), 7);
        EXPECT_TRUE(Has("log:[Record] Unreadable: /s/unfinished-serial-4660.txt: not a regular file (a FIFO)"));
        EXPECT_TRUE(Has("box(info):" + FillTextFields(M(3561), {"/s/unfinished-serial-4660.txt: not a regular file (a FIFO)"})));
        EXPECT_TRUE(Has("box(info):" + M(3100) + "\n" + M(3101)));
        core->OnTimer(IDT_MAIN_UPDATE);
        EXPECT_EQ(cleared, Events{"1"});
        EXPECT_TRUE(Has("log:[Record] Not Cleared: /s/unfinished-serial-4660.txt: Permission denied"));
        EXPECT_TRUE(Has("box(info):" + FillTextFields(M(3563), {"/s/unfinished-serial-4660.txt: Permission denied"})));
    }
}

// A library run that ended before it touched the logger (its step still 0: the
// file refused, the port not opened, another bridge) is followed by no reset
// pulse; any later step is.
TEST_F(CoreTest, NoResetPulseWhenTheLibraryNeverTouchedTheLogger) {
    for (int step : {0, 1, 7}) {
        SCOPED_TRACE(step);
        view.Clear();
        g_mainResult = -3;
        g_mainDialog->m_updateType = 1;
        g_comPort = 3;
        dev.status = {{step, 0}};
        core->OnTimer(IDT_MAIN_UPDATE);
        EXPECT_EQ(Has("Reset(3,1,0)"), step != 0);
        EXPECT_EQ(Has("log:[Main] Logger Not Touched"), step == 0);
        EXPECT_TRUE(Has("status:アップデート失敗(-3)"));
        EXPECT_TRUE(Has("button:on"));
    }
}

// A port of the logger that cannot be used: held by another update, the run is
// refused as busy; held a moment by another run's checks, it is asked again and the
// run goes on; held by something else, the run ends as "no logger" after a second.
TEST_F(CoreTest, APortHeldByAnotherUpdateIsBusyNotAbsent) {
    struct Case {
        const char* name;
        std::deque<int> ports;  // what the COM table gives, call by call
        std::deque<int> held;   // what portHeldByUpdate answers, call by call
        Outcome outcome;
        int tableCalls;
    };
    const std::vector<Case> cases = {
        {"another update writes", {0}, {1}, Outcome::Busy, 1},
        {"another run's checks hold it a moment", {0, 0, 1}, {0}, Outcome::NothingToDo, 3},
        {"held by another program", {0}, {0}, Outcome::NoLogger, 11},
        {"no port of the logger at all", {0}, {-1}, Outcome::NoLogger, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        view.Clear();
        dev = FakeDevice(view);
        dev.firmVer = {0};
        std::deque<int> ports = c.ports, held = c.held;
        int tableCalls = 0;
        UpdateServices s = dev.Services();
        auto table = s.comTablePid;
        s.comTablePid = [&](int pid, std::uint16_t* t) {
            ++tableCalls;
            dev.ports = FakeDevice::Next(ports);
            return table(pid, t);
        };
        s.portHeldByUpdate = [&](int, std::string& holder) {
            holder = "nimbra-update (pid 4242)";
            return FakeDevice::Next(held);
        };
        core = MakeCore(s);
        core->OnBnClickedUpdate();
        EXPECT_EQ(core->LastOutcome(), c.outcome);
        EXPECT_EQ(tableCalls, c.tableCalls);
        if (c.outcome == Outcome::Busy) {
            EXPECT_TRUE(Has("box(info):" + M(1012) + "\nnimbra-update (pid 4242)"));
            EXPECT_EQ(core->OutcomeText(), "nimbra-update (pid 4242)");
            EXPECT_FALSE(Has("box(info):" + M(1000)));
        }
    }
}

// No lock at all: the run is refused with the reason and touches nothing.
TEST_F(CoreTest, ARunWithoutItsLockIsRefused) {
    UpdateServices s = dev.Services();
    s.lockUpdate = [](int, std::uint32_t, std::string& why) {
        why = "/tmp/nimbra-0: belongs to another user; /root/.local/state/nimbra-update: others may use it";
        return UpdateLock::Result::Unavailable;
    };
    core = MakeCore(s);
    core->OnBnClickedUpdate();
    EXPECT_EQ(core->LastOutcome(), Outcome::NoLock);
    EXPECT_NE(core->OutcomeText().find("belongs to another user"), std::string::npos);
    EXPECT_TRUE(Has("box(ok):" + M(3102) + "\n" + core->OutcomeText()));
    EXPECT_FALSE(Has("GetNimbraStatus serial=4660"));
    EXPECT_FALSE(Has("pump registered"));
}

// With the main firmware first, unusable module images end the run before it.
TEST_F(CoreTest, ModuleImagesAreCheckedBeforeTheMainFirmware) {
    for (int type : {3, -1, 2}) {
        SCOPED_TRACE(type);
        view.Clear();
        dev = FakeDevice(view);
        dev.firmVer = {type};
        UpdateServices s = dev.Services();
        int asked = 0;
        s.checkNetImages = [&](const std::string&, int t, int, std::string& failure) {
            ++asked;
            EXPECT_EQ(t, type);
            failure = "iChipファームファイルオープンエラー: /opt/nimbra/Nimbra_809.imf: empty";
            return -1;
        };
        core = MakeCore(s);
        core->OnBnClickedUpdate();
        // Module only too: no worker, no reset pulse.
        EXPECT_FALSE(Has("StartWorker(809)"));
        EXPECT_FALSE(Has("Reset(3,1,0)"));
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(core->LastOutcome(), Outcome::FileRefused);
        EXPECT_TRUE(Has("box(ok):iChipファームファイルオープンエラー: /opt/nimbra/Nimbra_809.imf: empty"));
        EXPECT_FALSE(Has("pump registered"));
        EXPECT_EQ(g_mainResult, 1);
    }
}

// A bridge that is there but refused is a connected logger: one text says why its
// port cannot be used, never "no Nimbra connected" as well. A port that fails
// otherwise (gone meanwhile) is no logger, with the reason in the same box.
TEST_F(CoreTest, PortThereButRefusedIsSaidOnce) {
    struct Case {
        const char* name;
        PortProblem::Kind kind;
        Events expected;  // after the prologue
        Outcome outcome;
    };
    const std::vector<Case> cases = {
        {"held by another program", PortProblem::HeldElsewhere,
         {"status:COM3 held by 77 (porthog)", "log:COM3 held by 77 (porthog)", "box(ok):COM3 held by 77 (porthog)"},
         Outcome::PortUnusable},
        {"no permission", PortProblem::Permission,
         {"status:COM3 held by 77 (porthog)", "log:COM3 held by 77 (porthog)", "box(ok):COM3 held by 77 (porthog)"},
         Outcome::PortUnusable},
        {"cannot be opened", PortProblem::Other,
         {"status:COM3 held by 77 (porthog)", "box(info):" + M(1000) + "\nCOM3 held by 77 (porthog)", "log:" + M(1000),
          "log:COM3 held by 77 (porthog)"},
         Outcome::NoLogger},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        view.Clear();
        dev.ports = 0;
        UpdateServices s = dev.Services();
        bool locked = false;
        s.lockUpdate = [&](int, std::uint32_t, std::string&) {
            locked = true;
            return UpdateLock::Result::Taken;
        };
        s.diagnosePorts = [&](int pid) {
            view.Record("diagnose(" + std::to_string(pid) + ")");
            PortProblem p;
            p.kind = c.kind;
            p.com = 3;
            p.message = "COM3 held by 77 (porthog)";
            return std::vector<PortProblem>{p};
        };
        core = MakeCore(s);
        core->OnBnClickedUpdate();
        Events expected = kPrologue;
        expected.push_back("diagnose(3422)");
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(view.events, expected);
        EXPECT_EQ(core->LastOutcome(), c.outcome);
        EXPECT_FALSE(locked);
    }
}

// Without a command link (a real logger on Linux) the version query would fail and
// the recovery would write a logger that may be fine: the ports are looked at (no
// bridge is no logger, whatever the link), nothing else is called.
TEST_F(CoreTest, CommandLinkOutOfReachTouchesNothing) {
    const std::string info = "box(info):";
    struct Case {
        const char* name;
        int ports;
        Events after;
        Outcome outcome;
    };
    const Case cases[] = {
        {"a bridge: the link is the question", 1,
         {"log:[CommandLink] Not Reachable", "status:" + M(3400), "box(ok):" + M(3400)}, Outcome::NoCommandLink},
        {"no bridge: no logger", 0, {info + M(1000), "log:" + M(1000)}, Outcome::NoLogger},
        {"two bridges: several loggers", 2, {info + M(1001), "log:" + M(1001)}, Outcome::SeveralLoggers},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        view.Clear();
        dev.ports = c.ports;
        UpdateServices s = dev.Services();
        s.commandLinkReaches = [] { return false; };
        core = MakeCore(s);
        core->OnBnClickedUpdate();
        Events expected = {"status:", "progress:0", "ComTable_PID(3422)"};
        expected.insert(expected.end(), c.after.begin(), c.after.end());
        EXPECT_EQ(view.events, expected);
        EXPECT_EQ(core->LastOutcome(), c.outcome);
        EXPECT_FALSE(g_mainDialog->m_updating);
    }
}

// A window asks, naming what will and will not happen, whether to rewrite the main
// firmware alone; Yes runs that update (the port checks again, the library), No
// writes nothing and says so.
TEST_F(CoreTest, WindowOffersTheMainFirmwareAlone) {
    const std::string question = "box(yesno):" + FillTextFields(M(3600), {InFolder("/opt/nimbra", "Nimbra.hex")});
    for (const BoxAnswer answer : {BoxAnswer::No, BoxAnswer::Yes}) {
        const bool yes = answer == BoxAnswer::Yes;
        SCOPED_TRACE(yes ? "Yes" : "No");
        view.Clear();
        view.answers = {answer};
        UpdateServices s = dev.Services();
        s.commandLinkReaches = [] { return false; };
        core = MakeCore(s, true);
        core->OnBnClickedUpdate();
        const Events asked = {"status:", "progress:0", "ComTable_PID(3422)", "log:[CommandLink] Not Reachable", question};
        if (!yes) {
            Events expected = asked;
            expected.insert(expected.end(), {"log:[CommandLink] Main Firm Only: No", "status:" + M(3601)});
            EXPECT_EQ(view.events, expected);
            EXPECT_EQ(core->LastOutcome(), Outcome::NoCommandLink);
            EXPECT_FALSE(Has("KorvatSarnUpdate(" + InFolder("/opt/nimbra", "Nimbra.hex") +
                             ",3,Korvat USB-UART Controller,0001,512,1)"));
            continue;
        }
        Events expected = asked;
        expected.insert(expected.end(),
                        {"log:[CommandLink] Main Firm Only: Yes", "status:", "progress:0", "log:Start Update",
                         "ComTable_PID(3422)", "log:UpdateType = 1", "log:Main Firm Update", "button:off",
                         "log:Main Firm Update Start", "timer+1234/1000", "pump registered",
                         "KorvatSarnUpdate(" + InFolder("/opt/nimbra", "Nimbra.hex") +
                             ",3,Korvat USB-UART Controller,0001,512,1)",
                         "pump removed"});
        EXPECT_EQ(view.events, expected);
        view.Clear();
        core->OnTimer(IDT_MAIN_UPDATE);
        // Complete, and the window says that the versions cannot be read to confirm it.
        EXPECT_TRUE(Has("status:" + M(1004) + "\n" + M(3402))) << ::testing::PrintToString(view.events);
        EXPECT_TRUE(Has("box(info):" + M(1004)));
        EXPECT_EQ(core->LastOutcome(), Outcome::Updated);
        EXPECT_TRUE(core->LastRun().mainFirmwareOnly);
    }
}

// The main firmware alone: the port checks and the flash library, no command link
// (no serial number, AC adapter or version query), completed as UpdateType 1.
TEST_F(CoreTest, MainFirmwareOnlyNeedsNoCommandLink) {
    UpdateServices s = dev.Services();
    s.commandLinkReaches = [] { return false; };
    s.lockUpdate = [this](int port, std::uint32_t, std::string&) {
        view.Record("lock(" + std::to_string(port) + ")");
        return UpdateLock::Result::Taken;
    };
    s.unlockUpdate = [this] { view.Record("unlock"); };
    core = MakeCore(s);
    core->OnMainFirmwareOnly();
    EXPECT_EQ(view.events, (Events{"status:", "progress:0", "log:Start Update", "ComTable_PID(3422)", "lock(3)",
                                "log:UpdateType = 1", "log:Main Firm Update", "button:off", "log:Main Firm Update Start",
                                "timer+1234/1000", "pump registered",
                                "KorvatSarnUpdate(" + InFolder("/opt/nimbra", "Nimbra.hex") +
                                    ",3,Korvat USB-UART Controller,0001,512,1)",
                                "pump removed"}));
    view.Clear();
    core->OnTimer(IDT_MAIN_UPDATE);
    EXPECT_EQ(view.events, (Events{"status:" + M(2010), "log:" + M(2010), "timer-1234", "sleep 3000", "Reset(3,1,0)",
                                   "progress:100", "status:" + M(1004), "log:" + M(1004), "button:on",
                                   "box(info):" + M(1004), "unlock"}));
    EXPECT_EQ(core->LastOutcome(), Outcome::Updated);
}

// The dialog's bar starts again at the network module; the whole update's
// progress runs on one scale, never back, and ends at 100.
TEST_F(CoreTest, WholeProgressNeverGoesBack) {
    auto whole = [this] { return view.wholes.empty() ? -1 : view.wholes.back(); };
    g_mainDialog->m_updateType = -1;  // a recovery writes every part
    g_mainResult = 1;
    std::vector<int> seen;
    dev.status = {{0, 99}, {7, 0}, {7, 60}, {8, 10}, {8, 100}, {10, 100}};
    for (int tick = 0; tick < 6; ++tick) {
        core->OnTimer(IDT_MAIN_UPDATE);
        seen.push_back(whole());
    }
    g_mainResult = 0;
    dev.standby = {-1};
    core->OnTimer(IDT_MAIN_UPDATE);  // the main firmware ends; standby is never confirmed here
    const int afterMain = whole();

    struct Tick {
        int step, done, total;
    };
    // As the worker leaves them: the set-up's counts, then each transfer first with
    // the counts of the step before (its total may be its own already), then its own.
    const std::vector<Tick> ticks = {{1, 0, 100},         {2, 20, 100},        {5, 40, 100},
                                     {6, 40, 100},        {6, 40, 300000},     {6, 150000, 300000},
                                     {6, 300000, 300000}, {7, 300000, 300000}, {7, 300000, 150000},
                                     {7, 75000, 150000},  {8, 150000, 150000}};
    std::vector<int> net;
    g_netResult = 1;
    for (const Tick& t : ticks) {
        g_netStep = t.step;
        g_mainDialog->m_progressDone = t.done;
        g_mainDialog->m_progressTotal = t.total;
        core->OnTimer(IDT_NET_UPDATE);
        net.push_back(whole());
    }
    g_netResult = 0;
    core->OnTimer(IDT_NET_UPDATE);

    // The bar appears with the write stage and climbs with it.
    EXPECT_EQ(seen.front(), 0);
    EXPECT_LT(seen[1], seen[2]);
    EXPECT_LT(seen[2], seen[3]);
    // The main firmware written: not yet the end, with the network module to come.
    EXPECT_EQ(afterMain, seen[4]);
    EXPECT_GT(afterMain, 0);
    EXPECT_LT(afterMain, 100);
    // The network stage goes on from there, never back.
    EXPECT_EQ(net[0], afterMain);
    EXPECT_GT(net[2], net[0]);
    // A transfer's first ticks, with the counts of the step before, move nothing:
    // not the set-up's 40 of 100 ...
    EXPECT_EQ(net[4], net[3]);
    EXPECT_GT(net[5], net[4]);
    // ... nor the whole firmware counted again as all of the web content.
    EXPECT_EQ(net[7], net[6]);
    EXPECT_EQ(net[8], net[6]);
    EXPECT_LT(net[8], 100);
    EXPECT_GT(net[9], net[8]);
    EXPECT_EQ(net[10], 100);
    EXPECT_EQ(whole(), 100);
    for (std::size_t i = 1; i < view.wholes.size(); ++i) EXPECT_LE(view.wholes[i - 1], view.wholes[i]);
    // while the dialog's own position went back from 100 to the stage's share
    Events progress;
    for (const auto& e : view.events)
        if (e.rfind("progress:", 0) == 0) progress.push_back(e);
    const auto hundred = std::find(progress.begin(), progress.end(), "progress:100");
    ASSERT_NE(hundred, progress.end());
    EXPECT_NE(std::find(hundred, progress.end(), "progress:20"), progress.end());
}

}  // namespace
}  // namespace nimbra
