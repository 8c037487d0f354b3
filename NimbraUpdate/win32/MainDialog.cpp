#include "win32/MainDialog.h"

#include <commctrl.h>

#include <algorithm>

#include "common/AppHelpers.h"
#include "core/Explain.h"
#include "res/win32/resource.h"

namespace nimbra::win32 {

namespace {

std::wstring Wide(const std::string& utf8) {
    const std::u16string units = Utf8ToUtf16(utf8);
    return {units.begin(), units.end()};
}

// A box asked for by another thread (the network-module worker), shown on the
// UI thread. lParam: a heap copy of the box's shared pointer, freed by the receiver.
constexpr UINT WM_APP_SHOWBOX = WM_APP + 1;

// Message boxes carry the program's name, taken from the executable's file name.
std::wstring ProgramName() {
    wchar_t path[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring name(path, n < MAX_PATH ? n : 0);
    if (const auto slash = name.find_last_of(L"\\/"); slash != std::wstring::npos) name.erase(0, slash + 1);
    if (const auto dot = name.find_last_of(L'.'); dot != std::wstring::npos) name.erase(dot);
    return name.empty() ? L"Nimbra_Update" : name;
}

// The template's font may be stood in for by a wider one (a machine without it,
// Wine): a one-line label then keeps its position and takes the room its text
// needs, rather than wrapping into a second line that its height cuts off.
BOOL CALLBACK FitLabel(HWND child, LPARAM) {
    wchar_t cls[16] = {};
    GetClassNameW(child, cls, 16);
    const LONG style = GetWindowLongW(child, GWL_STYLE);
    if (lstrcmpiW(cls, L"Static") != 0 || (style & SS_TYPEMASK) != SS_LEFT || GetDlgCtrlID(child) == IDC_STATUS)
        return TRUE;
    wchar_t text[256] = {};
    const int n = GetWindowTextW(child, text, 256);
    if (n <= 0) return TRUE;
    HDC dc = GetDC(child);
    HGDIOBJ old = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(child, WM_GETFONT, 0, 0)));
    SIZE size{};
    GetTextExtentPoint32W(dc, text, n, &size);
    SelectObject(dc, old);
    ReleaseDC(child, dc);
    RECT rect;
    GetClientRect(child, &rect);
    if (size.cx > rect.right && rect.bottom < 2 * size.cy)
        SetWindowPos(child, nullptr, 0, 0, size.cx + 1, rect.bottom, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    return TRUE;
}

void FitLabels(HWND dialog) { EnumChildWindows(dialog, FitLabel, 0); }

// Dialog units and the dialog's font scale with the system DPI; a bitmap does
// not. The logo, drawn for 96 dpi, is stretched to the same scale (smoothly) and
// put in the place of the template's. Returns the new bitmap (the caller's to
// delete once the window is gone), or null at 96 dpi or when it cannot be made.
HBITMAP ScaleLogo(HWND dialog) {
    HWND logo = nullptr;
    for (HWND child = GetWindow(dialog, GW_CHILD); child && !logo; child = GetWindow(child, GW_HWNDNEXT))
        if ((GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == SS_BITMAP) logo = child;
    if (!logo) return nullptr;
    HDC screen = GetDC(dialog);
    const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
    auto original = reinterpret_cast<HBITMAP>(SendMessageW(logo, STM_GETIMAGE, IMAGE_BITMAP, 0));
    BITMAP bm{};
    HBITMAP scaled = nullptr;
    if (original && dpi != 96 && GetObjectW(original, sizeof bm, &bm)) {
        const int width = MulDiv(bm.bmWidth, dpi, 96), height = MulDiv(bm.bmHeight, dpi, 96);
        HDC from = CreateCompatibleDC(screen), to = CreateCompatibleDC(screen);
        scaled = CreateCompatibleBitmap(screen, width, height);
        if (from && to && scaled) {
            HGDIOBJ oldFrom = SelectObject(from, original), oldTo = SelectObject(to, scaled);
            SetStretchBltMode(to, HALFTONE);
            SetBrushOrgEx(to, 0, 0, nullptr);
            const BOOL drawn = StretchBlt(to, 0, 0, width, height, from, 0, 0, bm.bmWidth, bm.bmHeight, SRCCOPY);
            SelectObject(from, oldFrom);
            SelectObject(to, oldTo);
            if (!drawn) {
                DeleteObject(scaled);
                scaled = nullptr;
            }
        } else if (scaled) {
            DeleteObject(scaled);
            scaled = nullptr;
        }
        if (from) DeleteDC(from);
        if (to) DeleteDC(to);
    }
    ReleaseDC(dialog, screen);
    if (!scaled) return nullptr;
    // The control resizes itself to the bitmap; the one it loaded is no longer drawn.
    auto previous = reinterpret_cast<HBITMAP>(
        SendMessageW(logo, STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(scaled)));
    if (previous && previous != scaled) DeleteObject(previous);
    return scaled;
}

// The window has no owner to centre on: it opens in the middle of the work area,
// where its message boxes open too.
void CenterOnWorkArea(HWND hwnd) {
    RECT work, rect;
    if (!SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0) || !GetWindowRect(hwnd, &rect)) return;
    const int x = work.left + (work.right - work.left - (rect.right - rect.left)) / 2;
    const int y = work.top + (work.bottom - work.top - (rect.bottom - rect.top)) / 2;
    SetWindowPos(hwnd, nullptr, std::max(x, static_cast<int>(work.left)), std::max(y, static_cast<int>(work.top)), 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

INT_PTR CALLBACK AboutProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM) {
    if (message == WM_INITDIALOG) {
        FitLabels(hwnd);
        return TRUE;
    }
    if (message == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
        EndDialog(hwnd, LOWORD(wParam));
        return TRUE;
    }
    return FALSE;
}

}  // namespace

MainDialog::MainDialog(HMODULE resources, UpdateServices services, UpdateSettings settings)
    : resources_(resources),
      uiThread_(GetCurrentThreadId()),
      boxCaption_(ProgramName()),
      core_(std::make_unique<UpdateCore>(*this, std::move(services), std::move(settings))),
      boxes_([this](std::function<void()> job) { return PostToWindow(std::move(job)); },
             [this](const std::string& text, BoxStyle style) { return ShowBoxHere(text, style); }) {
    icon_ = LoadIconW(resources_, MAKEINTRESOURCEW(IDR_MAINFRAME));
    smallIcon_ = static_cast<HICON>(LoadImageW(resources_, MAKEINTRESOURCEW(IDR_MAINFRAME), IMAGE_ICON,
                                               GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
}

MainDialog::~MainDialog() {
    boxes_.Close();
    SetActiveView(nullptr);
    if (logo_) DeleteObject(logo_);
}

INT_PTR MainDialog::Run() {
    const INT_PTR result = DialogBoxParamW(resources_, MAKEINTRESOURCEW(IDD_MAIN_DIALOG), nullptr, DialogProc,
                                           reinterpret_cast<LPARAM>(this));
    // Boxes that the worker waits on are answered, then its boxes no longer reach
    // this window.
    boxes_.Close();
    SetActiveView(nullptr);
    {
        std::lock_guard lock(hwndMutex_);
        hwnd_ = nullptr;
    }
    return result;
}

INT_PTR CALLBACK MainDialog::DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<MainDialog*>(GetWindowLongPtrW(hwnd, DWLP_USER));
    if (message == WM_INITDIALOG) {
        self = reinterpret_cast<MainDialog*>(lParam);
        SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
        std::lock_guard lock(self->hwndMutex_);  // other threads read it to post their boxes
        self->hwnd_ = hwnd;
    }
    return self ? self->OnMessage(message, wParam, lParam) : FALSE;
}

INT_PTR MainDialog::OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG:
        OnInitDialog();
        return TRUE;  // the focus goes to the first tab stop, the Close button
    case WM_COMMAND:
        OnCommand(LOWORD(wParam), HIWORD(wParam));
        AfterCoreEvent();
        return TRUE;
    case WM_TIMER:
        core_->OnTimer(static_cast<int>(wParam));
        AfterCoreEvent();
        return FALSE;
    case WM_SYSCOMMAND:
        if ((wParam & 0xFFF0) == IDM_ABOUTBOX) {
            DialogBoxParamW(resources_, MAKEINTRESOURCEW(IDD_ABOUTBOX), hwnd_, AboutProc, 0);
            return TRUE;
        }
        return FALSE;
    case WM_PAINT:
        return OnPaint() ? TRUE : FALSE;
    case WM_QUERYDRAGICON:
        return reinterpret_cast<INT_PTR>(icon_);
    case WM_APP_SHOWBOX: {  // a box another thread asked for (BoxMailbox)
        auto* holder = reinterpret_cast<std::function<void()>*>(lParam);
        const std::function<void()> job = std::move(*holder);
        delete holder;
        job();
        return TRUE;
    }
    default:
        return FALSE;
    }
}

void MainDialog::OnInitDialog() {
    // The About item: a separator and the catalogue's text, unless the text is missing.
    if (HMENU menu = GetSystemMenu(hwnd_, FALSE)) {
        const std::wstring about = Wide(LoadMessage(IDS_ABOUTBOX));
        if (!about.empty()) {
            AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
            AppendMenuW(menu, MF_STRING, IDM_ABOUTBOX, about.c_str());
        }
    }
    SendMessageW(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_));
    SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(smallIcon_ ? smallIcon_ : icon_));
    SendDlgItemMessageW(hwnd_, IDC_PROGRESS, PBM_SETRANGE32, 0, 100);
    logo_ = ScaleLogo(hwnd_);
    FitLabels(hwnd_);
    CenterOnWorkArea(hwnd_);
    SetActiveView(this);
    core_->OnInitDialog();
}

// Minimised, the window shows the program icon centred.
bool MainDialog::OnPaint() {
    if (!IsIconic(hwnd_)) return false;
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd_, &ps);
    SendMessageW(hwnd_, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
    RECT rect;
    GetClientRect(hwnd_, &rect);
    const int x = (rect.right - rect.left - GetSystemMetrics(SM_CXICON) + 1) / 2;
    const int y = (rect.bottom - rect.top - GetSystemMetrics(SM_CYICON) + 1) / 2;
    DrawIcon(dc, x, y, icon_);
    EndPaint(hwnd_, &ps);
    return true;
}

void MainDialog::OnCommand(int id, int code) {
    if (id == IDC_UPDATE && code == BN_CLICKED) {
        if (!core_->SequenceRunning()) explained_ = false;
        core_->OnBnClickedUpdate();
    } else if (id == IDOK || id == IDCANCEL) {
        // Esc, Alt+F4 and the close box arrive as IDCANCEL: while an update runs
        // they ask the Close button's question rather than cut the write off. Yes
        // stops the run; the window stays, saying so, until the core ends it.
        if (core_->OnBnClickedOk()) End(id);
        else if (core_->Closing() && hwnd_) {
            EnableWindow(GetDlgItem(hwnd_, IDOK), FALSE);
            EnableWindow(GetDlgItem(hwnd_, IDC_UPDATE), FALSE);
        }
    }
}

// Once a run has ended, what failed is said in words, as the command line says it:
// the library's reason, the file, the run log, and where a run log could not go.
void MainDialog::AfterCoreEvent() {
    if (explained_ || !hwnd_ || core_->SequenceRunning() || core_->Closing() ||
        core_->LastOutcome() == core::Outcome::None || !IsWindowVisible(hwnd_))
        return;
    explained_ = true;
    wchar_t status[2048] = {};
    const UINT n = GetDlgItemTextW(hwnd_, IDC_STATUS, status, 2048);
    core::ExplainOutcome(*this, core_->LastRun(), Utf16ToUtf8(reinterpret_cast<const char16_t*>(status), n));
}

void MainDialog::End(INT_PTR result) {
    core_->OnDialogEnded();
    ::EndDialog(hwnd_, result);
}

void MainDialog::EndDialog() { End(IDOK); }

void MainDialog::SetStatusText(const std::string& text) { SetDlgItemTextW(hwnd_, IDC_STATUS, Wide(text).c_str()); }

void MainDialog::SetProgressPos(int pos) { SendDlgItemMessageW(hwnd_, IDC_PROGRESS, PBM_SETPOS, pos, 0); }

void MainDialog::EnableUpdateButton(bool enable) { EnableWindow(GetDlgItem(hwnd_, IDC_UPDATE), enable); }

void MainDialog::SetCaption(const std::string& text) { SetWindowTextW(hwnd_, Wide(text).c_str()); }

void MainDialog::StartTimer(int id, int periodMs) {
    SetTimer(hwnd_, static_cast<UINT_PTR>(id), static_cast<UINT>(periodMs), nullptr);
}

// KillTimer also drops a tick already queued, so a killed timer never fires again.
void MainDialog::KillTimer(int id) { ::KillTimer(hwnd_, static_cast<UINT_PTR>(id)); }

void MainDialog::PumpMessages() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            // Not ours to consume: the loop that owns the thread ends on it.
            PostQuitMessage(static_cast<int>(msg.wParam));
            return;
        }
        if (hwnd_ && IsDialogMessageW(hwnd_, &msg)) continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

BoxAnswer MainDialog::ShowMessageBox(const std::string& text, BoxStyle style) {
    if (GetCurrentThreadId() == uiThread_) return ShowBoxHere(text, style);
    return boxes_.Ask(text, style);
}

BoxAnswer MainDialog::ShowBoxHere(const std::string& text, BoxStyle style) {
    UINT type = MB_OK | MB_ICONINFORMATION;
    if (style == BoxStyle::Ok) type = MB_OK | MB_ICONEXCLAMATION;
    // The one question (quit during the update) takes No unless Yes is chosen:
    // Enter must not stop a write.
    if (style == BoxStyle::YesNo) type = MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2;
    const int result = MessageBoxW(hwnd_, Wide(text).c_str(), boxCaption_.c_str(), type);
    if (style != BoxStyle::YesNo) return BoxAnswer::Ok;
    return result == IDYES ? BoxAnswer::Yes : BoxAnswer::No;
}

// Called by BoxMailbox on the asking thread: the job runs on the UI thread, unless
// the window is not (or no longer) there.
bool MainDialog::PostToWindow(std::function<void()> job) {
    HWND window;
    {
        std::lock_guard lock(hwndMutex_);
        window = hwnd_;
    }
    if (!window) return false;
    auto* holder = new std::function<void()>(std::move(job));
    if (!PostMessageW(window, WM_APP_SHOWBOX, 0, reinterpret_cast<LPARAM>(holder))) {
        delete holder;
        return false;
    }
    return true;
}

}  // namespace nimbra::win32
