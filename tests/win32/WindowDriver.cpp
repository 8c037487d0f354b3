// Drives Nimbra_Update.exe from outside, as a person would: finds its window,
// clicks its buttons, reads its status line and progress bar, answers its message
// boxes, and takes pictures of the screen. Used by the window test under Xvfb.
//
//   WindowDriver <scenario> <picture folder>
//     update     idle picture, Update, a picture while writing, wait for the
//                finished box (message 1004), its picture; check the end state;
//                Close.
//     nologger   Update with no logger: the failure box (message 1000), its
//                picture; Close.
//     quit       Update, then Close while the main firmware is written: Enter
//                answers the question (message 1005) No and the write goes on;
//                Close again, Yes: the window stays, saying that
//                it stops, until the run has ended; then message 1006 and the
//                window goes by itself.
//     missingdll the program started without the maker's CP210xRuntime.dll: a
//                box (no window) names the DLL and what to do; OK ends the program.
//     reason     Update with a Nimbra.hex the library refuses: a box says the
//                failure (message 1003) with the library's reason in words, the
//                file and the run log; the status line keeps the reason.
//
// Prints one line per event ("status: ...", "box: ...") and ends with 0 when the
// scenario went as expected, 1 otherwise.
#include <windows.h>

#include <commctrl.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "res/MessageCatalogue.h"
#include "PngWriter.h"

namespace {

constexpr int IDC_UPDATE = 1000;
constexpr int IDC_PROGRESS = 1002;
constexpr int IDC_STATUS = 1003;

std::string Utf8(const std::wstring& s) {
    if (s.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::string Catalogue(int id) {
    for (std::size_t i = 0; i < nimbra::res::kJapaneseCatalogueSize; ++i)
        if (nimbra::res::kJapaneseCatalogue[i].id == id)
            return reinterpret_cast<const char*>(nimbra::res::kJapaneseCatalogue[i].text);
    return {};
}

std::string Text(HWND hwnd) {
    wchar_t buf[1024] = {};
    GetWindowTextW(hwnd, buf, 1024);
    return Utf8(buf);
}

std::wstring ClassOf(HWND hwnd) {
    wchar_t buf[64] = {};
    GetClassNameW(hwnd, buf, 64);
    return buf;
}

// The main dialog: a top-level dialog with the Update button and the status line.
BOOL CALLBACK MatchMainDialog(HWND hwnd, LPARAM context) {
    if (ClassOf(hwnd) == L"#32770" && GetDlgItem(hwnd, IDC_UPDATE) && GetDlgItem(hwnd, IDC_STATUS)) {
        *reinterpret_cast<HWND*>(context) = hwnd;
        return FALSE;
    }
    return TRUE;
}

HWND FindMainDialog() {
    HWND found = nullptr;
    EnumWindows(MatchMainDialog, reinterpret_cast<LPARAM>(&found));
    return found;
}

// A message box of the program: a visible dialog owned by the main dialog.
struct BoxSearch {
    HWND main;
    HWND found = nullptr;
};

BOOL CALLBACK MatchBox(HWND hwnd, LPARAM context) {
    auto* s = reinterpret_cast<BoxSearch*>(context);
    if (hwnd != s->main && ClassOf(hwnd) == L"#32770" && IsWindowVisible(hwnd) && GetWindow(hwnd, GW_OWNER) == s->main) {
        s->found = hwnd;
        return FALSE;
    }
    return TRUE;
}

HWND FindBox(HWND main) {
    BoxSearch search{main};
    EnumWindows(MatchBox, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// The box's message: the texts of its static text controls (not of its icon).
BOOL CALLBACK CollectStaticText(HWND child, LPARAM context) {
    const LONG type = GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK;
    if (ClassOf(child) == L"Static" && type != SS_ICON && type != SS_BITMAP)
        *reinterpret_cast<std::string*>(context) += Text(child);
    return TRUE;
}

std::string BoxText(HWND box) {
    std::string text;
    EnumChildWindows(box, CollectStaticText, reinterpret_cast<LPARAM>(&text));
    return text;
}

void Click(HWND button) { PostMessageW(button, BM_CLICK, 0, 0); }

// Enter, as typed into the box: to the control that has the keyboard focus there.
void PressEnter(HWND box) {
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    HWND target = GetGUIThreadInfo(GetWindowThreadProcessId(box, nullptr), &info) && info.hwndFocus ? info.hwndFocus : box;
    PostMessageW(target, WM_KEYDOWN, VK_RETURN, 0x001C0001);
    PostMessageW(target, WM_KEYUP, VK_RETURN, 0xC01C0001);
}

std::string Replace(std::string text, const std::string& field, const std::string& value) {
    const auto at = text.find(field);
    return at == std::string::npos ? text : text.replace(at, field.size(), value);
}

// The screen under the given windows, as a PNG.
bool Picture(const std::wstring& path, std::initializer_list<HWND> windows) {
    RECT area{};
    bool first = true;
    for (HWND w : windows) {
        if (!w) continue;
        RECT r;
        GetWindowRect(w, &r);
        if (first) area = r;
        else UnionRect(&area, &area, &r);
        first = false;
    }
    const int width = area.right - area.left, height = area.bottom - area.top;
    if (first || width <= 0 || height <= 0) return false;
    Sleep(300);  // let the last paint reach the screen
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info{};
    info.bmiHeader = {sizeof(BITMAPINFOHEADER), width, -height, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, width, height, screen, area.left, area.top, SRCCOPY);
    GdiFlush();
    const std::size_t stride = (static_cast<std::size_t>(width) * 3 + 3) & ~std::size_t{3};
    std::vector<std::uint8_t> rgb;
    rgb.reserve(static_cast<std::size_t>(width) * 3 * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) {
        const auto* row = static_cast<const std::uint8_t*>(bits) + stride * static_cast<std::size_t>(y);
        for (int x = 0; x < width; ++x) rgb.insert(rgb.end(), {row[3 * x + 2], row[3 * x + 1], row[3 * x]});
    }
    SelectObject(memory, old);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    const bool ok = nimbra::test::WritePng(path, width, height, rgb);
    std::printf("picture: %s %dx%d\n", Utf8(path).c_str(), width, height);
    return ok;
}

int failures = 0;
void Expect(bool ok, const std::string& what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
    if (!ok) ++failures;
}

// The logo's bitmap (NimbraUpdate/res/art/logo.bmp) is drawn for 96 dpi.
constexpr int kLogoWidth = 40, kLogoHeight = 15;

BOOL CALLBACK MatchLogo(HWND child, LPARAM context) {
    if (ClassOf(child) == L"Static" && (GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == SS_BITMAP) {
        *reinterpret_cast<HWND*>(context) = child;
        return FALSE;
    }
    return TRUE;
}

// The window lays itself out at the system DPI (its manifest declares it
// DPI-aware, so Windows does not stretch it; Wine draws every program at the
// system DPI, and this driver, DPI-aware too, sees the screen's own pixels): the client area
// is the template's 211 x 103 dialog units in the template's font, "MS UI Gothic"
// 9 pt at the system DPI (whatever stands in for it on this machine), with the
// dialog units computed the way the dialog manager does; the logo is scaled to
// the same DPI. The window is in another process, so MapDialogRect cannot be asked.
void CheckGeometry(HWND main) {
    HDC dc = GetDC(nullptr);
    const int dpi = GetDeviceCaps(dc, LOGPIXELSY);
    HFONT font = CreateFontW(-MulDiv(9, dpi, 72), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, SHIFTJIS_CHARSET,
                             OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH, L"MS UI Gothic");
    HGDIOBJ old = SelectObject(dc, font);
    SIZE letters{};
    GetTextExtentPoint32W(dc, L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", 52, &letters);
    TEXTMETRICW tm{};
    GetTextMetricsW(dc, &tm);
    SelectObject(dc, old);
    DeleteObject(font);
    ReleaseDC(nullptr, dc);
    const int baseX = (letters.cx / 26 + 1) / 2, baseY = tm.tmHeight;
    const int wantX = MulDiv(211, baseX, 4), wantY = MulDiv(103, baseY, 8);
    RECT client;
    GetClientRect(main, &client);
    std::printf("%d dpi: client %ldx%ld, template %dx%d pixels (dialog base units %d, %d)\n", dpi, client.right,
                client.bottom, wantX, wantY, baseX, baseY);
    Expect(client.right == wantX && client.bottom == wantY, "client area is 211 x 103 dialog units");

    HWND logo = nullptr;
    EnumChildWindows(main, MatchLogo, reinterpret_cast<LPARAM>(&logo));
    RECT logoRect{};
    if (logo) GetClientRect(logo, &logoRect);
    std::printf("logo %ldx%ld\n", logoRect.right, logoRect.bottom);
    Expect(logo && logoRect.right == MulDiv(kLogoWidth, dpi, 96) && logoRect.bottom == MulDiv(kLogoHeight, dpi, 96),
           "the logo is scaled to the system DPI");
}

// Answers the boxes that come up until one shows `wanted` (pictured first when
// `picture` is set); false when `seconds` pass without it.
bool AwaitBox(HWND main, const std::string& wanted, const std::wstring& picture, int seconds,
              const std::string& writingPrefix = {}, const std::wstring& writingPicture = {}) {
    std::string lastStatus;
    bool writingTaken = writingPrefix.empty();
    for (int tick = 0; tick < seconds * 10; ++tick) {
        const std::string status = Text(GetDlgItem(main, IDC_STATUS));
        if (status != lastStatus) {
            std::printf("status: %s\n", status.c_str());
            lastStatus = status;
        }
        // A picture halfway through the write: the bar and the step with its percentage.
        if (!writingTaken && status.rfind(writingPrefix, 0) == 0 &&
            SendDlgItemMessageW(main, IDC_PROGRESS, PBM_GETPOS, 0, 0) >= 10) {
            Picture(writingPicture, {main});
            writingTaken = true;
        }
        if (HWND box = FindBox(main)) {
            Sleep(200);
            const std::string text = BoxText(box);
            std::printf("box: %s\n", text.c_str());
            const bool match = text == wanted;
            if (match && !picture.empty()) Picture(picture, {main, box});
            Click(GetDlgItem(box, IDOK));
            for (int i = 0; i < 50 && IsWindow(box); ++i) Sleep(100);
            if (match) return true;
        }
        Sleep(100);
    }
    return false;
}

// Answers every box that comes up within `seconds`; how many there were.
int AnswerBoxes(HWND main, int seconds) {
    int boxes = 0;
    for (int tick = 0; tick < seconds * 10; ++tick) {
        if (HWND box = FindBox(main)) {
            Sleep(200);
            std::printf("box: %s\n", BoxText(box).c_str());
            ++boxes;
            Click(GetDlgItem(box, IDOK));
            for (int i = 0; i < 50 && IsWindow(box); ++i) Sleep(100);
        }
        Sleep(100);
    }
    return boxes;
}

}  // namespace

// A box of its own, shown before any window: a visible top-level dialog that is not
// the main dialog.
BOOL CALLBACK MatchLoneBox(HWND hwnd, LPARAM context) {
    if (ClassOf(hwnd) == L"#32770" && IsWindowVisible(hwnd) && !GetDlgItem(hwnd, IDC_UPDATE) && !GetWindow(hwnd, GW_OWNER)) {
        *reinterpret_cast<HWND*>(context) = hwnd;
        return FALSE;
    }
    return TRUE;
}

int MissingDll(const std::wstring& folder) {
    HWND box = nullptr;
    for (int i = 0; i < 1200 && !box; ++i) {
        EnumWindows(MatchLoneBox, reinterpret_cast<LPARAM>(&box));
        if (!box) Sleep(100);
    }
    if (!box) {
        std::printf("FAILED: no box\n");
        return 1;
    }
    Sleep(300);
    const std::string text = BoxText(box);
    std::printf("box: %s\n", text.c_str());
    // Message 3521 for CP210xRuntime.dll, up to the program's folder.
    const std::string format = Catalogue(3521);
    const std::string said = Replace(format.substr(0, format.find("%s", format.find("%s") + 2)), "%s", "CP210xRuntime.dll");
    Expect(!said.empty() && text.rfind(said, 0) == 0, "the box names the missing CP210xRuntime.dll and where it is looked for");
    Expect(text.find("KorvatSarnComm.dll") == std::string::npos, "a DLL that is there is not named");
    Picture(folder + L"\\nimbra-update-win32-missing-dll.png", {box});
    Click(GetDlgItem(box, IDOK));
    for (int i = 0; i < 50 && IsWindow(box); ++i) Sleep(100);
    Sleep(1000);
    Expect(!IsWindow(box) && !FindMainDialog(), "OK ends the program; no window opens");
    return failures == 0 ? 0 : 1;
}

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: WindowDriver update|nologger|quit|reason|missingdll <picture folder>\n");
        return 2;
    }
    const std::wstring scenario = argv[1];
    const std::wstring folder = argv[2];
    if (scenario == L"missingdll") return MissingDll(folder);

    // The first program a fresh Wine prefix shows takes a while (font cache).
    HWND main = nullptr;
    for (int i = 0; i < 1200 && !main; ++i) {
        main = FindMainDialog();
        if (!main) Sleep(100);
    }
    if (!main) {
        std::printf("FAILED: no window\n");
        return 1;
    }
    Sleep(500);
    std::printf("caption: %s\n", Text(main).c_str());
    Expect(Text(GetDlgItem(main, IDC_STATUS)) == Catalogue(501), "the status line shows message 501");
    Expect(Text(GetDlgItem(main, IDC_UPDATE)) == "アップデート", "the Update button is Japanese");

    if (scenario == L"update") {
        CheckGeometry(main);
        Picture(folder + L"\\nimbra-update-win32-idle.png", {main});
        Click(GetDlgItem(main, IDC_UPDATE));
        const bool done = AwaitBox(main, Catalogue(1004), folder + L"\\nimbra-update-win32-finished.png", 600,
                                   Catalogue(2007).substr(0, Catalogue(2007).find('[')),
                                   folder + L"\\nimbra-update-win32-writing.png");
        Expect(done, "the update ended with message 1004");
        Expect(Text(GetDlgItem(main, IDC_STATUS)) == Catalogue(1004), "the status line shows message 1004");
        Expect(SendDlgItemMessageW(main, IDC_PROGRESS, PBM_GETPOS, 0, 0) == 100, "the bar stands at 100");
        Expect(IsWindowEnabled(GetDlgItem(main, IDC_UPDATE)) != FALSE, "the Update button is enabled again");
    } else if (scenario == L"nologger") {
        // The system menu's About command (IDM_ABOUTBOX) opens the About box.
        PostMessageW(main, WM_SYSCOMMAND, 0x0010, 0);
        Expect(AwaitBox(main, "Nimbra_Update, Version 1.00", L"", 10), "the About item opens the About box");

        Click(GetDlgItem(main, IDC_UPDATE));
        Expect(AwaitBox(main, Catalogue(1000), folder + L"\\nimbra-update-win32-failure.png", 60),
               "no logger: message 1000 in a box");
        // The only port the registry names belongs to a bridge that is unplugged:
        // nothing to explain, no second box.
        Expect(AnswerBoxes(main, 3) == 0, "no box follows for the port of an unplugged bridge");
    } else if (scenario == L"reason") {
        Click(GetDlgItem(main, IDC_UPDATE));
        // The failure with its reason: "アップデート失敗(-3)", then "理由: ..." naming the file.
        const std::string failed = Replace(Catalogue(1003), "%d", "-3") + "\n";
        const std::string reason = Replace(Catalogue(3200), "%s", "");
        bool explained = false;
        for (int tick = 0; tick < 600 && !explained; ++tick) {
            if (HWND box = FindBox(main)) {
                Sleep(200);
                const std::string text = BoxText(box);
                std::printf("box: %s\n", text.c_str());
                if (text.rfind(failed + reason, 0) == 0 && text.find("Nimbra.hex") != std::string::npos) {
                    explained = true;
                    Expect(text.find(Replace(Catalogue(3201), "%s", "")) != std::string::npos, "the box names the run log");
                    Picture(folder + L"\\nimbra-update-win32-reason.png", {main, box});
                }
                Click(GetDlgItem(box, IDOK));
                for (int i = 0; i < 50 && IsWindow(box); ++i) Sleep(100);
            }
            Sleep(100);
        }
        Expect(explained, "the failure's box says the library's reason and names Nimbra.hex");
        const std::string status = Text(GetDlgItem(main, IDC_STATUS));
        std::printf("status: %s\n", status.c_str());
        Expect(status.rfind(failed + reason, 0) == 0, "the status line keeps the reason under the failure");
    } else if (scenario == L"quit") {
        Click(GetDlgItem(main, IDC_UPDATE));
        const std::string writing = Catalogue(2007).substr(0, Catalogue(2007).find('['));
        bool asked = false, stopping = false, told = false, keptOn = false;
        int questions = 0, positionAtNo = 0;
        std::string lastStatus;
        for (int tick = 0; tick < 1200 && IsWindow(main); ++tick) {
            const std::string status = Text(GetDlgItem(main, IDC_STATUS));
            if (status != lastStatus) std::printf("status: %s\n", (lastStatus = status).c_str());
            const int position = static_cast<int>(SendDlgItemMessageW(main, IDC_PROGRESS, PBM_GETPOS, 0, 0));
            // First at 10 %; after the No, once the write has gone on.
            if (!asked && status.rfind(writing, 0) == 0 && position >= (questions == 0 ? 10 : positionAtNo + 5)) {
                if (questions == 1) keptOn = true;
                Click(GetDlgItem(main, IDOK));
                asked = true;
            }
            if (questions == 2 && status.find(Catalogue(3210)) != std::string::npos) stopping = true;
            if (HWND box = FindBox(main)) {
                Sleep(200);
                const std::string text = BoxText(box);
                std::printf("box: %s\n", text.c_str());
                if (text == Catalogue(1005) && ++questions == 1) {
                    // Enter takes the default answer, which must be No. (Wine's box
                    // does not answer DM_GETDEFID: what Enter does is what counts.)
                    PressEnter(box);
                    positionAtNo = position;
                    asked = false;
                } else if (text == Catalogue(1005)) {
                    Click(GetDlgItem(box, IDYES));
                } else {
                    if (text == Catalogue(1006)) {
                        told = IsWindowVisible(main) != FALSE;
                        Picture(folder + L"\\nimbra-update-win32-stopped.png", {main, box});
                    }
                    Click(GetDlgItem(box, IDOK));
                }
                for (int i = 0; i < 50 && IsWindow(box); ++i) Sleep(100);
            }
            Sleep(100);
        }
        Expect(keptOn, "Enter answered the question No: the write went on");
        Expect(questions == 2, "Close was pressed twice during the write");
        Expect(stopping, "the window said that it stops");
        Expect(told, "message 1006 came while the window stood");
        Expect(!IsWindow(main), "the window went by itself once the run had ended");
        return failures == 0 ? 0 : 1;
    } else {
        std::fprintf(stderr, "unknown scenario\n");
        return 2;
    }

    Click(GetDlgItem(main, IDOK));
    for (int i = 0; i < 100 && IsWindow(main); ++i) Sleep(100);
    Expect(!IsWindow(main), "Close ends the program");
    return failures == 0 ? 0 : 1;
}
