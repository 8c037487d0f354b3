// Windows programs on the virtual bus, under Wine: bus files named COMn... are
// readable through BusFileName (a plain name is taken for the device COMn), and
// LocalStream reaches an entry over TCP at the port its `.tcp` file names, and
// nowhere else. The entry's server is a real listening socket of the test.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/BusFiles_win32.h"
#include "platform/LocalStream.h"
#include "bus/TcpEntry.h"
#include "bus/VirtualBus.h"

namespace fs = std::filesystem;
using nimbra::platform::BusFileName;

namespace {

TEST(BusFileName, TakesDriveAndUnixPathsOutOfTheDeviceNamespace) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"Z:\\tmp\\bus/COM3.usb", "\\\\?\\Z:\\tmp\\bus\\COM3.usb"},
        {"/tmp/bus/COM3.gpio.tcp", "\\\\?\\Z:\\tmp\\bus\\COM3.gpio.tcp"},
        {"\\\\?\\Z:\\tmp\\bus/link-0d5e-4660.tcp", "\\\\?\\Z:\\tmp\\bus\\link-0d5e-4660.tcp"},
        {"relative\\COM3.usb", "relative\\COM3.usb"},
    };
    for (const auto& c : cases) EXPECT_EQ(BusFileName(c.in), c.out) << c.in;
}

class BusFolder : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH];
        ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
        // Process ids repeat under Wine: what a stopped run left there goes first.
        dir_ = fs::path(temp) / ("nimbra-bus-" + std::to_string(GetCurrentProcessId()));
        RemoveFiles();
        fs::create_directories(dir_);
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    }
    void TearDown() override {
        RemoveFiles();
        std::error_code ec;
        fs::remove(dir_, ec);
        WSACleanup();
    }
    void RemoveFiles() {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir_, ec)) DeleteFileW((L"\\\\?\\" + e.path().wstring()).c_str());
    }
    std::string Dir() const { return dir_.string(); }
    // Writes a bus file the way the simulator's side does (a Unix name knows no devices).
    void WriteBusFile(const std::string& name, const std::string& text) {
        std::ofstream(BusFileName(Dir() + "\\" + name), std::ios::binary) << text;
    }
    fs::path dir_;
};

TEST_F(BusFolder, IdentityOfCom3IsReadThroughItsLongName) {
    nimbra::bus::UsbIdentity id{0x2a7c, 0x0d5e, "Korvat USB-UART Controller", "0001", "/dev/pts/3"};
    ASSERT_TRUE(nimbra::bus::WriteIdentityFile(BusFileName(nimbra::bus::IdentityPath(Dir(), 3)), id));
    EXPECT_FALSE(nimbra::bus::ReadIdentityFile(nimbra::bus::IdentityPath(Dir(), 3)))
        << "the plain name is the device COM3, not the file";
    const auto back = nimbra::bus::ReadIdentityFile(BusFileName(nimbra::bus::IdentityPath(Dir(), 3)));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->serial, "0001");
    EXPECT_EQ(back->device, "/dev/pts/3");
}

TEST_F(BusFolder, LocalStreamReachesTheLatchAtItsLoopbackPortOnly) {
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(listener, INVALID_SOCKET);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::uint16_t port = ntohs(addr.sin_port);

    // The latch of COM3: one 4-byte request, one answer byte.
    std::thread server([listener] {
        SOCKET c = accept(listener, nullptr, nullptr);
        char request[4] = {};
        int got = 0;
        while (got < 4) {
            const int r = recv(c, request + got, 4 - got, 0);
            if (r <= 0) break;
            got += r;
        }
        const char answer = (got == 4 && request[0] == 3 && request[2] == 2) ? 0 : 1;
        send(c, &answer, 1, 0);
        closesocket(c);
    });
    const std::string gpio = nimbra::bus::GpioSocketPath(Dir(), 3);
    nimbra::platform::LocalStream s;
    EXPECT_FALSE(s.Connect(gpio, 500)) << "no .tcp file, no connection";
    WriteBusFile("COM3.gpio.tcp", "10.0.0.1:" + std::to_string(port) + "\n");
    EXPECT_FALSE(s.Connect(gpio, 500)) << "an address off this machine is refused";
    WriteBusFile("COM3.gpio.tcp", nimbra::bus::LoopbackAddressText(port));
    ASSERT_TRUE(s.Connect(gpio, 2000));
    const unsigned char request[4] = {3, 0, 2, 0};
    unsigned char answer = 0xEE;
    EXPECT_TRUE(s.WriteAll(request, 4, 2000));
    EXPECT_TRUE(s.ReadAll(&answer, 1, 2000));
    EXPECT_EQ(answer, 0);
    EXPECT_FALSE(s.ReadAll(&answer, 1, 2000)) << "the peer's close ends the stream";
    server.join();
    closesocket(listener);
}

}  // namespace
