// The TCP-loopback form of the latch and the command link: the same exchanges as
// over the Unix sockets, on 127.0.0.1 only, published and withdrawn with the logger.
#include <fstream>
#include <sstream>

#include "SimTestUtil.h"

using namespace simtest;
using nimbra::sim::Mode;

namespace {

TEST(LoopbackAddress, OnlyAnExactLoopbackAddressIsTaken) {
    const struct {
        const char* text;
        int port;  // -1: refused
    } cases[] = {
        {"127.0.0.1:4242\n", 4242},
        {"127.0.0.1:1", 1},
        {"127.0.0.1:65535\r\n", 65535},
        {"127.0.0.1:0\n", -1},
        {"127.0.0.1:65536\n", -1},
        {"127.0.0.1:\n", -1},
        {"127.0.0.1:+80\n", -1},
        {"127.0.0.1:80 \n", -1},
        {"127.0.0.1:80\n\n", -1},
        {"0.0.0.0:80\n", -1},
        {"10.0.0.1:80\n", -1},
        {"localhost:80\n", -1},
        {"127.0.0.10:80\n", -1},
        {"", -1},
    };
    for (const auto& c : cases) {
        const auto port = nimbra::bus::ParseLoopbackAddress(c.text);
        EXPECT_EQ(port ? int{*port} : -1, c.port) << '"' << c.text << '"';
    }
}

class BusForms : public SimFixture, public ::testing::WithParamInterface<Form> {
protected:
    void SetUp() override {
        SimFixture::SetUp();
        form_ = GetParam();
    }
};

// The latch drives the modes and the command link answers and refuses exactly as
// over the other form.
TEST_P(BusForms, LatchAndCommandLinkWork) {
    StartSim();
    LinkResult r = Link(RuinfFrame());
    ASSERT_EQ(r.open, 0);
    EXPECT_EQ(Item(r.answer, "STATUS"), "0-0");
    EXPECT_EQ(Item(r.answer, "FWV"), cfg_.firmVer);

    const int fd = EnterBootLoader();  // latch writes; the boot loader announces itself on the tty
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sim_->CurrentMode(), Mode::BootLoader);
    EXPECT_EQ(Link(RuinfFrame()).open, 1) << "the boot loader does not serve the command link";
    ::close(fd);

    // Several requests on one connection, each answered.
    const int s = ConnectEntry(nimbra::bus::GpioSocketPath(bus_, 3), form_);
    ASSERT_GE(s, 0);
    const std::uint8_t requests[] = {1, 0, 0, 0, /**/ 3, 0, 1, 0};  // reset, then release with boot mode low
    ASSERT_TRUE(nimbra::bus::WriteAll(s, requests, sizeof requests, 2000));
    std::uint8_t answers[2] = {0xEE, 0xEE};
    ASSERT_TRUE(nimbra::bus::ReadAll(s, answers, 2, 2000));
    ::close(s);
    EXPECT_EQ(answers[0], 0);
    EXPECT_EQ(answers[1], 0);
    EXPECT_EQ(sim_->CurrentMode(), Mode::NormalFirmware);
    EXPECT_EQ(Item(Link(EbstsFrame()).answer, "AC"), "1");

    ASSERT_TRUE(sim_->AddFault(0, "gpio-fail"));
    EXPECT_EQ(Gpio(1, 0), 1) << "a refused latch write is reported";
    EXPECT_EQ(sim_->CurrentMode(), Mode::NormalFirmware) << "and not applied";
    ASSERT_TRUE(sim_->AddFault(0, "link-open"));
    EXPECT_EQ(Link(RuinfFrame()).open, 2);
}

INSTANTIATE_TEST_SUITE_P(, BusForms, ::testing::Values(Form::Unix, Form::Tcp),
                         [](const auto& info) { return std::string(FormName(info.param)); });

// Local addresses of the listening TCP sockets on `port` (hex, as /proc/net/tcp shows them).
std::vector<std::string> ListenersOn(std::uint16_t port) {
    std::ifstream in("/proc/net/tcp");
    std::vector<std::string> found;
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state;
        f >> slot >> local >> remote >> state;
        const auto colon = local.find(':');
        if (state != "0A" || colon == std::string::npos) continue;
        if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) found.push_back(local.substr(0, colon));
    }
    return found;
}

class TcpEntries : public SimFixture {};

TEST_F(TcpEntries, AreLoopbackOnlyAndFollowThePlug) {
    StartSim();
    const std::string gpio = nimbra::bus::GpioSocketPath(bus_, 3);
    const std::string link = nimbra::bus::CommandLinkPath(bus_, cfg_.productId, cfg_.serial);
    const auto gpioPort = nimbra::bus::ReadLoopbackPort(gpio);
    const auto linkPort = nimbra::bus::ReadLoopbackPort(link);
    ASSERT_TRUE(gpioPort && linkPort);
    EXPECT_NE(*gpioPort, *linkPort);
    for (std::uint16_t port : {*gpioPort, *linkPort})
        EXPECT_EQ(ListenersOn(port), std::vector<std::string>{"0100007F"}) << "port " << port << " listens on 127.0.0.1 only";
    // The identity names the tty, for programs that cannot read the link.
    const auto id = nimbra::bus::ReadIdentityFile(nimbra::bus::IdentityPath(bus_, 3));
    ASSERT_TRUE(id);
    EXPECT_EQ(id->device, std::filesystem::read_symlink(Com()).string());
    // The product's listings see no new logger or port in the address files.
    EXPECT_EQ(nimbra::bus::ListBusComPorts(bus_), std::vector<int>{3});
    EXPECT_EQ(nimbra::bus::ListBusLoggers(bus_, cfg_.productId), std::vector<std::uint32_t>{cfg_.serial});

    sim_->Unplug(0);
    EXPECT_FALSE(std::filesystem::exists(nimbra::bus::TcpAddressPath(gpio)));
    EXPECT_FALSE(std::filesystem::exists(nimbra::bus::TcpAddressPath(link)));
    EXPECT_TRUE(ListenersOn(*gpioPort).empty()) << "the listener goes with the logger";

    sim_->Plug(0);
    form_ = Form::Tcp;
    EXPECT_EQ(Gpio(1, 1), 0) << "a new address is published at plug-in";
    EXPECT_EQ(Link(RuinfFrame()).open, 0);
    for (const auto& e : std::filesystem::directory_iterator(bus_))
        EXPECT_NE(e.path().extension(), ".tmp") << e.path() << " left behind";
}

}  // namespace
