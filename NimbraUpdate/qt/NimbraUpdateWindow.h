// The main dialog IDD_MAIN_DIALOG as a Qt 6 window: lays out the template in
// dialog units, shows the core's status, progress and boxes, and runs its timers.
#pragma once

#include <QDialog>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/DialogView.h"
#include "core/BoxMailbox.h"
#include "core/UpdateCore.h"

class QDragEnterEvent;
class QDropEvent;
class QFileSystemWatcher;
class QFileDialog;
class QLabel;
class QMessageBox;
class QMimeData;
class QProgressBar;
class QPushButton;
class QTimer;

namespace nimbra::qt {

// What the window shows and drives, from the core.
using core::BoxMailbox;
using core::UpdateCore;
using core::UpdateServices;
using core::UpdateSettings;

// Dialog units of the template's font, converted to pixels as Windows converts
// them, so the window keeps the Win32 dialog's layout (a quarter of the base width, an eighth of the base height). The
// template's font is a Japanese UI font whose character cell is one em high and
// whose half-width letters are half an em wide (9 pt at 96 dpi: 12 px, base units
// 6 x 12, the dialog 317 x 155 px). The font that stands in for it here has a
// taller cell and wider Latin letters (Noto Sans CJK JP: 17 px, 7 px: 369 x 219),
// as Wine's stand-ins have a 13-px cell (IPAGothic 317 x 167, IPA P Gothic 369 x
// 167); both bases are therefore taken from the em, which keeps the template's
// size and proportions at any dpi.
struct DialogUnits {
    int baseX = 0;
    int baseY = 0;
    int X(int dlu) const { return (dlu * baseX + 2) / 4; }
    int Y(int dlu) const { return (dlu * baseY + 4) / 8; }
};
DialogUnits MeasureDialogUnits(const QFont& font);
// The template's font: a 9-point Japanese UI font.
QFont DialogFont();

// Qt's own texts (the folder dialog's) in the language of the run ("ja"); English
// needs nothing. False when Qt's translations are not installed.
bool UseQtTranslations(const std::string& language);

// The firmware folder chosen in the window last time (empty: none), and remembering one.
std::string RememberedFolder();
void RememberFolder(const std::string& folder);

class NimbraUpdateWindow : public QDialog, public DialogView {
    Q_OBJECT
public:
    // `settings`: the core's (UpdateCore.h); its firmware folder is the window's
    // first (empty: the program's own).
    explicit NimbraUpdateWindow(UpdateServices services, UpdateSettings settings = {}, QWidget* parent = nullptr);
    ~NimbraUpdateWindow() override;

    // Runs the core's start-up (caption, status line, log viewer) and makes this
    // the view that boxes of every thread go to.
    void Start();

    // The folder the firmware files are read from (the core's program folder).
    // Empty: none chosen yet; the Update button then asks for one first. Until
    // one is set the folder is the one the program had when the window was made.
    // While the folder lacks a file an update from it needs, Update is disabled and
    // the status line names what is missing.
    void SetFirmwareFolder(const std::string& folder);
    const std::string& FirmwareFolder() const { return folder_; }
    // The folder dialog; a folder chosen there becomes the firmware folder and is
    // remembered. False when none was chosen.
    bool ChooseFolder();
    // A close without a question (a signal, the session ending): see UpdateCore.
    // Boxes up at the time are dismissed.
    void RequestClose();

    // DialogView.
    void SetStatusText(const std::string& text) override;
    void SetProgressPos(int pos) override;
    void SetWholeProgress(int percent) override;
    void EnableUpdateButton(bool enable) override;
    BoxAnswer ShowMessageBox(const std::string& text, BoxStyle style) override;
    void StartTimer(int id, int periodMs) override;
    void KillTimer(int id) override;
    void PumpMessages() override;
    void SetCaption(const std::string& text) override;
    void EndDialog() override;

    // Called on the UI thread once a box is on the screen; it may answer it (click a
    // button). Without one, boxes wait for a person.
    using BoxHook = std::function<void(QMessageBox& box)>;
    void SetBoxHook(BoxHook hook) { boxHook_ = std::move(hook); }
    // The same for the folder dialog.
    using FolderDialogHook = std::function<void(QFileDialog& dialog)>;
    void SetFolderDialogHook(FolderDialogHook hook) { folderHook_ = std::move(hook); }
    // Runs the timers at this period instead of the core's (tests; 0: the core's).
    void SetTimerPeriodOverride(int ms) { timerPeriodOverride_ = ms; }

    UpdateCore& Core() { return *core_; }
    QPushButton* UpdateButton() const { return update_; }
    QPushButton* CloseButton() const { return close_; }
    QProgressBar* Progress() const { return progress_; }
    QLabel* Status() const { return status_; }
    QPushButton* FolderButton() const { return folderButton_; }
    QLabel* FolderLabel() const { return folderLabel_; }
    const DialogUnits& Units() const { return units_; }

    // Esc, Alt+F4 and the close box: the Close button's question while updating.
    void reject() override;
    // Every way the dialog ends passes here.
    void done(int result) override;

protected:
    // A folder (or a file, for its folder) dropped on the idle window becomes the
    // firmware folder.
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    BoxAnswer ShowBoxHere(const std::string& text, BoxStyle style);
    // After every click and tick: a run that has just ended is explained, and a
    // close that waits for the stop shows on the buttons.
    void AfterCoreEvent();
    bool Idle() const;
    std::string DroppedFolder(const QMimeData* mime) const;
    // The bar shows the stage under way and never goes back within it; a new stage
    // starts it again, and the status line says which stage follows.
    void ShowStageProgress(int pos);
    void ShowFolder();
    // What the folder lacks, looked at again: for a folder just chosen (Always: the
    // status line says it), after files came or went (IfChanged), after a run
    // (AfterRun: said under the run's words).
    enum class FolderNews { Always, IfChanged, AfterRun };
    void CheckFolderFiles(FolderNews news);

    UpdateServices services_;  // what the window asks of the device side itself
    LogReceiver log_;          // where the lines of the window's explanations go too
    std::unique_ptr<UpdateCore> core_;
    std::string folder_;
    bool started_ = false;
    bool explained_ = true;  // the last run's end has been explained
    DialogUnits units_;
    QPushButton* close_ = nullptr;
    QPushButton* update_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* logo_ = nullptr;
    QLabel* company_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* folderLabel_ = nullptr;
    QPushButton* folderButton_ = nullptr;
    QFileSystemWatcher* folderWatcher_ = nullptr;
    std::vector<std::string> missing_;  // the files the folder lacks for an update
    bool folderReady_ = true;           // it lacks none (or none is chosen: Update asks)
    bool coreEnabled_ = true;           // the core's word on the Update button
    std::map<int, QTimer*> timers_;
    int timerPeriodOverride_ = 0;
    core::Stage barStage_ = core::Stage::Idle;  // the stage the bar shows
    bool statusFromBox_ = false;                // the status line holds a box's words
    BoxHook boxHook_;
    FolderDialogHook folderHook_;

    BoxMailbox boxes_;  // the boxes of other threads (the worker's)
};

}  // namespace nimbra::qt
