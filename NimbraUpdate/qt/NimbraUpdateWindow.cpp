#include "qt/NimbraUpdateWindow.h"

#include <algorithm>

#include <QApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFontInfo>
#include <QFontMetrics>
#include <QIcon>
#include <QLabel>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QFileSystemWatcher>
#include <QTextLayout>
#include <QThread>
#include <QTimer>
#include <QTranslator>
#include <QUrl>

#include "common/AppHelpers.h"
#include "core/Explain.h"
#include "core/FirmwareFolder.h"
#include "core/Settings.h"
#include "res/Resources.h"

using namespace nimbra::core;

namespace nimbra::qt {

namespace {

QString Q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
QString Q(const char8_t* s) { return s ? QString::fromUtf8(reinterpret_cast<const char*>(s)) : QString(); }

QPixmap Picture(const unsigned char* data, std::size_t size) {
    QPixmap p;
    if (data && size) p.loadFromData(data, static_cast<uint>(size));
    return p;
}

// The status line: plain text, wrapped, as many lines as its height holds; when
// more is left, the last line shown ends in an ellipsis and the whole text is
// the tooltip. text() stays the whole text.
class StatusLine : public QLabel {
public:
    explicit StatusLine(QWidget* parent) : QLabel(parent) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(palette().color(foregroundRole()));
        const QFontMetrics fm(font());
        const int maxLines = std::max(1, height() / fm.lineSpacing());
        const QStringList paragraphs = text().split(QLatin1Char('\n'));
        int shown = 0;
        bool cut = false;
        for (int pi = 0; pi < paragraphs.size() && !cut; ++pi) {
            QTextLayout layout(paragraphs[pi], font());
            QTextOption option;
            option.setWrapMode(QTextOption::WordWrap);
            layout.setTextOption(option);
            layout.beginLayout();
            for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine())
                line.setLineWidth(width());
            layout.endLayout();
            for (int li = 0; li < layout.lineCount(); ++li) {
                const QTextLine line = layout.lineAt(li);
                QString piece = paragraphs[pi].mid(line.textStart(), line.textLength());
                const bool more = li + 1 < layout.lineCount() || pi + 1 < paragraphs.size();
                if (shown == maxLines - 1 && more) {
                    QString rest = paragraphs[pi].mid(line.textStart());
                    for (int next = pi + 1; next < paragraphs.size(); ++next) rest += QLatin1Char(' ') + paragraphs[next];
                    piece = fm.elidedText(rest, Qt::ElideRight, width());
                    cut = true;
                }
                painter.drawText(QPoint(0, shown * fm.lineSpacing() + fm.ascent()), piece);
                if (++shown == maxLines || cut) {
                    cut = cut || more;
                    break;
                }
            }
        }
        const QString tip = cut ? text() : QString();
        if (toolTip() != tip) setToolTip(tip);
    }
};

}  // namespace

QFont DialogFont() {
    QFont f(QStringLiteral("Noto Sans CJK JP"));
    f.setPointSize(9);
    return f;
}

DialogUnits MeasureDialogUnits(const QFont& font) {
    // The em in pixels: the font's size at the screen's dpi.
    const int em = QFontInfo(font).pixelSize();
    DialogUnits u;
    u.baseX = (em + 1) / 2;
    u.baseY = em;
    return u;
}

bool UseQtTranslations(const std::string& language) {
    // Kept while installed, as Qt asks of a translator.
    static QTranslator* japanese = nullptr;
    if (language != "ja") {
        if (japanese) QCoreApplication::removeTranslator(japanese);
        return true;
    }
    if (!japanese) {
        auto* t = new QTranslator;
        if (!t->load(QStringLiteral("qtbase_ja"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
            delete t;
            return false;
        }
        japanese = t;
    }
    QCoreApplication::installTranslator(japanese);
    return true;
}

// The settings live in the program's own folder of the user's settings, shared
// with the command line (core/Settings.h).
std::string RememberedFolder() { return RememberedFirmwareFolder(); }

void RememberFolder(const std::string& folder) {
    std::string why;
    if (!RememberFirmwareFolder(folder, &why)) WriteLog("[Settings] Not Kept: " + why);
}

namespace {
// A window asks, where the command link cannot reach the logger, whether to
// rewrite its main firmware alone.
UpdateSettings WindowSettings(UpdateSettings settings) {
    settings.offerMainFirmwareOnly = true;
    return settings;
}
}  // namespace

NimbraUpdateWindow::NimbraUpdateWindow(UpdateServices services, UpdateSettings settings, QWidget* parent)
    : QDialog(parent), services_(services), log_(settings.log),
      core_(std::make_unique<UpdateCore>(*this, std::move(services), WindowSettings(std::move(settings)))),
      folder_(core_->FirmwareFolder()),
      boxes_(
          [this](std::function<void()> job) {
              QMetaObject::invokeMethod(this, std::move(job), Qt::QueuedConnection);
              return true;
          },
          [this](const std::string& text, BoxStyle style) { return ShowBoxHere(text, style); }) {
    const res::Resources& r = CurrentResources();
    setFont(DialogFont());
    units_ = MeasureDialogUnits(font());
    const DialogUnits& u = units_;
    setWindowTitle(Q(r.dialog.caption));
    setWindowIcon(QIcon(Picture(r.icon, r.iconSize)));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setFixedSize(u.X(211), u.Y(103));

    auto place = [&](QWidget* w, int x, int y, int cx, int cy) { w->setGeometry(u.X(x), u.Y(y), u.X(cx), u.Y(cy)); };

    // Template order is also the tab order; Close is the first tab stop and the default.
    close_ = new QPushButton(Q(r.dialog.closeButton), this);
    close_->setObjectName(QStringLiteral("IDOK"));
    place(close_, 154, 78, 50, 17);
    close_->setDefault(true);

    update_ = new QPushButton(Q(r.dialog.updateButton), this);
    update_->setObjectName(QStringLiteral("IDC_UPDATE"));
    place(update_, 7, 7, 61, 20);

    progress_ = new QProgressBar(this);
    progress_->setObjectName(QStringLiteral("IDC_PROGRESS"));
    place(progress_, 7, 33, 197, 14);
    progress_->setRange(0, 100);
    progress_->setValue(0);
    progress_->setTextVisible(false);

    // A static bitmap control takes the bitmap's own size.
    logo_ = new QLabel(this);
    logo_->setObjectName(QStringLiteral("IDB_LOGO"));
    const QPixmap logo = Picture(r.logo, r.logoSize);
    logo_->setPixmap(logo);
    logo_->setGeometry(u.X(7), u.Y(86), logo.isNull() ? u.X(23) : logo.width(), logo.isNull() ? u.Y(10) : logo.height());

    company_ = new QLabel(Q(r.dialog.company), this);
    place(company_, 35, 87, 60, 9);
    // The substitute font runs a little wider than the template's; the text keeps
    // its position and takes the room it needs rather than being clipped.
    company_->resize(std::max(company_->width(), company_->sizeHint().width()), company_->height());

    status_ = new StatusLine(this);
    status_->setObjectName(QStringLiteral("IDC_STATUS"));
    place(status_, 7, 53, 197, 20);
    // The substitute font's lines are taller than the template's: the status line
    // keeps its place and gets the height of two of its lines, which still ends
    // above the Close button.
    status_->resize(status_->width(), std::max(status_->height(), 2 * QFontMetrics(font()).lineSpacing()));
    status_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Texts may carry names from outside (a process that holds the port, the
    // logger's answers): never rendered as markup.
    status_->setTextFormat(Qt::PlainText);
    status_->setWordWrap(true);

    // Beyond the template: the firmware folder, which the user names (the
    // installed program's own folder cannot hold it). Right of the Update button,
    // the folder's path and the button that chooses it, in the Close button's column.
    folderLabel_ = new QLabel(this);
    folderLabel_->setObjectName(QStringLiteral("IDC_FOLDER_PATH"));
    place(folderLabel_, 75, 7, 75, 20);
    folderLabel_->setTextFormat(Qt::PlainText);
    folderLabel_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    folderButton_ = new QPushButton(Q(LoadMessage(3206)), this);
    folderButton_->setObjectName(QStringLiteral("IDC_FOLDER"));
    place(folderButton_, 154, 7, 50, 20);
    // Files put into the folder (or taken out) while the window is open count at once.
    folderWatcher_ = new QFileSystemWatcher(this);
    connect(folderWatcher_, &QFileSystemWatcher::directoryChanged, this, [this] {
        // During a run its own files come and go (the image, the run log): looked at
        // once it has ended.
        if (started_ && !core_->SequenceRunning() && !core_->Updating() && !core_->Closing())
            CheckFolderFiles(FolderNews::IfChanged);
    });
    ShowFolder();
    setAcceptDrops(true);

    setTabOrder(close_, update_);
    setTabOrder(update_, folderButton_);
    close_->setFocus();

    connect(update_, &QPushButton::clicked, this, [this] {
        // Nothing to update from yet: the folder first, one that holds the files.
        if (folder_.empty() && !ChooseFolder()) return;
        if (!folderReady_) return;
        if (!core_->SequenceRunning()) explained_ = false;
        core_->OnBnClickedUpdate();
        AfterCoreEvent();
    });
    connect(close_, &QPushButton::clicked, this, [this] {
        if (core_->OnBnClickedOk()) accept();
        AfterCoreEvent();
    });
    connect(folderButton_, &QPushButton::clicked, this, [this] {
        if (Idle()) ChooseFolder();
    });
    // Esc, Alt+F4 and the caption's close box go through reject() (see there).
}

NimbraUpdateWindow::~NimbraUpdateWindow() {
    for (auto& [id, timer] : timers_) timer->stop();
    // Boxes that the worker waits on are answered, then the worker's ShowBox no
    // longer reaches this window.
    boxes_.Close();
    SetActiveView(nullptr);
}

// Esc calls reject() directly; Alt+F4 and the close box arrive as a close event,
// which QDialog turns into reject() and ignores while the window stays. So every
// way out asks the Close button's question while an update runs, and a window
// that is not updating ends at once.
void NimbraUpdateWindow::reject() {
    if (core_->OnBnClickedOk()) QDialog::reject();
    AfterCoreEvent();
}

void NimbraUpdateWindow::done(int result) {
    core_->OnDialogEnded();
    QDialog::done(result);
}

void NimbraUpdateWindow::Start() {
    SetActiveView(this);
    core_->OnInitDialog();
    started_ = true;
    ShowFolder();
    close_->setFocus();
}

void NimbraUpdateWindow::SetFirmwareFolder(const std::string& folder) {
    folder_ = folder;
    core_->SetFirmwareFolder(folder);
    ShowFolder();
}

// The folder's path (cut in the middle to fit), the caption from its
// UpDateMng.txt, and a status line that says what is missing.
void NimbraUpdateWindow::ShowFolder() {
    const QString path = Q(folder_);
    folderLabel_->setText(folder_.empty() ? Q(LoadMessage(3208))
                                          : QFontMetrics(folderLabel_->font())
                                                .elidedText(path, Qt::ElideMiddle, folderLabel_->width()));
    folderLabel_->setToolTip(path);
    if (!folderWatcher_->directories().isEmpty()) folderWatcher_->removePaths(folderWatcher_->directories());
    if (!folder_.empty()) folderWatcher_->addPath(path);
    if (!started_) return;
    if (services_.readUpDateMngTitle) setWindowTitle(Q(services_.readUpDateMngTitle(core_->FirmwareFolder())));
    CheckFolderFiles(FolderNews::Always);
}

// Update waits until the folder holds what an update from it needs; the status line
// names what is missing in words.
void NimbraUpdateWindow::CheckFolderFiles(FolderNews news) {
    const bool link = !services_.commandLinkReaches || services_.commandLinkReaches();
    const std::vector<std::string> missing =
        folder_.empty() ? std::vector<std::string>{} : MissingFirmwareFiles(folder_, link);
    if (news != FolderNews::Always && missing == missing_) return;
    missing_ = missing;
    folderReady_ = missing.empty();
    update_->setEnabled(folderReady_ && coreEnabled_ && !core_->Closing());
    const std::string lacking =
        folderReady_ ? std::string() : FillTextFields(LoadMessageOrOwn(3605), {MissingFilesInWords(missing)});
    if (news == FolderNews::AfterRun) {
        // The run's own words stay; what keeps Update off now is said under them.
        if (!lacking.empty()) SetStatusText(status_->text().toStdString() + "\n" + lacking);
        return;
    }
    if (folder_.empty()) SetStatusText(LoadMessage(3203));
    else if (!folderReady_) SetStatusText(lacking);
    else SetStatusText(LoadMessage(501));
}

bool NimbraUpdateWindow::ChooseFolder() {
    std::string start = folder_.empty() ? RememberedFolder() : folder_;
    QFileDialog dialog(this, Q(LoadMessage(3207)), start.empty() ? QDir::homePath() : Q(start));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setFont(font());
    // Qt's own dialog: its labels in the run's language, whatever Qt's translations say.
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    for (auto [label, id] : {std::pair{QFileDialog::FileName, 3654}, {QFileDialog::LookIn, 3655},
                             {QFileDialog::Accept, 3656}, {QFileDialog::Reject, 3657}}) {
        const std::string text = LoadMessageOrOwn(id);
        if (!text.empty()) dialog.setLabelText(label, Q(text));
    }
    if (folderHook_) {
        FolderDialogHook hook = folderHook_;
        QTimer::singleShot(0, &dialog, [hook, &dialog] { hook(dialog); });
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
    const std::string folder = AsFirmwareFolder(dialog.selectedFiles().first().toStdString());
    if (folder.empty()) return false;
    SetFirmwareFolder(folder);
    RememberFolder(folder);
    return true;
}

bool NimbraUpdateWindow::Idle() const {
    // The core keeps Update off from the start of a write to the end of the run,
    // also between its stages.
    return started_ && !core_->SequenceRunning() && !core_->Updating() && !core_->Closing() && coreEnabled_;
}

std::string NimbraUpdateWindow::DroppedFolder(const QMimeData* mime) const {
    if (!mime || !mime->hasUrls() || mime->urls().size() != 1 || !mime->urls().first().isLocalFile()) return {};
    return AsFirmwareFolder(mime->urls().first().toLocalFile().toStdString());
}

void NimbraUpdateWindow::dragEnterEvent(QDragEnterEvent* event) {
    if (Idle() && !DroppedFolder(event->mimeData()).empty()) event->acceptProposedAction();
    else event->ignore();
}

void NimbraUpdateWindow::dropEvent(QDropEvent* event) {
    const std::string folder = Idle() ? DroppedFolder(event->mimeData()) : std::string();
    if (folder.empty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    SetFirmwareFolder(folder);
    RememberFolder(folder);
}

void NimbraUpdateWindow::RequestClose() {
    core_->RequestClose();
    // Nobody is there to answer: the boxes up now go as if dismissed (the question
    // as No: the stop is under way already), the core shows no more.
    for (QMessageBox* box : findChildren<QMessageBox*>())
        if (box->isVisible()) QMetaObject::invokeMethod(box, "reject", Qt::QueuedConnection);
    AfterCoreEvent();
}

void NimbraUpdateWindow::EndDialog() { accept(); }

void NimbraUpdateWindow::AfterCoreEvent() {
    if (core_->Closing()) {
        // Nothing more to press: the window goes by itself once the logger is safe.
        close_->setEnabled(false);
        update_->setEnabled(false);
    }
    folderButton_->setEnabled(!core_->SequenceRunning() && !core_->Updating() && !core_->Closing());
    if (explained_ || core_->SequenceRunning() || core_->LastOutcome() == Outcome::None || !isVisible()) return;
    explained_ = true;
    LogScope scope(log_);
    ExplainOutcome(*this, core_->LastRun(), status_->text().toStdString());
    CheckFolderFiles(FolderNews::AfterRun);
}

void NimbraUpdateWindow::SetStatusText(const std::string& text) {
    statusFromBox_ = false;
    status_->setText(Q(text));
}

void NimbraUpdateWindow::SetProgressPos(int pos) { ShowStageProgress(pos); }

void NimbraUpdateWindow::SetWholeProgress(int) { ShowStageProgress(-1); }

void NimbraUpdateWindow::ShowStageProgress(int pos) {
    const Stage stage = core_->CurrentStage();
    // The network module's own position starts again when its counts change from
    // steps to bytes; the stage's share of its set-up and transfers does not.
    int value = stage == Stage::NetModule ? core_->StagePercent() : pos;
    if (stage != barStage_) {
        const Stage before = barStage_;
        barStage_ = stage;
        if (stage == Stage::BetweenStages && before == Stage::MainFirmware)
            status_->setText(Q(LoadMessageOrOwn(3653)));
        // A run that starts again begins at its own position; a new write stage at 0.
        if (stage == Stage::Checks || stage == Stage::Idle) {
            if (value >= 0) progress_->setValue(value);
            return;
        }
        if (stage == Stage::NetModule) {
            progress_->setValue(std::clamp(value, 0, 100));
            return;
        }
    }
    if (value < 0) return;
    if (stage == Stage::Checks || stage == Stage::Idle) {
        progress_->setValue(std::clamp(value, 0, 100));
        return;
    }
    progress_->setValue(std::max(progress_->value(), std::clamp(value, 0, 100)));
}

// The core enables the button at the end of a run; a folder without its files keeps it off.
void NimbraUpdateWindow::EnableUpdateButton(bool enable) {
    coreEnabled_ = enable;
    update_->setEnabled(enable && folderReady_);
}

void NimbraUpdateWindow::SetCaption(const std::string& text) { setWindowTitle(Q(text)); }

void NimbraUpdateWindow::StartTimer(int id, int periodMs) {
    QTimer*& timer = timers_[id];
    if (!timer) {
        timer = new QTimer(this);
        connect(timer, &QTimer::timeout, this, [this, id] {
            core_->OnTimer(id);
            AfterCoreEvent();
        });
    }
    timer->start(timerPeriodOverride_ > 0 ? timerPeriodOverride_ : periodMs);
}

void NimbraUpdateWindow::KillTimer(int id) {
    auto it = timers_.find(id);
    if (it != timers_.end()) it->second->stop();
}

void NimbraUpdateWindow::PumpMessages() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

BoxAnswer NimbraUpdateWindow::ShowMessageBox(const std::string& text, BoxStyle style) {
    if (QThread::currentThread() == thread()) return ShowBoxHere(text, style);
    return boxes_.Ask(text, style);
}

BoxAnswer NimbraUpdateWindow::ShowBoxHere(const std::string& text, BoxStyle style) {
    // A box that ends the checks ("no Nimbra connected") leaves the status line empty;
    // it keeps the box's words once the box has gone (the last such box's, until the
    // run says something of its own).
    if (style != BoxStyle::YesNo && (status_->text().isEmpty() || statusFromBox_)) {
        status_->setText(Q(text));
        statusFromBox_ = true;
    }
    QMessageBox::Icon icon = QMessageBox::Information;
    QMessageBox::StandardButtons buttons = QMessageBox::Ok;
    if (style == BoxStyle::Ok) icon = QMessageBox::Warning;
    if (style == BoxStyle::YesNo) {
        icon = QMessageBox::Question;
        buttons = QMessageBox::Yes | QMessageBox::No;
    }
    // The caption is the program's name, the same as the Win32 dialog's boxes show
    // (there taken from the executable).
    QMessageBox box(icon, QStringLiteral("Nimbra_Update"), Q(text), buttons, this);
    box.setFont(font());
    box.setTextFormat(Qt::PlainText);
    // The buttons speak the texts' language, as the system's own boxes do under a
    // system of that language (Qt's would be its own locale's).
    for (auto [button, id] : {std::pair{QMessageBox::Yes, 3220}, {QMessageBox::No, 3221}, {QMessageBox::Ok, 3222}}) {
        const std::string label = LoadMessage(id);
        if (QAbstractButton* b = box.button(button); b && !label.empty()) b->setText(Q(label));
    }
    // The questions (quit during the update, the main firmware alone) take No
    // unless Yes is chosen: Enter must neither stop a write nor start one.
    if (style == BoxStyle::YesNo) {
        box.setDefaultButton(QMessageBox::No);
        box.setEscapeButton(QMessageBox::No);
    }
    if (boxHook_) {
        BoxHook hook = boxHook_;
        QTimer::singleShot(0, &box, [hook, &box] { hook(box); });
    }
    const int result = box.exec();
    if (style != BoxStyle::YesNo) return BoxAnswer::Ok;
    return result == QMessageBox::Yes ? BoxAnswer::Yes : BoxAnswer::No;
}

}  // namespace nimbra::qt
