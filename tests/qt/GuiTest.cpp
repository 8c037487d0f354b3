// The real window, offscreen, against a simulated logger on a virtual bus.
// Boxes are answered by the test through the window's box hook; log records are
// received on the real log socket by a listener standing in for the viewer.
#include "GuiFixture.h"

using namespace nimbra;
using namespace nimbra::testing;

class GuiTest : public GuiFixture {
    Q_OBJECT

private slots:
    void init() { SetUpRun(); }
    void cleanup() { TearDownRun(); }

    // Layout in dialog units, texts, caption, tab order, default button; Close and Esc.
    void idleWindowAndClosing() {
        OpenWindow();
        QCOMPARE(win->windowTitle(), QString::fromUtf8("Nimbra ファームウェア アップデート(1.31)"));
        QCOMPARE(win->Status()->text().toStdString(), M(501));
        QCOMPARE(win->CloseButton()->text(), QString::fromUtf8("閉じる"));
        QCOMPARE(win->UpdateButton()->text(), QString::fromUtf8("アップデート"));
        QVERIFY(win->CloseButton()->isDefault());
        QVERIFY(win->CloseButton()->hasFocus());
        QTest::keyClick(win->CloseButton(), Qt::Key_Tab);
        QVERIFY(win->UpdateButton()->hasFocus());
        QTest::keyClick(win->UpdateButton(), Qt::Key_Tab);
        QVERIFY(win->FolderButton()->hasFocus());
        QTest::keyClick(win->FolderButton(), Qt::Key_Tab);
        QVERIFY(win->CloseButton()->hasFocus());
        QCOMPARE(win->FolderButton()->text().toStdString(), M(3206));
        QCOMPARE(win->FolderLabel()->toolTip().toStdString(), prog.string());
        QCOMPARE(win->Progress()->minimum(), 0);
        QCOMPARE(win->Progress()->maximum(), 100);
        QVERIFY(!g_logViewerFound);  // no Skelmor in this program folder

        QCOMPARE(QFontInfo(win->font()).family(), QStringLiteral("Noto Sans CJK JP"));
        // The client area: the template's 211 x 103 dialog units at 96 dpi, with the
        // units of its 9-point font's em (12 px): 6 x 12, as under Windows.
        QCOMPARE(win->logicalDpiY(), 96);
        const auto& u = win->Units();
        QCOMPARE(u.baseX, 6);
        QCOMPARE(u.baseY, 12);
        QCOMPARE(win->size(), QSize(317, 155));
        QCOMPARE(win->rect(), QRect(0, 0, 317, 155));
        // ... and in proportion with the font's size (a larger font, a higher dpi).
        QFont big = win->font();
        big.setPixelSize(18);
        const qt::DialogUnits b = qt::MeasureDialogUnits(big);
        QCOMPARE(QSize(b.X(211), b.Y(103)), QSize(475, 232));
        QCOMPARE(win->CloseButton()->geometry(), QRect(u.X(154), u.Y(78), u.X(50), u.Y(17)));
        QCOMPARE(win->UpdateButton()->geometry(), QRect(u.X(7), u.Y(7), u.X(61), u.Y(20)));
        QCOMPARE(win->Progress()->geometry(), QRect(u.X(7), u.Y(33), u.X(197), u.Y(14)));
        // The status line keeps its place; its height holds two lines of the
        // substitute font and ends above the Close button.
        const int twoLines = 2 * QFontMetrics(win->font()).lineSpacing();
        QCOMPARE(win->Status()->geometry(), QRect(u.X(7), u.Y(53), u.X(197), std::max(u.Y(20), twoLines)));
        QVERIFY(win->Status()->geometry().bottom() < win->CloseButton()->geometry().top());
        // The folder's row: right of the Update button, the button in the Close button's column.
        QCOMPARE(win->FolderButton()->geometry(), QRect(u.X(154), u.Y(7), u.X(50), u.Y(20)));
        QCOMPARE(win->FolderLabel()->geometry(), QRect(u.X(75), u.Y(7), u.X(75), u.Y(20)));
        // Every control lies inside the client area, none over another.
        const auto controls = win->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
        for (QWidget* a : controls) {
            QVERIFY2(win->rect().contains(a->geometry()), qPrintable(a->objectName()));
            for (QWidget* b2 : controls)
                if (a != b2 && a->isVisible() && b2->isVisible())
                    QVERIFY2(!a->geometry().intersects(b2->geometry()),
                             qPrintable(a->objectName() + " over " + b2->objectName()));
        }
        auto* logo = win->findChild<QLabel*>(QStringLiteral("IDB_LOGO"));
        QVERIFY(logo && !logo->pixmap().isNull());
        QCOMPARE(logo->pixmap().size(), QSize(40, 15));
        QVERIFY(!win->windowIcon().isNull());
        Shot(win.get(), "idle");

        // Close while an update runs asks; No keeps the window. Yes keeps it too, now
        // saying that it stops (the run ends it; see the tests with a real run), and
        // asks nothing more.
        const auto noToQuestions = [](QMessageBox& box) {
            if (box.button(QMessageBox::No)) {
                box.button(QMessageBox::No)->click();
                return true;
            }
            return false;
        };
        for (int way = 0; way < 3; ++way) {  // the Close button, Esc, the close box
            win.reset();
            boxes.clear();
            OpenWindow();
            g_mainDialog->m_updating = true;
            auto ask = [&] {
                if (way == 0) QTest::mouseClick(win->CloseButton(), Qt::LeftButton);
                else if (way == 1) QTest::keyClick(win.get(), Qt::Key_Escape);
                else QVERIFY(!win->close());
            };
            onBox = noToQuestions;
            ask();
            QCOMPARE(boxes, QStringList{QString::fromStdString(M(1005))});
            QVERIFY(win->isVisible());
            QVERIFY(win->CloseButton()->isEnabled());
            onBox = nullptr;
            ask();
            QCOMPARE(boxes, (QStringList{QString::fromStdString(M(1005)), QString::fromStdString(M(1005))}));
            QVERIFY(win->isVisible());
            QCOMPARE(win->Status()->text().toStdString(), M(3210));
            QVERIFY(!win->CloseButton()->isEnabled());
            QVERIFY(!win->FolderButton()->isEnabled());
            ask();
            QCOMPARE(boxes.size(), 2);
            QVERIFY(win->isVisible());
            g_mainDialog->m_updating = false;
        }

        // Enter answers the question No, as does Esc: the write goes on.
        for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Escape}) {
            win.reset();
            boxes.clear();
            OpenWindow();
            g_mainDialog->m_updating = true;
            bool defaultIsNo = false;
            onBox = [&](QMessageBox& box) {
                if (!box.button(QMessageBox::No)) return false;
                defaultIsNo = box.defaultButton() == box.button(QMessageBox::No);
                QTest::keyClick(&box, key);
                return true;
            };
            QTest::mouseClick(win->CloseButton(), Qt::LeftButton);
            QVERIFY(defaultIsNo);
            QCOMPARE(boxes, QStringList{QString::fromStdString(M(1005))});
            QVERIFY(win->isVisible());
            QVERIFY(win->CloseButton()->isEnabled());
            QVERIFY(win->Status()->text().toStdString() != M(3210));
            onBox = nullptr;
            g_mainDialog->m_updating = false;
        }

        // Without the update-management file the caption is empty; every part would
        // be rewritten, and the folder holds every file for that.
        win.reset();
        boxes.clear();
        fs::remove(prog / "UpDateMng.txt");
        OpenWindow();
        QCOMPARE(win->windowTitle(), QString());
        QCOMPARE(win->Status()->text().toStdString(), M(501));
        QVERIFY(win->UpdateButton()->isEnabled());

        // A close without a person (a signal) while a box waits: the box goes
        // too, and so does the window.
        win.reset();
        boxes.clear();
        OpenWindow();
        onBox = [&](QMessageBox&) {
            win->RequestClose();
            return true;  // nobody answers it
        };
        QCOMPARE(ShowBox("x", BoxStyle::Ok), BoxAnswer::Ok);
        QCOMPARE(boxes, QStringList{"x"});
        QVERIFY(!win->isVisible());
        QCOMPARE(win->result(), int(QDialog::Accepted));
        onBox = nullptr;

        // With no update running the Close button, Esc and the close box end the
        // window at once.
        for (int way = 0; way < 3; ++way) {
            win.reset();
            boxes.clear();
            OpenWindow();
            if (way == 0) QTest::mouseClick(win->CloseButton(), Qt::LeftButton);
            else if (way == 1) QTest::keyClick(win.get(), Qt::Key_Escape);
            else QVERIFY(win->close());
            QVERIFY(!win->isVisible());
            QCOMPARE(win->result(), int(way == 0 ? QDialog::Accepted : QDialog::Rejected));
            QVERIFY(boxes.isEmpty());
        }
    }

    // Esc and the close box while the main firmware is being written ask first;
    // answering No leaves the window and the write running to a complete flash.
    void closeAsksDuringMainFirmware() {
        WriteUpDateMng("1.31", "2.00", "OFF");  // main firmware only
        StartSim(Config());
        OpenWindow();
        const std::string writing = M(2007).substr(0, M(2007).find("%d"));
        int posted = 0;
        onLog = [&](const std::string& line) {
            if (line.rfind(writing, 0) != 0) return;
            // Delivered by the library's own message dispatching, like a key press.
            if (posted == 0) QTimer::singleShot(0, win.get(), [this] { QTest::keyClick(win.get(), Qt::Key_Escape); });
            if (posted == 1) QTimer::singleShot(0, win.get(), [this] { win->close(); });
            ++posted;
        };
        QStringList statusAtBox;
        int outsideTheCall = 0;
        onBox = [&](QMessageBox& box) {
            if (!box.button(QMessageBox::No)) return false;
            if (g_mainResult.load() != 1) ++outsideTheCall;  // must be inside the library's call
            statusAtBox << win->Status()->text();
            box.button(QMessageBox::No)->click();
            return true;
        };
        RunUpdate();
        QVERIFY(win->isVisible());
        QCOMPARE(boxes, (QStringList{QString::fromStdString(M(1005)), QString::fromStdString(M(1005)),
                                     QString::fromStdString(M(1004))}));
        QCOMPARE(statusAtBox.size(), 2);
        QCOMPARE(outsideTheCall, 0);
        for (const QString& s : statusAtBox) QVERIFY2(s.toStdString().rfind(writing, 0) == 0, qPrintable(s));
        QCOMPARE(g_mainResult.load(), 0);
        VerifyFlashHoldsHex();
    }

    // The window speaks the run's language throughout: its texts, the buttons of its
    // boxes and Qt's own dialog. The locale decides here (the order of option,
    // satellite and locale is the window support's test); the English satellite
    // lies where the package installs it, in lang/en/ under the program.
    void languageOfTheLocale_data() {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("lang");
        QTest::newRow("en_US") << "en_US.UTF-8" << "en";
        QTest::newRow("ja_JP") << "ja_JP.UTF-8" << "ja";
    }
    void languageOfTheLocale() {
        QFETCH(QString, locale);
        QFETCH(QString, lang);
        const char* en = std::getenv("NIMBRA_EN_RES_PATH");
        QVERIFY(en);
        const fs::path installed = root / "installed";
        fs::create_directories(installed / "lang/en");
        fs::copy_file(en, installed / "lang/en/NimbraUpdateRes.so");
        setenv("LANG", locale.toUtf8().constData(), 1);
        unsetenv("LC_ALL");
        unsetenv("LC_MESSAGES");
        auto restore = qScopeGuard([] { unsetenv("LANG"); });
        QCOMPARE(QString::fromStdString(UseLanguage("", installed.string())), lang);
        QVERIFY(qt::UseQtTranslations(lang.toStdString()));
        auto qtBack = qScopeGuard([] { qt::UseQtTranslations("en"); });
        const bool ja = lang == "ja";

        OpenWindow();
        QCOMPARE(win->UpdateButton()->text(), ja ? QString::fromUtf8("アップデート") : QStringLiteral("Update"));
        QCOMPARE(win->FolderButton()->text(), ja ? QString::fromUtf8("参照...") : QStringLiteral("Browse..."));
        QCOMPARE(win->Status()->text().toStdString(), M(501));
        Shot(win.get(), ja ? "idle-ja" : "idle-en");
        // Qt's folder dialog: its title is ours, its buttons Qt's in the same language.
        QString title, cancel;
        win->SetFolderDialogHook([&](QFileDialog& dialog) {
            title = dialog.windowTitle();
            for (auto* box : dialog.findChildren<QDialogButtonBox*>())
                if (QPushButton* b = box->button(QDialogButtonBox::Cancel)) cancel = b->text();
            Shot(&dialog, ja ? "folder-dialog-ja" : "folder-dialog-en");
            dialog.reject();
        });
        QTest::mouseClick(win->FolderButton(), Qt::LeftButton);
        QCOMPARE(title.toStdString(), M(3207));
        QCOMPARE(cancel, ja ? QString::fromUtf8("キャンセル") : QStringLiteral("Cancel"));
        QCOMPARE(win->FirmwareFolder(), prog.string());  // nothing chosen: as it was
        // The question's buttons, and the OK of a box.
        QStringList buttons;
        onBox = [&](QMessageBox& box) {
            for (QAbstractButton* b : box.buttons()) buttons << b->text();
            if (QAbstractButton* no = box.button(QMessageBox::No)) {
                no->click();
                return true;
            }
            return false;
        };
        g_mainDialog->m_updating = true;
        QTest::mouseClick(win->CloseButton(), Qt::LeftButton);
        g_mainDialog->m_updating = false;
        buttons.sort();
        const QStringList yesNo = ja ? QStringList{QString::fromUtf8("いいえ(&N)"), QString::fromUtf8("はい(&Y)")}
                                     : QStringList{QStringLiteral("&No"), QStringLiteral("&Yes")};
        QCOMPARE(buttons, yesNo);
        buttons.clear();
        ShowBox("x", BoxStyle::Ok);
        QCOMPARE(buttons, QStringList{QStringLiteral("OK")});
    }

    // The installed window: nothing chosen yet, it asks for the folder when Update is
    // pressed, updates from it and remembers it; a folder dropped on the idle window
    // takes its place; a folder without firmware files is named in the status line.
    void firmwareFolderChosenInTheWindow() {
        WriteUpDateMng("1.31", "2.00", "OFF");
        StartSim(Config());
        const fs::path other = root / "other";
        fs::create_directories(other);
        OpenWindow();
        win->SetFirmwareFolder("");
        QCOMPARE(win->FolderLabel()->text().toStdString(), M(3208));
        QCOMPARE(win->Status()->text().toStdString(), M(3203));
        Shot(win.get(), "no-folder");
        QCOMPARE(qt::RememberedFolder(), std::string());

        int dialogs = 0;
        win->SetFolderDialogHook([&](QFileDialog& dialog) {
            ++dialogs;
            QCOMPARE(dialog.fileMode(), QFileDialog::Directory);
            // As a person does: into the parent, the folder's name, then Choose.
            dialog.setDirectory(QString::fromStdString(root.string()));
            dialog.selectFile(QString::fromStdString(prog.filename().string()));
            QMetaObject::invokeMethod(&dialog, "accept");
        });
        RunUpdate();
        QCOMPARE(dialogs, 1);
        QCOMPARE(win->FirmwareFolder(), prog.string());
        QCOMPARE(win->Core().FirmwareFolder(), prog.string());
        QCOMPARE(qt::RememberedFolder(), prog.string());
        QCOMPARE(win->windowTitle(), QString::fromUtf8("Nimbra ファームウェア アップデート(1.31)"));
        QCOMPARE(boxes, QStringList{QString::fromStdString(M(1004))});
        VerifyFlashHoldsHex();
        // With a folder chosen Update asks no more.
        boxes.clear();
        RunUpdate();
        QCOMPARE(dialogs, 1);
        QCOMPARE(boxes, QStringList{QString::fromStdString(M(1008))});

        auto drop = [&](const fs::path& path) {
            QMimeData mime;
            mime.setUrls({QUrl::fromLocalFile(QString::fromStdString(path.string()))});
            QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(win.get(), &enter);
            if (!enter.isAccepted()) return false;
            QDropEvent dropped(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(win.get(), &dropped);
            return dropped.isAccepted();
        };
        // A folder without the firmware files: taken, Update waits, and the status
        // line names what is missing in words; files put there count at once.
        QVERIFY(drop(other));
        QCOMPARE(win->FirmwareFolder(), other.string());
        QCOMPARE(win->Status()->text(),
                 QString::fromUtf8("このフォルダーにないファイル：メインファームウェア（Nimbra.hex）、ネットワークモジュールのファームウェア"
                                   "（Nimbra_809.imf）、ネットワークモジュールのファームウェア（Nimbra_810.imf）、Webコンテンツ"
                                   "（Nimbra.img）。ファイルのあるフォルダーを[参照...]で選ぶか、このウィンドウにドロップしてください。"));
        QVERIFY(!win->UpdateButton()->isEnabled());
        QCOMPARE(win->windowTitle(), QString());
        QCOMPARE(qt::RememberedFolder(), other.string());
        QCOMPARE(fs::path(SettingsFilePath()), root / "config/nimbra-update/settings.conf");
        QCOMPARE(win->FolderLabel()->toolTip().toStdString(), other.string());
        Shot(win.get(), "folder-lacks-files");
        std::ofstream(other / "UpDateMng.txt") << "#T# 1.31\r\n#F# 1.31\r\n#N# 2.01\r\n#P# OFF\r\n#W# OFF\r\n";
        fs::copy_file(prog / "Nimbra.hex", other / "Nimbra.hex");
        QTRY_COMPARE(win->Status()->text(),
                     QString::fromUtf8("このフォルダーにないファイル：ネットワークモジュールのファームウェア（Nimbra_809.imf）。"
                                       "ファイルのあるフォルダーを[参照...]で選ぶか、このウィンドウにドロップしてください。"));
        QVERIFY(!win->UpdateButton()->isEnabled());
        fs::copy_file(prog / "Nimbra_809.imf", other / "Nimbra_809.imf");
        QTRY_VERIFY(win->UpdateButton()->isEnabled());
        QCOMPARE(win->Status()->text().toStdString(), M(501));
        // A file stands for its folder; a path that is not there is refused.
        QVERIFY(drop(prog / "Nimbra.hex"));
        QCOMPARE(win->FirmwareFolder(), prog.string());
        QCOMPARE(win->Status()->text().toStdString(), M(501));
        QVERIFY(!drop(root / "gone"));
        QCOMPARE(win->FirmwareFolder(), prog.string());
        // Nothing is taken while an update runs.
        g_mainDialog->m_updating = true;
        QVERIFY(!drop(other));
        g_mainDialog->m_updating = false;
        QCOMPARE(win->FirmwareFolder(), prog.string());
        // The next start begins where this one ended.
        QCOMPARE(StartFolder("", qt::RememberedFolder(), "/usr/lib"), prog.string());
    }

    // A firmware folder the user cannot write (an administrator's, a read-only
    // medium): the image goes to the user's cache and the update completes.
    void readOnlyFirmwareFolder() {
        WriteUpDateMng("1.31", "2.00", "OFF");
        StartSim(Config());
        testsupport::ReadOnlyFolder folder(prog.string());
        if (!folder.ok()) QSKIP(qPrintable(QString::fromStdString("no read-only folder here: " + folder.why())));
        setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
        auto restore = qScopeGuard([] { unsetenv("XDG_CACHE_HOME"); });
        OpenWindow();
        RunUpdate();
        QCOMPARE(boxes, QStringList{QString::fromStdString(M(1004))});
        QCOMPARE(win->Status()->text().toStdString(), M(1004));
        VerifyFlashHoldsHex();
        QVERIFY(!fs::exists(prog / "Nimbra.bin"));
        int images = 0;
        for (const auto& e : fs::recursive_directory_iterator(root / "cache/nimbra-update"))
            images += e.path().filename() == "Nimbra.bin";
        QCOMPARE(images, 1);
    }

    void englishSatellite() {
        const char* en = std::getenv("NIMBRA_EN_RES_PATH");
        QVERIFY(en);
        fs::copy_file(en, prog / "NimbraUpdateRes.so");
        QCOMPARE(LoadResourceLibrary(prog.string()), 1);
        OpenWindow();
        QCOMPARE(win->CloseButton()->text(), QStringLiteral("Close"));
        QCOMPARE(win->UpdateButton()->text(), QStringLiteral("Update"));
        QCOMPARE(win->windowTitle(), QStringLiteral("Nimbra firmware update(1.31)"));
        QCOMPARE(win->Status()->text(), QStringLiteral("Connect only one Nimbra by USB and press the [Update] button."));
    }

    // A box another thread waits on is released when the window goes; the thread
    // then no longer reaches the window.
    void boxFromWorkerReleasedWhenWindowGoes() {
        OpenWindow();
        std::atomic<bool> returned{false};
        std::thread worker([&] {
            ShowBox("from the worker", BoxStyle::Ok);
            returned = true;
            ShowBox("after the window went", BoxStyle::Ok);  // no window: returns at once
        });
        // The UI thread dispatches nothing now: the box is asked for, not yet shown.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        QVERIFY(!returned);
        win.reset();
        worker.join();
        QVERIFY(returned);
        QCoreApplication::processEvents();  // the queued request finds no window
        QVERIFY(boxes.isEmpty());
    }

    // Main firmware and network-module firmware, then a second run finds nothing to do.
    void updateType3EndToEnd() {
        ListenForLog();
        // Slow answers where a step is over in one exchange, so that a tick falls in it.
        StartSim(Config(), {"slow=80:cmd=00,times=0", "slow=80:cmd=9a,times=0", "slow=80:cmd=c0,times=0"});
        OpenWindow();
        QVERIFY(g_logViewerFound);
        bool shot40 = false;
        onLog = [&](const std::string& line) {
            const std::string writing = "メインファームウェアの更新中[";
            if (!shot40 && line.rfind(writing, 0) == 0 && std::atoi(line.c_str() + writing.size()) >= 40) {
                shot40 = true;
                Shot(win.get(), "writing");
            }
        };
        onBox = [&](QMessageBox& box) {
            if (box.text().toStdString() == M(1004)) Shot(&box, "finished-box");
            return false;
        };
        RunUpdate();
        QCOMPARE(boxes, QStringList{QString::fromStdString(M(1004))});
        QCOMPARE(win->Status()->text().toStdString(), M(1004));
        QCOMPARE(win->Progress()->value(), 100);
        QVERIFY(shot40);
        Shot(win.get(), "finished");

        // The step texts the window showed, in the order of the steps.
        std::vector<int> shown;
        for (const auto& line : logLines)
            for (int id = 2000; id <= 2010; ++id) {
                const std::string t = M(id);
                const auto field = t.find("%d");
                const bool match = field == std::string::npos ? line == t : line.rfind(t.substr(0, field), 0) == 0;
                if (match && (shown.empty() || shown.back() != id)) shown.push_back(id);
            }
        QVERIFY(std::is_sorted(shown.begin(), shown.end()));
        // The library dispatches messages from the first synchronisation on; the
        // steps before it and the exit from boot mode pass without a tick.
        for (int id : {2002, 2003, 2004, 2005, 2006, 2007, 2008, 2010})
            QVERIFY2(std::find(shown.begin(), shown.end(), id) != shown.end(), std::to_string(id).c_str());
        // during the 10-second pause the module's stage stands at 40 of 100
        QVERIFY(Logged("ネットワークファームウェアの更新中[40/100]"));

        VerifyFlashHoldsHex();
        VerifyModuleHolds("Nimbra_809.imf", 0);

        // The log records of this run, in order.
        const auto records = ReceivedRecords();
        QCOMPARE(records.size(), logLines.size());
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
        for (const auto& r : records) {
            QCOMPARE(r.size, std::size_t{296});
            QCOMPARE(r.source, std::string("NimbraUpdate"));
            QVERIFY(r.time > now - 600 && r.time <= now);
        }
        std::vector<std::string> texts;
        for (const auto& r : records) texts.push_back(r.text);
        const std::vector<std::string> order = {
            "Start Update", "Get Nimbra Status", "Get Firmware Version", "UpdateType = 3", "Main Firm Update",
            "Main Firm Update Start", M(2002), M(2006), M(2010), "Sb_Confirm_Standby", "iChip Firm Update Start(809)",
            "Send iChip Update Request",
            "Open com(115200)", "ネットワークファームウェアの更新中[40/100]", M(1004)};
        std::size_t at = 0;
        for (const auto& t : texts)
            if (at < order.size() && t == order[at]) ++at;
        QVERIFY2(at == order.size(), ("missing in order: " + (at < order.size() ? order[at] : "")).c_str());
        QCOMPARE(texts.back(), M(1004));
        // A line longer than 76 characters arrives cut: the firmware path line here,
        // long because the program folder's name is.
        const std::string writeFirm = "Write Firm(" + (prog / "Nimbra_809.imf").string() + ")";
        QVERIFY(writeFirm.size() > 76);
        const auto cut = std::find_if(texts.begin(), texts.end(), [](const std::string& t) { return t.rfind("Write Firm(", 0) == 0; });
        QVERIFY(cut != texts.end());
        QCOMPARE(*cut, writeFirm.substr(0, 76));

        // The logger restarted with the new versions: nothing more to do.
        boxes.clear();
        RunUpdate();
        QCOMPARE(boxes, QStringList{QString::fromStdString(M(1008))});
    }

    void mainOnly() {
        WriteUpDateMng("1.31", "2.00", "OFF");
        StartSim(Config());
        OpenWindow();
        RunUpdate();
        QVERIFY(Logged("UpdateType = 1"));
        QCOMPARE(boxes, QStringList{QString::fromStdString(M(1004))});
        QCOMPARE(win->Progress()->value(), 100);
        QVERIFY(!Logged("Sb_Confirm_Standby"));
        QCOMPARE(g_netStep.load(), 0);  // the worker never ran
        VerifyFlashHoldsHex();
    }

    void networkOnly_data() {
        QTest::addColumn<QString>("net");
        QTest::addColumn<QString>("web");
        QTest::addColumn<int>("type");
        QTest::newRow("firmware") << "2.01" << "OFF" << 2;
        QTest::newRow("web") << "2.00" << "1.00" << 4;
        QTest::newRow("both") << "2.01" << "1.00" << 6;
    }
    void networkOnly() {
        QFETCH(QString, net);
        QFETCH(QString, web);
        QFETCH(int, type);
        WriteUpDateMng("1.30", net.toStdString(), web.toStdString());
        StartSim(Config());
        OpenWindow();
        RunUpdate();
        QVERIFY(Logged("UpdateType = " + std::to_string(type)));
        QVERIFY(Logged("iChip Firm Update"));
        QCOMPARE(boxes, QStringList{QString::fromStdString(M(1004))});
        QCOMPARE(win->Progress()->value(), 100);
        QVERIFY(FlashUntouched());
        if (type & 2) VerifyModuleHolds("Nimbra_809.imf", 0);
        if (type & 4) VerifyModuleHolds("Nimbra.img", 0x100F0000);
        QCOMPARE(sim->NetRecords(0).empty(), false);
    }

    void recoveryAfterFailedVersionQuery() {
        StartSim(Config(), {"link-recv:cmd=RUINF,times=1"});
        OpenWindow();
        RunUpdate();
        QVERIFY(Logged("[GetFirmVer] Recv Error"));
        QVERIFY(Logged("UpdateType = -1"));
        QVERIFY(Logged("Main Firm Update(Recovoer)"));
        QVERIFY(Logged("iChip Firm Update Start(0)"));
        // The product's box, with why and what follows under it.
        QCOMPARE(boxes, (QStringList{QString::fromStdString(M(1009) + "\n" + M(3640)), QString::fromStdString(M(1004))}));
        VerifyFlashHoldsHex();
        // No image number on this path: the serial number 0x1234 chooses, as the
        // version policy would (bits 17..23 are 0).
        VerifyModuleHolds("Nimbra_809.imf", 0);
        VerifyModuleHolds("Nimbra.img", 0x100F0000);
    }

    // The checks that end a run (or go on) before anything is written.
    void checksThatEndTheRun_data() {
        QTest::addColumn<QString>("row");
        for (const char* r : {"no logger", "two loggers", "serial 0", "AC query fails", "battery only", "NETV missing"})
            QTest::newRow(r) << r;
    }
    void checksThatEndTheRun() {
        QFETCH(QString, row);
        const std::string r = row.toStdString();
        WriteUpDateMng("1.30", "2.00", "OFF");  // what the logger reports: nothing to do
        sim::SimConfig c = Config(r == "two loggers" ? 2 : 1);
        if (r == "serial 0") c.loggers[0].serial = 0;
        if (r == "battery only") c.loggers[0].ac = "0";
        std::vector<std::string> faults;
        if (r == "AC query fails") faults.push_back("link-missing=AC");
        if (r == "NETV missing") faults.push_back("link-missing=NETV:times=0");
        StartSim(c, faults);
        if (r == "no logger") sim->Unplug(0);
        OpenWindow();
        RunUpdate();
        auto B = [](std::initializer_list<int> ids) {
            QStringList l;
            for (int id : ids) l << QString::fromStdString(M(id));
            return l;
        };
        if (r == "no logger") {
            QCOMPARE(boxes, B({1000}));
            QCOMPARE(logLines, (std::vector<std::string>{"Start Update", M(1000)}));
        } else if (r == "two loggers") {
            QCOMPARE(boxes, B({1001}));
            QCOMPARE(logLines, (std::vector<std::string>{"Start Update", M(1001)}));
        } else if (r == "serial 0") {
            QCOMPARE(boxes.value(0), QString::fromStdString(M(1007)));
            QVERIFY(Logged("Get Nimbra Status"));  // the sequence went on
        } else if (r == "AC query fails") {
            QCOMPARE(boxes, B({1010, 1008}));
            QVERIFY(Logged("AC Status Error"));
        } else if (r == "battery only") {
            QCOMPARE(boxes, B({1011}));
            QVERIFY(!Logged("Get Firmware Version"));
        } else if (r == "NETV missing") {
            QCOMPARE(boxes, B({1009}));
            QCOMPARE(CountLogged("Get Firmware Version"), 10);
            QCOMPARE(CountLogged("Get iChip Version Error"), 10);
            QVERIFY(!Logged("UpdateType = -2"));
        }
        // The status line keeps the words of the box that ended the run.
        if (r != "serial 0") QCOMPARE(win->Status()->text(), boxes.last());
        QCOMPARE(g_mainResult.load(), 1);
        QVERIFY(FlashUntouched());
    }

    // A port held by another program is not "no Nimbra" to the user: after the
    // no-logger box the window names the program and says what to do.
    void portHeldByAnotherProgram_data() {
        QTest::addColumn<QString>("lang");
        QTest::newRow("ja") << "ja";
        QTest::newRow("en") << "en";
    }
    void portHeldByAnotherProgram() {
        QFETCH(QString, lang);
        if (lang == "en") {
            const char* en = std::getenv("NIMBRA_EN_RES_PATH");
            QVERIFY(en);
            fs::copy_file(en, prog / "NimbraUpdateRes.so");
            QCOMPARE(LoadResourceLibrary(prog.string()), 1);
        }
        StartSim(Config());
        // Another program: a child process under a name of its own, holding the
        // port's lock as any serial program would. Its name is markup, which the
        // window must show as it is.
        const std::string port = (bus / "COM1").string();
        const pid_t child = StartHolder("<i>porthog</i>", [&port] {
            const int fd = open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            return fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
        });
        QVERIFY(child > 0);
        auto stopChild = qScopeGuard([child] {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        });

        OpenWindow();
        std::vector<Qt::TextFormat> formats;
        onBox = [&](QMessageBox& box) {
            formats.push_back(box.textFormat());
            return false;
        };
        RunUpdate();
        QCOMPARE(formats, (std::vector<Qt::TextFormat>{Qt::PlainText}));
        QCOMPARE(win->Status()->textFormat(), Qt::PlainText);
        const std::string holder = std::to_string(child) + " (<i>porthog</i>)";
        const std::string expected = lang == "ja"
            ? "Nimbraは接続されていますが、そのポートCOM1を他のプログラム（" + holder +
                  "）が使用中です。そのプログラムを終了してから、もう一度アップデートを行ってください。"
            : "The Nimbra is connected, but its port COM1 is in use by another program (" + holder +
                  "). Close that program, then press Update.";
        // Said once: the logger is there and its port is held, never "not connected".
        QCOMPARE(boxes, (QStringList{QString::fromStdString(expected)}));
        QCOMPARE(logLines, (std::vector<std::string>{"Start Update", expected}));
        QCOMPARE(win->Status()->text().toStdString(), expected);
        Shot(win.get(), ("port-held-" + lang.toStdString()).c_str());
        QVERIFY(FlashUntouched());

        // The program is closed: the next run goes ahead.
        stopChild.dismiss();
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        WriteUpDateMng("1.30", "2.00", "OFF");  // nothing to do: the checks pass
        boxes.clear();
        RunUpdate();
        QCOMPARE(boxes, QStringList{QString::fromStdString(M(1008))});
    }

    // Without the virtual bus the command link reaches no logger (a real one on
    // Linux), and nothing is plugged in: the port comes first, so the window says
    // that no Nimbra is connected, not that the link cannot reach it.
    void commandLinkOutOfReach() {
        unsetenv("NIMBRA_VIRTUAL_BUS");
        OpenWindow();
        RunUpdate();
        QCOMPARE(boxes, QStringList{QString::fromStdString(M(1000))});
        QVERIFY(!Logged("[CommandLink] Not Reachable"));
        QVERIFY(win->UpdateButton()->isEnabled());
        QVERIFY(!fs::exists(prog / "Nimbra.bin"));
    }

    // A real logger on Linux (the simulator without its command link): the window
    // asks whether to rewrite the main firmware alone, naming what it does and does
    // not do. Yes writes it with the update's progress and completion, and says that
    // the versions cannot be read to confirm it; No writes nothing.
    void mainFirmwareOnlyWithoutCommandLink_data() {
        QTest::addColumn<bool>("yes");
        QTest::newRow("yes") << true;
        QTest::newRow("no") << false;
    }
    void mainFirmwareOnlyWithoutCommandLink() {
        QFETCH(bool, yes);
        StartSim(Config(1, false));
        // Only the main firmware can be written here: its file is all the folder needs.
        for (const char* f : {"UpDateMng.txt", "Nimbra_809.imf", "Nimbra_810.imf", "Nimbra.img"}) fs::remove(prog / f);
        OpenWindow();
        QCOMPARE(win->Status()->text().toStdString(), M(501));
        const std::string question = FillTextFields(M(3600), {(prog / "Nimbra.hex").string()});
        QVERIFY(question.find("メインファームウェアだけを書き換えますか？") != std::string::npos);
        std::vector<int> progress;
        onLog = [&](const std::string&) { progress.push_back(win->Progress()->value()); };
        onBox = [&](QMessageBox& box) {
            if (!box.button(QMessageBox::No)) return false;
            Shot(&box, "main-firmware-only-question");
            (yes ? box.button(QMessageBox::Yes) : box.button(QMessageBox::No))->click();
            return true;
        };
        RunUpdate();
        if (!yes) {
            QCOMPARE(boxes, QStringList{QString::fromStdString(question)});
            QCOMPARE(win->Status()->text().toStdString(), M(3601));
            QVERIFY(FlashUntouched());
            QCOMPARE(sim->BootCount(0), 1);
            return;
        }
        QCOMPARE(boxes, (QStringList{QString::fromStdString(question), QString::fromStdString(M(1004))}));
        QCOMPARE(win->Status()->text().toStdString(), M(1004) + "\n" + M(3402));
        QCOMPARE(win->Progress()->value(), 100);
        QVERIFY(Logged("UpdateType = 1"));
        // Written, then verified, as the window showed.
        const std::string verifying = M(2008).substr(0, M(2008).find('['));
        QVERIFY(std::any_of(logLines.begin(), logLines.end(),
                            [&](const std::string& l) { return l.rfind(verifying, 0) == 0; }));
        QVERIFY(!progress.empty());
        QVERIFY(std::is_sorted(progress.begin(), progress.end()));
        VerifyFlashHoldsHex();
        QVERIFY(sim->CurrentMode(0) != sim::Mode::BootLoader);
        // The run log as the command line's run leaves it.
        const std::string runLog = win->Core().LastRun().library.logPath;
        QVERIFY(fs::exists(runLog));
        Shot(win.get(), "main-firmware-only-done");
    }

    // The folder an earlier version remembered (the window's toolkit kept it under
    // the company's name) is the one this version starts with, once.
    void settingsOfAnEarlierVersionTakenOver() {
        const fs::path chosen = root / "ファーム, 2";
        fs::create_directories(chosen);
        const QString oldFile = QString::fromStdString((root / "config/KORVAT CORPORATION/Nimbra_Update.conf").string());
        {
            QSettings old(oldFile, QSettings::IniFormat);
            old.setValue(QStringLiteral("FirmwareFolder"), QString::fromStdString(chosen.string()));
        }
        QVERIFY(QFile::exists(oldFile));
        QCOMPARE(qt::RememberedFolder(), chosen.string());
        QVERIFY(!QFile::exists(oldFile));
        QCOMPARE(StartFolder("", qt::RememberedFolder(), "/usr/lib"), chosen.string());
    }

    // A window started while another update holds the logger refuses, naming it,
    // and writes nothing.
    void refusedWhileAnotherUpdateRuns() {
        setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
        fs::create_directories(root / "run");
        fs::permissions(root / "run", fs::perms::owner_all);
        StartSim(Config());
        const std::string key = LoggerLockKey(0x1234, 1);
        const pid_t child = StartHolder("otherupdate", [&key] {
            static UpdateLock lock;  // held by the child until it is killed
            std::string holder;
            return lock.Acquire(key, holder) == UpdateLock::Result::Taken;
        });
        QVERIFY(child > 0);
        auto stopChild = qScopeGuard([child] {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        });

        OpenWindow();
        RunUpdate();
        QCOMPARE(boxes.size(), 1);
        const std::string box = boxes[0].toStdString();
        QVERIFY2(box.rfind(M(1012), 0) == 0, box.c_str());
        QVERIFY2(box.find("otherupdate (pid " + std::to_string(child) + ")") != std::string::npos, box.c_str());
        QVERIFY(!Logged("Main Firm Update Start"));
        QVERIFY(FlashUntouched());
        Shot(win.get(), "refused-busy");
    }

    // A failure of the library: the product's line, and under it the library's
    // reason in words; a box with both and the run log's place.
    void libraryErrorMinus11() {
        WriteUpDateMng("1.31", "2.00", "OFF");
        StartSim(Config(), {"nak:cmd=00,times=0"});
        OpenWindow();
        onBox = [&](QMessageBox& box) {
            Shot(&box, "failure-box");
            return false;
        };
        RunUpdate();
        char reason[1024] = {}, log[4096] = {};
        QVERIFY(KorvatSarnUpdate_GetLastReason(reason, sizeof reason) > 0);  // this thread ran the update
        QVERIFY(KorvatSarnUpdate_GetLogPath(log, sizeof log) > 0);
        QCOMPARE(std::string(reason), std::string("the boot loader did not answer the synchronisation at step 2 (9600 baud)"));
        // The reason in the window's language; the run log keeps the library's own lines.
        const std::string status =
            "アップデート失敗(-11)\n理由：ステップ2（9600ボー）の同期に、ブートローダーが応答しませんでした";
        QCOMPARE(win->Status()->text().toStdString(), status);
        QCOMPARE(boxes, QStringList{QString::fromStdString(status + "\n記録ファイル：" + log)});
        QVERIFY(fs::exists(log));
        QVERIFY(Logged("アップデート失敗(-11)"));
        std::ifstream runLog(log);
        const std::string logText((std::istreambuf_iterator<char>(runLog)), std::istreambuf_iterator<char>());
        QVERIFY2(logText.find("Reset_Synchro(Synchro Fail)") != std::string::npos, logText.c_str());
        Shot(win.get(), "failure");
    }

    // The bar never goes back within a stage: the main firmware's writing and
    // verifying on one scale, the module's set-up and transfers on another (its own
    // counts change from steps to bytes); between the stages the status line says
    // what follows.
    void progressNeverGoesBackWithinAStage() {
        StartSim(Config());
        OpenWindow();
        struct Seen {
            Stage stage;
            int value;
        };
        std::vector<Seen> seen;
        QStringList statuses;
        connect(win->Progress(), &QProgressBar::valueChanged, win.get(),
                [&](int value) { seen.push_back({win->Core().CurrentStage(), value}); });
        onLog = [&](const std::string&) {
            if (statuses.isEmpty() || statuses.back() != win->Status()->text()) statuses << win->Status()->text();
        };
        QTimer poll;
        connect(&poll, &QTimer::timeout, win.get(), [&] {
            if (statuses.isEmpty() || statuses.back() != win->Status()->text()) statuses << win->Status()->text();
        });
        poll.start(20);
        RunUpdate();
        poll.stop();
        QCOMPARE(boxes, QStringList{QString::fromStdString(M(1004))});
        VerifyFlashHoldsHex();
        int backs = 0;
        for (std::size_t i = 1; i < seen.size(); ++i) {
            if (seen[i].value >= seen[i - 1].value) continue;
            ++backs;
            QVERIFY2(seen[i].stage != seen[i - 1].stage, qPrintable(QStringLiteral("back from %1 to %2 within a stage")
                                                                       .arg(seen[i - 1].value)
                                                                       .arg(seen[i].value)));
        }
        QCOMPARE(backs, 1);  // once: from the main firmware's end to the module's start
        QVERIFY(std::any_of(seen.begin(), seen.end(), [](const Seen& s) { return s.stage == Stage::NetModule && s.value > 50; }));
        QVERIFY2(statuses.contains(QString::fromStdString(M(3653))), qPrintable(statuses.join(" / ")));
        // The module's stage is named by its own step texts after that.
        const int between = static_cast<int>(statuses.indexOf(QString::fromStdString(M(3653))));
        QVERIFY(statuses.mid(between + 1).join("|").contains(QString::fromUtf8("ネットワークファームウェアの更新中[")));
    }

    // Japanese texts that fit and stay: the stopping text whole in the status line,
    // "no Nimbra connected" kept there after its box, the folder dialog's labels.
    void japaneseTextsFitAndStay() {
        OpenWindow();
        RunUpdate();  // no logger on the bus
        QCOMPARE(boxes, QStringList{QString::fromStdString(M(1000))});
        QCOMPARE(win->Status()->text().toStdString(), M(1000));
        win->grab();
        QVERIFY2(win->Status()->toolTip().isEmpty(), "the status line shows all of it");

        g_mainDialog->m_updating = true;
        onBox = [](QMessageBox& box) {
            if (!box.button(QMessageBox::Yes)) return false;
            box.button(QMessageBox::Yes)->click();
            return true;
        };
        QTest::mouseClick(win->CloseButton(), Qt::LeftButton);
        QCOMPARE(win->Status()->text().toStdString(), M(3210));
        win->grab();  // laid out and painted as a person sees it
        QVERIFY2(win->Status()->toolTip().isEmpty(), qPrintable(win->Status()->toolTip()));
        Shot(win.get(), "stopping-ja");
        g_mainDialog->m_updating = false;
        win.reset();

        OpenWindow();
        QString label, accept;
        win->SetFolderDialogHook([&](QFileDialog& dialog) {
            label = dialog.labelText(QFileDialog::FileName);
            accept = dialog.labelText(QFileDialog::Accept);
            for (QLabel* l : dialog.findChildren<QLabel*>())
                if (l->isVisible() && l->text() == QStringLiteral("Folder:")) label = "English label shown";
            QMetaObject::invokeMethod(&dialog, "reject");
        });
        QVERIFY(!win->ChooseFolder());
        QCOMPARE(label, QString::fromStdString(M(3654)));
        QCOMPARE(accept, QString::fromStdString(M(3656)));
    }

    void standbyNeverConfirmed() {
        StartSim(Config());
        // The logger answers the version query, then never again.
        onLog = [&](const std::string& line) {
            if (line == "Main Firm Update Start") QVERIFY(sim->AddFault(0, "link-recv:cmd=RUINF,times=0"));
        };
        OpenWindow();
        RunUpdate();
        const std::string status = "アップデート失敗(-40)\n" + M(3202);
        QCOMPARE(boxes, QStringList{QString::fromStdString(status)});
        QCOMPARE(win->Status()->text().toStdString(), status);
        QCOMPARE(CountLogged("Sb_Confirm_Standby"), 10);
        QVERIFY(!Logged("iChip Firm Update Start(809)"));
        VerifyFlashHoldsHex();
    }

    bool BootModeLineHigh() const { return nimbra::testsupport::BootModeLineHigh(sim->Transcript(0)); }

    // Closing the window while the main firmware is written: after Yes (or a close
    // without a person, a signal) the write stops at the next block, boot mode is
    // left and the logger restarted while the window stays, saying that it stops;
    // then 1006 and the window goes. The flash is left partly written.
    void closeDuringMainFirmwareWrite_data() {
        QTest::addColumn<bool>("quiet");
        QTest::addColumn<bool>("link");  // false: the main firmware alone, chosen at the window's question
        QTest::newRow("Yes to the question") << false << true;
        QTest::newRow("a signal") << true << true;
        QTest::newRow("the main firmware alone, no command link") << false << false;
    }
    void closeDuringMainFirmwareWrite() {
        QFETCH(bool, quiet);
        QFETCH(bool, link);
        WriteUpDateMng("1.31", "2.01", "OFF");  // both parts: the module stage must not start
        StartSim(Config(1, link));
        OpenWindow();
        const std::string writing = M(2007).substr(0, M(2007).find("%d"));
        bool asked = false, closed = false;
        QStringList stopping;  // status lines shown once the close has been handled
        onLog = [&](const std::string& line) {
            if (closed) {
                stopping << win->Status()->text();
                return;
            }
            if (asked || line.rfind(writing, 0) != 0 || std::atoi(line.c_str() + writing.size()) < 20) return;
            asked = true;
            // Delivered by the library's own message dispatching, like a click; lines
            // logged before it comes (a loaded machine) still belong to the writing.
            QTimer::singleShot(0, win.get(), [this, quiet, &closed] {
                if (quiet) win->RequestClose();
                else QTest::mouseClick(win->CloseButton(), Qt::LeftButton);
                closed = true;
            });
        };
        bool visibleAtLastBox = false, bootModeAtLastBox = true;
        onBox = [&](QMessageBox& box) {
            if (box.text().toStdString() == M(1006)) {
                visibleAtLastBox = win->isVisible();
                bootModeAtLastBox = BootModeLineHigh();
            }
            return false;  // OK, and Yes to the question
        };
        QTest::mouseClick(win->UpdateButton(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!win->isVisible(), 60000);
        WaitIChipWorker();

        QVERIFY(asked);
        if (quiet) {
            QVERIFY(boxes.isEmpty());
        } else {
            QStringList expected{QString::fromStdString(M(1005)), QString::fromStdString(M(1006))};
            if (!link) expected.prepend(QString::fromStdString(FillTextFields(M(3600), {(prog / "Nimbra.hex").string()})));
            QCOMPARE(boxes, expected);
            QVERIFY(visibleAtLastBox);
            QVERIFY(!bootModeAtLastBox);
        }
        QCOMPARE(win->result(), int(QDialog::Accepted));
        QCOMPARE(win->Core().LastOutcome(), Outcome::Stopped);
        QCOMPARE(win->Core().OutcomeCode(), -15);
        QVERIFY(Logged("Stop Requested"));
        // Until the write had stopped, the window said that it stops (under the step
        // it stood at, when a tick came meanwhile); then the product's failure line.
        const QString failed = QString::fromStdString(FormatMessage(M(1003), {-15}));
        const auto end = std::find(stopping.begin(), stopping.end(), failed);
        QVERIFY2(end != stopping.end(), qPrintable(stopping.join(" / ")));
        QVERIFY2(end != stopping.begin(), "no line said that it stops");
        for (auto it = stopping.begin(); it != end; ++it)
            QVERIFY2(it->endsWith(QString::fromStdString(M(3210))), qPrintable(*it));
        QCOMPARE(win->Status()->text(), failed);
        // The logger: out of boot mode, restarted in normal mode (where its partly
        // written flash holds no firmware that runs), and no module stage after the stop.
        QVERIFY(!BootModeLineHigh());
        QCOMPARE(sim->CurrentMode(0), sim::Mode::NoFirmware);
        QVERIFY(!FlashUntouched());
        const auto flash = sim->Flash(0);
        const auto hex = HexBytes(prog / "Nimbra.hex");
        int differ = 0;
        for (const auto& [addr, byte] : hex) differ += flash[addr] != byte;
        QVERIFY(differ > 0);
        QVERIFY(!Logged("iChip Firm Update Start(809)"));
        QVERIFY(sim->NetRecords(0).empty());
    }

    // Closing the window during the module transfer: it cannot be stopped safely,
    // so the window says that it finishes first, stays until it has ended, then goes.
    void closeWhileWorkerRuns_data() {
        QTest::addColumn<bool>("fails");
        QTest::newRow("the transfer completes") << false;
        QTest::newRow("the transfer fails") << true;
    }
    void closeWhileWorkerRuns() {
        QFETCH(bool, fails);
        WriteUpDateMng("1.30", "2.01", "OFF");
        // The module's pause after the erase, shortened: what is tested is the close.
        settings.netWorker.erasePauseMs = 500;
        StartSim(Config(), fails ? std::vector<std::string>{"no-prompt:at=first"} : std::vector<std::string>{});
        OpenWindow();
        QTest::mouseClick(win->UpdateButton(), Qt::LeftButton);
        QVERIFY(g_mainDialog->m_updating);
        QTRY_VERIFY(g_netStep >= 2);
        QTest::keyClick(win.get(), Qt::Key_Escape);
        QVERIFY(win->isVisible());
        const std::string notice = M(3211);
        QCOMPARE(win->Status()->text().toStdString(), notice);
        QVERIFY(!win->CloseButton()->isEnabled());
        // The ticks while the transfer is finished keep the notice, alone and whole
        // (the bar shows where the transfer stands).
        const std::size_t lines = logLines.size();
        QTRY_VERIFY(logLines.size() > lines + 2);
        QCOMPARE(win->Status()->text().toStdString(), notice);
        QTRY_VERIFY_WITH_TIMEOUT(!win->isVisible(), 60000);
        QCOMPARE(win->result(), int(QDialog::Accepted));
        WaitIChipWorker();
        if (fails) {
            QCOMPARE(g_netResult.load(), -1);
            QCOMPARE(g_lastErrorText, std::string("[115200] Prompt Error"));
            QCOMPARE(boxes, (QStringList{QString::fromStdString(M(1005)), "[115200] Prompt Error",
                                         QString::fromStdString(FormatMessage(M(1003), {-1})),
                                         QString::fromStdString(M(1006))}));
        } else {
            QCOMPARE(g_netResult.load(), 0);
            QCOMPARE(boxes, (QStringList{QString::fromStdString(M(1005)), QString::fromStdString(M(1004))}));
            VerifyModuleHolds("Nimbra_809.imf", 0);
        }
        QVERIFY(FlashUntouched());
    }

    void workerFailures_data() {
        QTest::addColumn<QString>("row");
        QTest::newRow("request refused") << "request refused";
        QTest::newRow("image missing") << "image missing";
    }
    void workerFailures() {
        QFETCH(QString, row);
        WriteUpDateMng("1.30", "2.01", "OFF");
        std::vector<std::string> faults;
        if (row == "request refused") faults.push_back("link-status=0-1:cmd=ICHIP");
        StartSim(Config(), faults);
        OpenWindow();
        // Taken away once the run has begun: the window lets no run start without it.
        if (row == "image missing")
            onLog = [&](const std::string& line) {
                if (line == "Start Update") fs::remove(prog / "Nimbra_809.imf");
            };
        RunUpdate();
        const QString failed = QString::fromUtf8("アップデート失敗(-1)");
        if (row == "request refused") {
            // the worker's text, then the failure code
            QCOMPARE(boxes, (QStringList{"[iChipReq] Status Error2", failed}));
            QCOMPARE(win->Status()->text(), QStringLiteral("[iChipReq] Status Error2"));
        } else {
            // Found before anything is asked of the logger (no worker, no reset pulse):
            // one box and the status line name the file and why it did not open ...
            const std::string text = M(1200) + ": " + (prog / "Nimbra_809.imf").string() + ": No such file or directory";
            QCOMPARE(boxes, (QStringList{QString::fromStdString(text)}));
            QCOMPARE(g_netStep.load(), 0);
            // ... and, the run over, what keeps Update off now
            QCOMPARE(win->Status()->text().toStdString(),
                     text + "\n" + FillTextFields(M(3605), {FillTextFields(M(3608), {"Nimbra_809.imf"})}));
            QVERIFY(!win->UpdateButton()->isEnabled());
        }
    }
};

QTEST_MAIN(GuiTest)
#include "GuiTest.moc"
