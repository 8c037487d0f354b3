// 32-bit x86 calls into DLLs of unknown or stdcall convention, run under qemu-i386:
//  - NimbraForeignCall against cdecl and stdcall callees of 1 to 5 arguments:
//    arguments, result, an aligned stack, ESP and the callee-saved registers
//    as they were;
//  - the program's wrappers of the maker's ten functions (the code the i686
//    Windows build links), through their slots, against both conventions;
//  - the bridge runtime's declarations: stdcall, so ESP is right after each call.
// Exit 0 when all holds; every failure is printed.
#include "BridgeCalls.h"
#include "Callees.h"
#include "Probe.h"

#include "maker/win32/ForeignCall.h"
#include "maker/KorvatSarnComm.h"
#include "maker/KorvatSarnUsbSerialEx.h"

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <vector>

using namespace i386test;

// The slots the wrappers call through (on Windows the import address table's).
extern "C" {
const void* maker_KorvatSarn_GetSerial;
const void* maker_KorvatSarn_OpenUSBComm;
const void* maker_KorvatSarn_SendComm;
const void* maker_KorvatSarn_RecvComm;
const void* maker_KorvatSarn_CloseComm;
const void* maker_KorvatSarnUsbSerialEx_OpenComm;
const void* maker_KorvatSarnUsbSerialEx_ReadCommWait;
const void* maker_KorvatSarnUsbSerialEx_WriteComm;
const void* maker_KorvatSarnUsbSerialEx_FlushComm;
const void* maker_KorvatSarnUsbSerialEx_CloseComm;
}

namespace i386test {
Seen g_bridgeSeen;
int RecordBridge(const void* first, std::initializer_list<std::uint32_t> args) {
    g_bridgeSeen = Seen{};
    g_bridgeSeen.count = static_cast<int>(args.size());
    int i = 0;
    for (std::uint32_t a : args) g_bridgeSeen.args[i++] = a;
    g_bridgeSeen.firstArgAt = reinterpret_cast<std::uintptr_t>(first);
    return 0x1A7C + g_bridgeSeen.count;
}
}  // namespace i386test

namespace {

int g_failures = 0;

void Expect(bool ok, const char* what, const char* name, long got, long want) {
    if (ok) return;
    ++g_failures;
    std::printf("FAIL %s: %s: got 0x%lx, want 0x%lx\n", name, what, got, want);
}

void CheckAfter(const char* name, const AfterCall& a, const std::vector<std::uint32_t>& want) {
    const int n = static_cast<int>(want.size());
    Expect(a.eax == static_cast<std::uint32_t>(Answer(want.data(), n)), "result", name, a.eax,
           Answer(want.data(), n));
    Expect(g_seen.count == n, "argument count", name, g_seen.count, n);
    for (int i = 0; i < n && i < g_seen.count; ++i) Expect(g_seen.args[i] == want[i], "argument", name, g_seen.args[i], want[i]);
    Expect(g_seen.firstArgAt % 16 == 0, "stack aligned to 16 at the call", name, g_seen.firstArgAt % 16, 0);
    Expect(a.espMoved == 0, "ESP after the call", name, a.espMoved, 0);
    Expect(a.ebx == kMarkEbx, "EBX kept", name, a.ebx, kMarkEbx);
    Expect(a.esi == kMarkEsi, "ESI kept", name, a.esi, kMarkEsi);
    Expect(a.edi == kMarkEdi, "EDI kept", name, a.edi, kMarkEdi);
    Expect(a.ebp == kMarkEbp, "EBP kept", name, a.ebp, kMarkEbp);
}

// NimbraForeignCall(callee, args, n) as the wrappers call it.
void CheckThunk(const char* name, const void* callee, const std::vector<std::uint32_t>& args) {
    g_seen = Seen{};
    const std::uint32_t thunkArgs[] = {static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(callee)),
                                       static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(args.data())),
                                       static_cast<std::uint32_t>(args.size())};
    CheckAfter(name, ProbeCdeclCall(reinterpret_cast<const void*>(&NimbraForeignCall), thunkArgs, 3), args);
}

// A wrapper as the program calls it; `want` are the words the maker's function must find.
void CheckWrapper(const char* name, const void* wrapper, const std::vector<std::uint32_t>& args,
                  const std::vector<std::uint32_t>& want) {
    g_seen = Seen{};
    CheckAfter(name, ProbeCdeclCall(wrapper, args.data(), static_cast<int>(args.size())), want);
}

struct Wrapper {
    const char* name;
    const void* function;  // the program's wrapper, a cdecl function
    const void** slot;
    std::vector<std::uint32_t> args;  // as the program passes them
    std::vector<std::uint32_t> want;  // as the maker's function must find them
};

template <class F>
const void* Address(F* f) {
    return reinterpret_cast<const void*>(f);
}

}  // namespace

int main() {
    // The thunk alone, as the wrappers use it.
    for (int n = 1; n <= 5; ++n) {
        std::vector<std::uint32_t> args;
        for (int i = 0; i < n; ++i) args.push_back(0xA0000000u + static_cast<std::uint32_t>(n * 16 + i));
        char name[48];
        std::snprintf(name, sizeof name, "cdecl callee, %d arguments", n);
        CheckThunk(name, kCdecl[n - 1], args);
        std::snprintf(name, sizeof name, "stdcall callee, %d arguments", n);
        CheckThunk(name, kStdcall[n - 1], args);
    }

    // The wrappers, called the way the program calls them (cdecl), reach the
    // maker's function whichever convention it has.
    std::uint32_t serials[4] = {};
    unsigned char bytes[16] = {};
    const auto p = [](const void* q) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(q)); };
    const std::vector<Wrapper> wrappers = {
        // uint16_t productId: widened with zeros, whatever the high half of the caller's word.
        {"KorvatSarn_GetSerial", Address(&KorvatSarn_GetSerial), &maker_KorvatSarn_GetSerial,
         {p(serials), 256, 0xFFFF8D5Eu, 0xFFFFFFFFu}, {p(serials), 256, 0x8D5E, 0xFFFFFFFFu}},
        {"KorvatSarn_OpenUSBComm", Address(&KorvatSarn_OpenUSBComm), &maker_KorvatSarn_OpenUSBComm,
         {0x1234}, {0x1234}},
        {"KorvatSarn_SendComm", Address(&KorvatSarn_SendComm), &maker_KorvatSarn_SendComm,
         {0x1234, p(bytes), 20}, {0x1234, p(bytes), 20}},
        {"KorvatSarn_RecvComm", Address(&KorvatSarn_RecvComm), &maker_KorvatSarn_RecvComm,
         {0x1234, p(bytes), 512, 3}, {0x1234, p(bytes), 512, 3}},
        {"KorvatSarn_CloseComm", Address(&KorvatSarn_CloseComm), &maker_KorvatSarn_CloseComm,
         {0xFFFFFFFEu}, {0xFFFFFFFEu}},
        {"KorvatSarnUsbSerialEx_OpenComm", Address(&KorvatSarnUsbSerialEx_OpenComm),
         &maker_KorvatSarnUsbSerialEx_OpenComm, {3, 16384, 16384, 115200, p(serials)},
         {3, 16384, 16384, 115200, p(serials)}},
        {"KorvatSarnUsbSerialEx_ReadCommWait", Address(&KorvatSarnUsbSerialEx_ReadCommWait),
         &maker_KorvatSarnUsbSerialEx_ReadCommWait, {0x00C0FFEE, 80000, p(bytes), 3, 100},
         {0x00C0FFEE, 80000, p(bytes), 3, 100}},
        {"KorvatSarnUsbSerialEx_WriteComm", Address(&KorvatSarnUsbSerialEx_WriteComm),
         &maker_KorvatSarnUsbSerialEx_WriteComm, {0x00C0FFEE, p(bytes), 2063}, {0x00C0FFEE, p(bytes), 2063}},
        {"KorvatSarnUsbSerialEx_FlushComm", Address(&KorvatSarnUsbSerialEx_FlushComm),
         &maker_KorvatSarnUsbSerialEx_FlushComm, {0x00C0FFEE, 1}, {0x00C0FFEE, 1}},
        {"KorvatSarnUsbSerialEx_CloseComm", Address(&KorvatSarnUsbSerialEx_CloseComm),
         &maker_KorvatSarnUsbSerialEx_CloseComm, {0x00C0FFEE}, {0x00C0FFEE}},
    };
    for (const char* convention : {"cdecl", "stdcall"}) {
        const Callee* callees = convention[0] == 'c' ? kCdecl : kStdcall;
        for (const Wrapper& w : wrappers) {
            *w.slot = callees[w.want.size() - 1];
            char name[80];
            std::snprintf(name, sizeof name, "%s to a %s DLL", w.name, convention);
            CheckWrapper(name, w.function, w.args, w.want);
        }
    }

    // The bridge runtime: our declarations are stdcall, as its functions are.
    std::int32_t moved = -1;
    unsigned char length = 128;
    int r = CallWriteLatch(7, 3, 2, &moved);
    Expect(moved == 0, "ESP after the call", "CP210xRT_WriteLatch", moved, 0);
    Expect(r == 0x1A7C + 3 && g_bridgeSeen.args[0] == 7 && g_bridgeSeen.args[1] == 3 && g_bridgeSeen.args[2] == 2,
           "arguments and result", "CP210xRT_WriteLatch", r, 0x1A7C + 3);
    r = CallProductString(7, bytes, &length, &moved);
    Expect(moved == 0, "ESP after the call", "CP210xRT_GetDeviceProductString", moved, 0);
    Expect(r == 0x1A7C + 4 && g_bridgeSeen.args[1] == p(bytes) && g_bridgeSeen.args[2] == p(&length) &&
               g_bridgeSeen.args[3] == 1,
           "arguments and result", "CP210xRT_GetDeviceProductString", r, 0x1A7C + 4);
    r = CallSerialNumber(7, bytes, &length, &moved);
    Expect(moved == 0, "ESP after the call", "CP210xRT_GetDeviceSerialNumber", moved, 0);
    Expect(r == 0x1A7C + 4, "result", "CP210xRT_GetDeviceSerialNumber", r, 0x1A7C + 4);

    if (g_failures != 0) {
        std::printf("%d failed checks\n", g_failures);
        return 1;
    }
    std::printf("ok: 10 thunk calls, 20 wrapper calls, 3 bridge runtime calls\n");
    return 0;
}
