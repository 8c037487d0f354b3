// The Win32 halves of the services against the real system (Wine here): registry
// keys written and walked, mailslot records sent and received, files replaced and
// refused, the update lock met by a second holder, text in the ANSI code pages and
// the thread's own messages.
#include "platform/Devices.h"
#include "platform/Files.h"
#include "platform/LogTransport.h"
#include "platform/MessagePump.h"
#include "platform/Process.h"
#include "platform/ProgramFolder.h"
#include "platform/SerialPort.h"
#include "TempDir.h"
#include "platform/Text.h"
#include "platform/Win32Util.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <array>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace nimbra::platform {
namespace {

using testsupport::TempDir;

// A USB device key of its own (a product id no real bridge uses), removed at the end.
class UsbRegistry : public ::testing::Test {
protected:
    static constexpr std::uint16_t kVendor = 0x2a7c;
    static constexpr std::uint16_t kProduct = 0xfe01;
    const std::wstring key_ = L"SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_2A7C&PID_FE01";

    void TearDown() override { RegDeleteTreeW(HKEY_LOCAL_MACHINE, key_.c_str()); }

    // An instance; `port` nullptr: "Device Parameters" without PortName; `params`
    // false: no "Device Parameters" at all.
    void Instance(const std::wstring& name, const wchar_t* port, bool params = true, DWORD type = REG_SZ) {
        HKEY k = nullptr;
        const std::wstring path = key_ + L"\\" + name + (params ? L"\\Device Parameters" : L"");
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr),
                  ERROR_SUCCESS);
        if (port)
            RegSetValueExW(k, L"PortName", 0, type, reinterpret_cast<const BYTE*>(port),
                           static_cast<DWORD>((wcslen(port) + 1) * sizeof(wchar_t)));
        RegCloseKey(k);
    }
};

TEST_F(UsbRegistry, EveryInstanceWithAPortNameOneToTwoFiftyFive) {
    EXPECT_TRUE(UsbComPorts(kVendor, kProduct).empty()) << "no key: nothing known";
    Instance(L"5&1&1", L"COM3");
    Instance(L"5&1&2", L"COM12");           // COM10 and above like the others
    Instance(L"5&1&3", L"COM255");
    Instance(L"5&1&4", L"COM0");            // out of range
    Instance(L"5&1&5", L"COM256");          // out of range
    Instance(L"5&1&6", L"LPT1");            // not a COM port
    Instance(L"5&1&7", L"com7");            // the registry's case does not matter
    Instance(L"5&1&8", L"COM9", true, REG_EXPAND_SZ);  // the value's type is not looked at
    Instance(L"5&1&9", nullptr);            // no PortName
    Instance(L"5&1&10", nullptr, false);    // no Device Parameters
    Instance(L"5&1&11", L"COM3");           // one port, two instances: listed once
    EXPECT_EQ(UsbComPorts(kVendor, kProduct), (std::vector<int>{3, 7, 9, 12, 255}));
    EXPECT_TRUE(UsbComPorts(kVendor, 0xfe02).empty()) << "another product id";
}

TEST_F(UsbRegistry, AnInstanceNameTooLongForItsPathIsSkipped) {
    Instance(std::wstring(200, L'x'), L"COM4");
    Instance(L"short", L"COM5");
    EXPECT_EQ(UsbComPorts(kVendor, kProduct), (std::vector<int>{5}));
}

TEST(ComPorts, ShortNamesToNineThenTheDeviceNamespace) {
    EXPECT_EQ(ComDevicePath(1), "COM1");
    EXPECT_EQ(ComDevicePath(9), "COM9");
    EXPECT_EQ(ComDevicePath(10), "\\\\.\\COM10");
    EXPECT_EQ(ComDevicePath(255), "\\\\.\\COM255");
    EXPECT_EQ(DeviceKey("\\\\.\\com10", "x"), "COM10");
    EXPECT_EQ(DeviceKey("COM3", "x"), "COM3");
    EXPECT_EQ(DeviceKey("C:\\port", "fallback"), "fallback");
}

TEST(ComPorts, APortThatIsNotThereFailsAsOtherFailure) {
    SerialPort port;
    EXPECT_EQ(port.Open(254, SerialSettings{}), kOpenOtherFailure);
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(port.Write("x", 1), kWriteFailed);
    char b[4];
    EXPECT_EQ(port.Read(20, b, 4, 10), 0);
    EXPECT_EQ(port.QueuedOutput(), -1);
    // No device of that name: as a bridge that the registry lists but that is
    // unplugged, nothing to explain to the user.
    EXPECT_EQ(ProbePort(ComDevicePath(254)).kind, PortProbe::Absent);
    EXPECT_EQ(PortLabel(3), "COM3") << "the device's own name: said once";
}

TEST(BridgeCalls, AHandleThatIsNoPortIsRefused) {
    BridgeIdentity id;
    EXPECT_EQ(ReadBridgeIdentity(SerialPort::kNoHandle, &id), BridgeResult::BadHandle);
    EXPECT_EQ(WriteBridgeLatch(SerialPort::kNoHandle, 1, 0), BridgeResult::BadHandle);
    TempDir dir("nbw");
    HANDLE file = CreateFileW(PathFromUtf8(dir.path() + "/f").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(WriteBridgeLatch(reinterpret_cast<std::intptr_t>(file), 1, 0), BridgeResult::BadHandle);
    CloseHandle(file);
}

// The mailslot: one message per record, the whole 296 bytes; none without a viewer.
TEST(LogChannel, RecordsReachTheViewerWholeAndInOrder) {
    std::array<unsigned char, 296> record{};
    EXPECT_FALSE(SendLogRecord(record.data(), record.size())) << "no viewer: the record is dropped";

    LogReceiver viewer;
    std::string why;
    ASSERT_TRUE(viewer.Open(&why)) << why;
    LogReceiver second;
    EXPECT_FALSE(second.Open(&why)) << "one viewer at a time";

    for (unsigned char i = 1; i <= 3; ++i) {
        record.fill(i);
        ASSERT_TRUE(SendLogRecord(record.data(), record.size()));
    }
    std::array<unsigned char, 296> got{};
    for (unsigned char i = 1; i <= 3; ++i) {
        got.fill(0);
        ASSERT_EQ(viewer.Receive(got.data(), got.size(), 1000, &why), 296) << why;
        EXPECT_EQ(got[0], i);
        EXPECT_EQ(got[295], i);
    }
    EXPECT_EQ(viewer.Receive(got.data(), got.size(), 50, &why), 0) << "silence is no record";

    // A larger message than the buffer: its size, the first bytes kept.
    std::vector<unsigned char> big(600, 7);
    ASSERT_TRUE(SendLogRecord(big.data(), big.size()));
    std::array<unsigned char, 16> small{};
    EXPECT_EQ(viewer.Receive(small.data(), small.size(), 1000, &why), 600);
    EXPECT_EQ(small[15], 7);

    viewer.Close();
    EXPECT_FALSE(SendLogRecord(record.data(), record.size())) << "the viewer has gone";
}

TEST(Files, OnlyRegularFilesOpen) {
    TempDir dir("nbw");
    std::ofstream(PathFromUtf8(dir.path() + "/plain.txt")) << "12345";
    CreateDirectoryW(PathFromUtf8(dir.path() + "/folder").c_str(), nullptr);
    struct Case {
        std::string path;
        OpenFailure want;
        const char* text;  // ErrorText, when it is ours
    };
    const Case cases[] = {
        {dir.path() + "/plain.txt", OpenFailure::None, ""},
        {dir.path() + "/missing.txt", OpenFailure::NotFound, nullptr},
        {dir.path() + "/folder", OpenFailure::NotRegular, "a folder"},
        {"NUL", OpenFailure::NotRegular, "a character device"},   // a device name is no file
        {dir.path() + "/NUL.hex", OpenFailure::NotRegular, "a character device"},
    };
    for (const auto& c : cases) {
        InputFile f;
        EXPECT_EQ(f.Open(c.path), c.want) << c.path;
        if (c.text) {
            EXPECT_EQ(f.ErrorText(), c.text) << c.path;
        }
    }
    InputFile f;
    ASSERT_EQ(f.Open(dir.path() + "/plain.txt"), OpenFailure::None);
    EXPECT_EQ(f.Size(), 5u);
    char b[8] = {};
    EXPECT_EQ(f.Read(b, sizeof b), 5);
    EXPECT_EQ(f.Read(b, sizeof b), 0);
}

TEST(Files, ReplacementIsWholeAndLeavesNoTemporary) {
    TempDir dir("nbw");
    const std::string target = dir.path() + "/FlightMsg_3.txt";
    std::ofstream(PathFromUtf8(target)) << "old";
    {
        ReplacingFile dropped;
        ASSERT_TRUE(dropped.Create(target));
        ASSERT_TRUE(dropped.Write("partial", 7));
    }  // never committed
    auto read = [&] {
        std::ifstream in(PathFromUtf8(target));
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(read(), "old");
    ReplacingFile file;
    ASSERT_TRUE(file.Create(target)) << file.ErrorText();
    ASSERT_TRUE(file.Write("new text", 8));
    ASSERT_TRUE(file.Commit()) << file.ErrorText();
    EXPECT_EQ(read(), "new text");
    int entries = 0;
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileW(PathFromUtf8(dir.path() + "/*").c_str(), &found);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    do {
        if (wcscmp(found.cFileName, L".") && wcscmp(found.cFileName, L"..")) ++entries;
    } while (FindNextFileW(h, &found));
    FindClose(h);
    EXPECT_EQ(entries, 1) << "no temporary left beside the log";
}

TEST(UpdateLock, ASecondHolderIsToldWhoHasIt) {
    TempDir dir("nbw");
    const std::string path = dir.path() + "/nimbra-update-COM3.lock";
    FileLock first, second;
    std::string text;
    ASSERT_EQ(first.Acquire(path, "nimbra-update (pid 42)", text), FileLock::Result::Taken) << text;
    EXPECT_EQ(second.Acquire(path, "Nimbra_Update (pid 43)", text), FileLock::Result::Held);
    EXPECT_EQ(text, "nimbra-update (pid 42)");
    first.Release();
    EXPECT_EQ(second.Acquire(path, "Nimbra_Update (pid 43)", text), FileLock::Result::Taken);
    EXPECT_EQ(first.Acquire(path + "-missing-folder/x", "y", text), FileLock::Result::Unavailable);
}

TEST(ProgramFiles, NamesBesideTheProgram) {
    const std::string folder = ProgramFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_NE(folder.back(), '\\');
    EXPECT_EQ(ExecutableFileName("Skelmor"), "Skelmor.exe");
    EXPECT_EQ(SharedLibraryFileName("NimbraUpdateRes"), "NimbraUpdateRes.dll");
    const DWORD attributes = GetFileAttributesW(PathFromUtf8(folder + "\\KorvatSarnUpdate.dll").c_str());
    EXPECT_NE(attributes, INVALID_FILE_ATTRIBUTES) << "the test runs beside the library it links";
    EXPECT_EQ(ProgramName(), "platform_win32_tests");
}

// The library's 8-bit text is the ANSI code page's: ASCII passes unchanged, what the
// code page cannot hold becomes '?', and a round trip of what it can hold is exact.
TEST(LibraryText, AnsiCodePageAtTheBoundary) {
    EXPECT_EQ(Utf8FromLibraryText("COM3 Korvat USB-UART Controller"), "COM3 Korvat USB-UART Controller");
    EXPECT_EQ(Utf8FromLibraryText(nullptr), "");
    const std::string outside = "\xF0\x9F\x98\x80";  // U+1F600: in no 8-bit code page
    EXPECT_EQ(LibraryTextFromUtf8(outside).find_first_not_of('?'), std::string::npos);
    char acp[2] = {static_cast<char>(0xE9), 0};      // a letter in the Western code pages
    const std::string utf8 = Utf8FromLibraryText(acp);
    EXPECT_EQ(LibraryTextFromUtf8(utf8), acp);
    EXPECT_EQ(PathFromLibraryText("C:\\fw\\Nimbra.hex").wstring(), L"C:\\fw\\Nimbra.hex");
}

// Paths cross into the library in the ANSI code page, character for character:
// Japanese folders pass in code page 932 (two bytes a character, some with '\' as
// their second byte); a character the code page lacks refuses the whole text, and
// no look-alike stands in for it.
TEST(LibraryText, ExactConversionNeverFitsALookAlike) {
    struct Case {
        const wchar_t* text;
        UINT codePage;
        const char* bytes;          // nullptr: refused
        const wchar_t* unmappable;  // the first character it lacks
    };
    const Case cases[] = {
        {L"C:\\prog\\Nimbra.hex", 932, "C:\\prog\\Nimbra.hex", nullptr},
        {L"C:\\\u30d5\u30a1\u30fc\u30e0\\Nimbra.hex", 932, "C:\\\x83\x74\x83\x40\x81\x5b\x83\x80\\Nimbra.hex", nullptr},
        {L"C:\\Users\\\u5c71\u7530\\x", 932, "C:\\Users\\\x8e\x52\x93\x63\\x", nullptr},
        {L"\u30bd\u8868", 932, "\x83\x5c\x95\x5c", nullptr},  // trail bytes that read as '\'
        {L"C:\\\u0105b", 932, nullptr, L"\u0105"},            // best fit would give 'a'
        {L"C:\\\u00a5x", 932, nullptr, L"\u00a5"},            // best fit would give '\'
        {L"C:\\\U0001F600\\x", 932, nullptr, L"\U0001F600"},  // outside the BMP: the whole pair
        {L"C:\\caf\u00e9", 1252, "C:\\caf\xe9", nullptr},
        {L"C:\\\u5c71", 1252, nullptr, L"\u5c71"},
        {L"C:\\\u5c71\U0001F600", CP_UTF8, "C:\\\xe5\xb1\xb1\xf0\x9f\x98\x80", nullptr},  // UTF-8 holds all
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "code page " << c.codePage << ", case " << (&c - cases));
        std::string out = "untouched";
        std::wstring bad;
        const bool ok = win32::NarrowExact(c.text, c.codePage, out, &bad);
        EXPECT_EQ(ok, c.bytes != nullptr);
        if (c.bytes) {
            EXPECT_EQ(out, c.bytes);
        } else {
            EXPECT_EQ(out, "untouched");
            EXPECT_EQ(bad, c.unmappable);
        }
    }
}

// A text cut for a caller's buffer ends on a whole character: never between a lead
// byte of code page 932 and its trail byte, whatever the trail byte looks like.
TEST(LibraryText, CutsEndOnWholeCharacters) {
    const std::string sjis = "a\x83\x5c\x95\x5c";  // "a" and two characters with '\' trail bytes
    EXPECT_EQ(win32::WholeCharacterBytes(sjis, 5, 932), 5u);
    EXPECT_EQ(win32::WholeCharacterBytes(sjis, 4, 932), 3u);
    EXPECT_EQ(win32::WholeCharacterBytes(sjis, 2, 932), 1u);
    EXPECT_EQ(win32::WholeCharacterBytes(sjis, 99, 932), 5u);
    EXPECT_EQ(win32::WholeCharacterBytes(sjis, 2, 1252), 2u);
    EXPECT_EQ(win32::WholeCharacterBytes("\xe5\xb1\xb1x", 2, CP_UTF8), 0u);
}

// A timer procedure is CALLBACK (stdcall on 32-bit x86), which no lambda converts to.
int ticks;
void CALLBACK CountTick(HWND, UINT, UINT_PTR, DWORD) { ++ticks; }

// With no pump registered the library dispatches the thread's own messages: a
// thread timer's ticks reach their procedure, and a WM_QUIT stays for the caller.
TEST(MessagePump, WithoutAPumpTheThreadsMessagesAreDispatched) {
    SetThreadMessagePump(nullptr, nullptr);
    ticks = 0;
    const UINT_PTR timer = SetTimer(nullptr, 0, 10, CountTick);
    ASSERT_NE(timer, 0u);
    for (int i = 0; i < 100 && ticks < 3; ++i) {
        Sleep(15);
        DispatchThreadMessages();
    }
    KillTimer(nullptr, timer);
    EXPECT_GE(ticks, 3);

    PostQuitMessage(7);
    DispatchThreadMessages();
    MSG msg;
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) << "WM_QUIT was taken";
    EXPECT_EQ(msg.wParam, 7u);

    // A registered pump replaces the library's own dispatching.
    int calls = 0;
    SetThreadMessagePump([](void* c) { ++*static_cast<int*>(c); }, &calls);
    DispatchThreadMessages();
    SetThreadMessagePump(nullptr, nullptr);
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace nimbra::platform
