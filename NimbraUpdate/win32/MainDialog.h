// The main dialog IDD_MAIN_DIALOG as a Win32 dialog created from the resource
// template: shows the core's status, progress and boxes, runs its timers with
// SetTimer and dispatches the thread's messages when the core asks.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/DialogView.h"
#include "core/BoxMailbox.h"
#include "core/UpdateCore.h"

namespace nimbra::win32 {

// What the window shows and drives, from the core.
using core::BoxMailbox;
using core::UpdateCore;
using core::UpdateServices;
using core::UpdateSettings;

class MainDialog : public DialogView {
public:
    // `resources`: the module that holds the templates, icon and logo (the
    // satellite library, or the program itself); `settings` the core's.
    MainDialog(HMODULE resources, UpdateServices services, UpdateSettings settings = {});
    MainDialog(const MainDialog&) = delete;
    MainDialog& operator=(const MainDialog&) = delete;
    ~MainDialog() override;

    // Runs the dialog modally until it ends; returns how it ended (IDOK, IDCANCEL).
    INT_PTR Run();

    // DialogView.
    void SetStatusText(const std::string& text) override;
    void SetProgressPos(int pos) override;
    void EnableUpdateButton(bool enable) override;
    BoxAnswer ShowMessageBox(const std::string& text, BoxStyle style) override;
    void StartTimer(int id, int periodMs) override;
    void KillTimer(int id) override;
    void PumpMessages() override;
    void SetCaption(const std::string& text) override;
    // The core ends the window once a close that waited for a stop may happen.
    void EndDialog() override;

private:
    static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR OnMessage(UINT message, WPARAM wParam, LPARAM lParam);
    void OnInitDialog();
    bool OnPaint();
    void OnCommand(int id, int code);
    void End(INT_PTR result);
    void AfterCoreEvent();
    BoxAnswer ShowBoxHere(const std::string& text, BoxStyle style);
    bool PostToWindow(std::function<void()> job);

    HMODULE resources_;
    std::mutex hwndMutex_;
    HWND hwnd_ = nullptr;  // changed under hwndMutex_: the worker posts its boxes to it
    HICON icon_ = nullptr;
    HICON smallIcon_ = nullptr;
    HBITMAP logo_ = nullptr;  // the logo at the system DPI, when that is not 96
    DWORD uiThread_;
    std::wstring boxCaption_;
    std::unique_ptr<UpdateCore> core_;
    BoxMailbox boxes_;  // the boxes of other threads (the worker's)
    bool explained_ = true;  // the last run's end has been explained
};

}  // namespace nimbra::win32
