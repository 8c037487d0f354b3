/*
 * Checks that each listed fault spec changes what a logger sends. Each FaultProbe method runs one
 * fixed exchange against the running simulator and renders the result as a string. The
 * parameterized test runs a probe on a healthy simulator, starts a fresh simulator, adds the fault
 * and runs the probe again, expecting a different string. After ClearFaults, the Identity and
 * LinkAnswers probes must give back the healthy string. A separate test checks that malformed
 * specs, and a spec aimed at a missing logger, are refused.
 */
#include <cstring>
#include <fstream>
#include <sstream>

#include "SimTestUtil.h"

using namespace simtest;

namespace {

// Each byte becomes two uppercase hex digits and a space; x holds those three characters plus the
// terminator.
std::string Hex(const Bytes& b) {
    std::string s;
    char x[4];
    for (auto c : b) {
        std::snprintf(x, sizeof x, "%02X ", c);
        s += x;
    }
    return s;
}

class FaultProbe : public SimFixture {
public:
    // Everything the boot loader sends from the announcement through one programmed
    // block, read with short idle waits so that silence shows as missing bytes.
    std::string Loader() {
        Bytes all;
        // The first part runs at 9600 baud. A failed open returns its error code as text, so the
        // failure still shows in the comparison.
        int fd = OpenTty(Com(), 9600);
        if (fd < 0) return "open " + std::to_string(fd);
        Gpio(3, 0);
        Gpio(3, 2);
        Gpio(3, 3);
        // Asks for the sent frame's length plus n reply bytes, so echoed bytes are read too. A
        // short read just puts the 0xEE marker earlier in the string.
        auto x = [&](const Bytes& f, std::size_t n) {
            WriteBytes(fd, f);
            Bytes got = ReadBytes(fd, f.size() + n, 150);
            all.insert(all.end(), got.begin(), got.end());
            all.push_back(0xEE);  // marks the exchange boundary
        };
        // This is the byte the loader sends on its own before any request, or nothing if none
        // arrives within 150 ms.
        Bytes a = ReadBytes(fd, 1, 150);
        all.insert(all.end(), a.begin(), a.end());
        x({0x00}, 0);
        x({0x00}, 0);
        x(Frame(0x01, {0x00}, 0x03), 5);
        x(Frame(0x01, {0x9A, 0x00, 0x00, 0x0A, 0x01}, 0x03), 5);
        ::close(fd);
        sim_->Sync();  // the simulator has seen the close (port-held:at=reopen takes the lock then)
        // The rest runs at 115200 baud. A failed reopen still returns the bytes gathered so far.
        fd = OpenTty(Com(), 115200);
        if (fd < 0) return Hex(all) + " reopen " + std::to_string(fd);
        x(Frame(0x01, {0x00}, 0x03), 5);
        x(Frame(0x01, {0xC0}, 0x03), 33);
        x(Frame(0x01, {0x20}, 0x03), 5);
        x(Frame(0x01, {0x40, 0, 0, 0, 0, 0x07, 0xFF}, 0x03), 5);
        // Sends eight 256-byte data frames, the last ending in 0x03 instead of 0x17. After the
        // last one, 11 bytes are due: the 6-byte frame status plus the block's 5-byte final
        // status.
        for (int k = 0; k < 8; ++k) x(Frame(0x02, Bytes(256, static_cast<std::uint8_t>(k)), k == 7 ? 0x03 : 0x17), k == 7 ? 11 : 6);
        ::close(fd);
        char proc[64];
        // Processing time is printed to three decimals so that added processing shows in the
        // string. A port that no longer exists adds " vanished".
        std::snprintf(proc, sizeof proc, " processing=%.3f", sim_->GetStats().processingSeconds);
        return Hex(all) + proc + (std::filesystem::exists(Com()) ? "" : " vanished");
    }
    // The identity as the bridge reports it; the `device=` line names whichever pty
    // this start of the simulator got, so it differs between starts and is left out.
    std::string Identity() {
        std::ifstream in(bus_ + "/COM3.usb");
        std::string s, line;
        // rfind from position 0 works as a prefix test.
        while (std::getline(in, line))
            if (line.rfind("device=", 0) != 0) s += line + '\n';
        return s;
    }
    // Pairs the GPIO call's result with the number of the mode it leaves the simulator in.
    std::string GpioWrite() { return std::to_string(Gpio(3, 0)) + " mode " + std::to_string(static_cast<int>(sim_->CurrentMode())); }
    std::string LinkAnswers() {
        std::string s;
        // RUINF and EBSTS each go over their own link, and open, r, silence and the raw answer all
        // enter the string.
        for (const Bytes& f : {RuinfFrame(), EbstsFrame()}) {
            LinkResult r = Link(f, 250);
            s += "open=" + std::to_string(r.open) + " r=" + std::to_string(r.r) + (r.silent ? " silent " : " ") + Hex(r.answer) + "| ";
        }
        return s;
    }
    std::string NetModule() {
        // The net module's status comes from an ICHIP request first; the port is then opened
        // directly for the line exchange.
        std::string s = "status=" + Item(Link(IchipFrame()).answer, "STATUS");
        int fd = OpenTty(Com(), 115200, false);
        if (fd < 0) return s + " open failed";
        Bytes all = ReadBytes(fd, 5, 300);
        auto x = [&](const Bytes& b) {
            WriteBytes(fd, b);
            Bytes got = ReadBytes(fd, 1, 150);
            all.insert(all.end(), got.begin(), got.end());
            all.push_back(0xEE);
        };
        x({'\r'});
        x({'\r'});
        // The erase command is padded with zeros to 64 bytes.
        Bytes erase(64, 0);
        std::memcpy(erase.data(), "E 4,5\r", 6);
        x(erase);
        for (int i = 0; i < 3; ++i) {
            // rec[9] is the last digit of the address, so the three records go to 1000000, 1000001
            // and 1000002. Each record is followed by a lone carriage return.
            Bytes rec{'D', ' ', '1', '0', '0', '0', '0', '0', '0', '0', ',', '2', ':', 1, 2, 3, 4};
            rec[9] = static_cast<std::uint8_t>('0' + i);
            x(rec);
            x({'\r'});
        }
        ::close(fd);
        return s + " " + Hex(all);
    }
};

struct Case {
    const char* fault;
    std::string (FaultProbe::*probe)();
};


// Each fault family changes what the simulator sends compared with the same
// exchange on a healthy logger.
void PrintTo(const Case& c, std::ostream* os) { *os << c.fault; }

class FaultFamilies : public FaultProbe, public ::testing::WithParamInterface<Case> {};

TEST_P(FaultFamilies, ChangeWhatTheLoggerSends) {
    const Case c = GetParam();
    StartSim();
    // The healthy run gets its own simulator, which is stopped and destroyed before the faulty one
    // starts, so nothing from the first run carries over.
    const std::string healthy = (this->*c.probe)();
    sim_->Stop();
    sim_.reset();
    StartSim();
    ASSERT_TRUE(sim_->AddFault(0, c.fault)) << c.fault;
    const std::string faulty = (this->*c.probe)();
    EXPECT_NE(healthy, faulty) << c.fault << "\nhealthy: " << healthy;
    // Cleared faults leave a healthy logger behind (a fresh power cycle for the loader).
    sim_->ClearFaults(0);
    // Only the identity and link probes are rerun after clearing; the other probes are not
    // compared again.
    if (c.probe == &FaultProbe::Identity || c.probe == &FaultProbe::LinkAnswers) {
        EXPECT_EQ((this->*c.probe)(), healthy) << c.fault;
    }
}

const Case kCases[] = {
    {"nak:cmd=20", &FaultProbe::Loader},
    {"silence:cmd=00,times=2", &FaultProbe::Loader},
    {"badsum:cmd=c0", &FaultProbe::Loader},
    {"etb:cmd=40,block=0", &FaultProbe::Loader},
    {"nak:cmd=40,block=0,frame=3", &FaultProbe::Loader},
    {"badsum:cmd=40,frame=8", &FaultProbe::Loader},
    {"slow=400:cmd=20", &FaultProbe::Loader},
    {"noecho:cmd=c0", &FaultProbe::Loader},
    {"noecho", &FaultProbe::Loader},
    {"vanish:cmd=40,block=0,frame=5", &FaultProbe::Loader},
    {"announce=55", &FaultProbe::Loader},
    {"announce=none", &FaultProbe::Loader},
    {"port-held", &FaultProbe::Loader},
    {"port-held:at=reopen", &FaultProbe::Loader},
    {"gpio-fail", &FaultProbe::GpioWrite},
    {"product-string=Other Bridge", &FaultProbe::Identity},
    {"usb-serial=9999", &FaultProbe::Identity},
    {"link-open", &FaultProbe::LinkAnswers},
    {"link-recv:cmd=EBSTS", &FaultProbe::LinkAnswers},
    {"link-silent", &FaultProbe::LinkAnswers},
    {"link-status=0-1", &FaultProbe::LinkAnswers},
    {"link-missing=FWV", &FaultProbe::LinkAnswers},
    {"link-missing=NETV", &FaultProbe::LinkAnswers},
    {"link-missing=AC", &FaultProbe::LinkAnswers},
    {"link-ac=2", &FaultProbe::LinkAnswers},
    {"link-slow=1000:cmd=RUINF", &FaultProbe::LinkAnswers},
    {"no-dollar", &FaultProbe::NetModule},
    {"dollar-prefix", &FaultProbe::NetModule},
    {"no-prompt:at=first", &FaultProbe::NetModule},
    {"no-prompt:at=erase", &FaultProbe::NetModule},
    {"no-prompt:record=1", &FaultProbe::NetModule},
    {"no-prompt:record=0,pokes=1", &FaultProbe::NetModule},
    {"link-status=0-1:cmd=ICHIP", &FaultProbe::NetModule},
    {"line-stall:record=1", &FaultProbe::NetModule},
};

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    std::string n;
    // Test names may only hold letters, digits and underscores, so every other character becomes
    // '_'. For example, "nak:cmd=20" gives nak_cmd_20.
    for (const char* p = info.param.fault; *p; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n;
}

INSTANTIATE_TEST_SUITE_P(All, FaultFamilies, ::testing::ValuesIn(kCases), CaseName);

TEST(FaultSpecs, UnknownOrMalformedSpecsAreRefused) {
    // Sets up a simulator with a single logger, index 0, on a temporary bus directory.
    nimbra::sim::SimConfig c;
    nimbra::testsupport::TempDir bus("nsim");
    ASSERT_FALSE(bus.path().empty());
    c.busDir = bus.path();
    c.loggers.emplace_back();
    nimbra::sim::Simulator sim(c);
    ASSERT_EQ(sim.Start(), 0);
    // Unknown families, missing or non-numeric values, unknown keys or positions, and the empty
    // spec must all be refused.
    for (const char* bad : {"bogus", "slow", "slow=x", "nak:cmd=zz", "nak:frame=9", "announce=123", "nak:when=1",
                            "link-missing=XYZ", "port-held:at=later", "no-prompt:at=never", "nak=1", "line-stall=1",
                            "line-stall:record=x", "line-stall:cmd=40", ""})
        EXPECT_FALSE(sim.AddFault(0, bad)) << bad;
    EXPECT_FALSE(sim.AddFault(1, "nak")) << "no such logger";
    // The at= value may itself contain '=', as in record=3, and is still accepted.
    EXPECT_TRUE(sim.AddFault(0, "no-prompt:at=record=3"));
    sim.Stop();
}

}  // namespace
