// The detail pane as a user drives it: real widgets on a temporary library,
// with the recording jobs of the core behind them.
#include "Vintrel/delivery/automationrule.h"
#include "Vintrel/delivery/views/automationconfirmview.h"
#include "Vintrel/detail/Components/chip.h"
#include "Vintrel/detail/Components/markdowntext.h"
#include "Vintrel/detail/Components/slideimage.h"
#include "Vintrel/detail/Components/tabstrip.h"
#include "Vintrel/detail/Components/transcriptview.h"
#include "Vintrel/detail/core/recordingjobs.h"
#include "Vintrel/detail/detailview.h"
#include "Vintrel/recording/library.h"
#include "Vintrel/recording/slide.h"
#include "Vintrel/shared/settings.h"
#include "Vintrel/shared/text.h"
#include "detail/detailtestkit.h"
#include "support/hostilelibrary.h"
#include "support/localmodelstandin.h"
#include "support/testenv.h"
#include "support/uichecks.h"
#include "Vintrel/detail/Components/theme.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QStyle>
#include <QStyleOptionToolButton>
#include <algorithm>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QCheckBox>
#include <QScrollBar>
#include <QSignalSpy>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <sys/stat.h>

using namespace vintrel;

namespace {

// Makes missing parent folders first. QVERIFY returns from this helper only: the failure is
// recorded, but the calling test goes on. The file is flushed when f goes out of scope, so a
// caller can read it right after.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// A file that is missing or cannot be opened gives empty bytes, so callers can poll it before it
// exists.
QByteArray readBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Reads the disk anew on each call, which is what lets QTRY_COMPARE wait for a store. Unreadable
// or unfinished JSON gives an empty object, not an error.
QJsonObject storedInfo(const QString &id)
{
    return QJsonDocument::fromJson(readBytes(Library::root() + u'/' + id + QStringLiteral("/info.json"))).object();
}

// The file's inode: an atomic rewrite gives a new one.
quint64 inode(const QString &path)
{
    // The word struct is needed because stat is also the name of the function called below. A file
    // that cannot be found gives 0.
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? quint64(st.st_ino) : 0;
}

// Builds the recording in memory only; show() puts it on disk. metaRow relies on the values here:
// 3900 seconds read as 1時間5分, and the date is a Wednesday. The audio file is named but not
// created, so transcribing such a recording must fail.
Recording makeRecording(const QString &id, const QString &title)
{
    Recording r;
    r.id = id;
    r.title = title;
    r.setDateTime(QDateTime(QDate(2026, 3, 4), QTime(14, 5)));
    r.duration = 3900;
    r.audioName = QStringLiteral("audio.m4a");
    return r;
}

} // namespace

// Each test gets an empty library folder with its own Library and RecordingJobs from init(). It
// then writes what it needs, opens a pane with show() or showStored(), and drives it through
// widgets found by object name. Results are checked both on the widgets and in the files on disk.
// The pane lives in m_window, so resetting that is how a test closes it.
class TestDetailView : public QObject {
    Q_OBJECT
private slots:
    // Runs once, before the first init(), so the home and the script placed in it serve all tests
    // of the class.
    void initTestCase()
    {
        // Comes before the first use of Settings and Library::root() in this class.
        m_home = test::useFreshHome();
        // A `claude` the pane can find, answering every prompt with one summary.
        writeFile(m_home + QStringLiteral("/.local/bin/claude"),
                  "#!/bin/sh\ncat > /dev/null\nprintf '## \\350\\246\\201\\347\\202\\271\\n- <b>A&B</b>\\n'\n");
        // A script must be readable as well as executable, since the shell opens it. It drains its
        // input before answering, so the pane can write the whole prompt without a broken pipe.
        // The octal escapes are the UTF-8 bytes of 要点, the heading summarizeFromTheCard looks for.
        QFile::setPermissions(m_home + QStringLiteral("/.local/bin/claude"), QFile::ReadOwner | QFile::ExeOwner);
        // Tests that want a summary start it themselves. With this on, one could begin by itself
        // and change the status and busy state they check.
        Settings::setValue(QStringLiteral("autoSummarize"), false);
    }

    // Called before each test and each data row. The warning pattern is set here because QTest
    // drops it again when a test function ends.
    void init()
    {
        // Every symbol a view names is one the app knows.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("no symbol named")));
        // Files left by the previous test would otherwise show up in the new library.
        QDir(Library::root()).removeRecursively();
        QDir().mkpath(Library::root());
        // summaryTab changes the template, and the summary files the other tests write carry this
        // template's name.
        Settings::setValue(QStringLiteral("tpl"), QStringLiteral("録音メモ"));
        // Made only after the empty folder exists. The jobs keep working on this library, so it
        // has to outlive them.
        m_library = new Library;
        m_jobs = new RecordingJobs(m_library);
    }

    // QTest calls this after a failed test as well, so it must cope with a pane left open at any
    // point.
    void cleanup()
    {
        // The pane goes first because it was given references to the jobs and the library; the
        // jobs go before the library they were built on.
        m_window.reset();
        delete m_jobs;
        delete m_library;
    }

    // "people" is what the pane shows, and empty means no attendee fact at all. "tip" is a part of
    // the tooltip, which is HTML: names are escaped and joined by <br>.
    void metaRow_data()
    {
        QTest::addColumn<QStringList>("attendees");
        QTest::addColumn<bool>("tracks");
        QTest::addColumn<QString>("people");
        QTest::addColumn<QString>("tip");
        // A single attendee is shown by name, without the address, which only the tooltip gives.
        QTest::newRow("one attendee") << QStringList{"山田 太郎 <taro@example.com>"} << true << "山田 太郎"
                                      << "山田 太郎 &lt;taro@example.com&gt;";
        // From several attendees the pane shows just their number; the names are in the tooltip,
        // one to a line.
        QTest::newRow("three") << QStringList{"a <a@x.jp>", "b", "c"} << false << "3人" << "a &lt;a@x.jp&gt;<br>b<br>c";
        QTest::newRow("none") << QStringList{} << false << QString() << QString();
    }
    void metaRow()
    {
        QFETCH(QStringList, attendees);
        QFETCH(bool, tracks);
        QFETCH(QString, people);
        QFETCH(QString, tip);
        Recording r = makeRecording(QStringLiteral("2026-03-04_140500"), QStringLiteral("会議"));
        // Left untouched for an empty list, so the "none" row tests a recording that never had
        // attendees.
        if (!attendees.isEmpty())
            r.attendees = attendees;
        // Two tracks make the pane show its video fact; without them it must be missing.
        if (tracks)
            r.tracks = QStringList{QStringLiteral("mic.caf"), QStringLiteral("system.caf")};
        DetailView &view = show(r, QStringLiteral("[00:01] 自分：a"));
        QWidget *person = view.findChild<QWidget *>(QStringLiteral("meta-person.2"));
        // The fact is left out when there is nobody to show, not drawn empty.
        QCOMPARE(person != nullptr, !people.isEmpty());
        if (person) {
            // The last label holds the text. The first one holds the symbol, as summaryTab checks
            // for the calendar and the clock.
            QCOMPARE(person->findChildren<QLabel *>().last()->text(), people);
            QVERIFY2(person->toolTip().contains(tip), qPrintable(person->toolTip()));
        }
        QCOMPARE(view.findChild<QWidget *>(QStringLiteral("meta-video")) != nullptr, tracks);
        QWidget *clock = view.findChild<QWidget *>(QStringLiteral("meta-clock"));
        // 3900 seconds are 3600 + 300, so one hour and five minutes.
        QCOMPARE(clock->findChildren<QLabel *>().last()->text(), QStringLiteral("1時間5分"));
        QWidget *date = view.findChild<QWidget *>(QStringLiteral("meta-calendar"));
        QCOMPARE(date->findChildren<QLabel *>().last()->text(), QStringLiteral("2026年3月4日(水) 14:05"));
    }

    // Covers the two ways a title is stored, Return and leave(), and that an unchanged title is
    // not written again. The markup in the typed title must reach the file and the field as plain
    // characters.
    void titleCommitAndLeave()
    {
        const QString id = QStringLiteral("2026-03-04_140500");
        DetailView &view = show(makeRecording(id, QStringLiteral("会議 14:05")), QStringLiteral("x"));
        auto *title = view.findChild<QPlainTextEdit *>(QStringLiteral("titleEdit"));
        QCOMPARE(title->toPlainText(), QStringLiteral("会議 14:05"));
        title->setFocus();
        title->selectAll();
        test::typeText(title, QStringLiteral("定例 & <b>"));
        QTest::keyClick(title, Qt::Key_Return);
        QTRY_COMPARE(storedInfo(id).value("title").toString(), QStringLiteral("定例 & <b>"));
        QCOMPARE(title->toPlainText(), QStringLiteral("定例 & <b>")); // Return adds no line

        // An edit left without Return is stored when the window drops the pane.
        test::typeText(title, QStringLiteral("2"));
        // leave() is what the window calls before dropping the pane; it has to store a title that
        // was never confirmed.
        view.leave();
        QTRY_COMPARE(storedInfo(id).value("title").toString(), QStringLiteral("定例 & <b>2"));

        // Nothing changed: leaving writes nothing.
        const QString info = Library::root() + u'/' + id + QStringLiteral("/info.json");
        // Comparing contents would miss a rewrite with the same bytes. An atomic rewrite makes a
        // new file, so the inode shows it.
        const quint64 before = inode(info);
        view.leave(); // a title is stored at once, on this thread
        QCOMPARE(inode(info), before);

        // An emptied title is stored as "".
        title->selectAll();
        QTest::keyClick(title, Qt::Key_Delete);
        QTest::keyClick(title, Qt::Key_Return);
        QTRY_COMPARE(storedInfo(id).value("title").toString(), QString());
    }

    // When the library reloads, the pane gets a new copy of its recording. It must take over the
    // facts but not replace a title being typed.
    void reloadedCopyKeepsEdits()
    {
        const QString id = QStringLiteral("2026-03-04_140500");
        Recording r = makeRecording(id, QStringLiteral("元"));
        DetailView &view = show(r, QStringLiteral("x"));
        auto *title = view.findChild<QPlainTextEdit *>(QStringLiteral("titleEdit"));
        title->selectAll();
        test::typeText(title, QStringLiteral("編集中"));
        // Changes a fact that the user cannot edit here, so the clock shows whether the new copy
        // was really taken.
        r.duration = 60;
        view.setRecording(r);
        QCOMPARE(title->toPlainText(), QStringLiteral("編集中"));
        QCOMPARE(view.findChild<QWidget *>(QStringLiteral("meta-clock"))->findChildren<QLabel *>().last()->text(),
                 QStringLiteral("1分"));
        // A recording with another id is ignored: the pane stays with the one it was built for.
        Recording other = makeRecording(QStringLiteral("other"), QStringLiteral("別"));
        view.setRecording(other);
        QCOMPARE(view.recordingId(), id);
    }

    // Typed input passes the same trimming that the tag parser tests describe: blanks, then number
    // signs at both ends. The bare tag is stored, and the chip puts one "#" in front.
    void tags()
    {
        const QString id = QStringLiteral("2026-03-04_140500");
        DetailView &view = show(makeRecording(id, QStringLiteral("会議")), QStringLiteral("x"));
        auto *field = view.findChild<QLineEdit *>(QStringLiteral("tagField"));
        field->setFocus();
        test::typeText(field, QStringLiteral("  #営業＃  "));
        QTest::keyClick(field, Qt::Key_Return);
        QTRY_COMPARE(storedInfo(id).value("tags").toVariant().toStringList(), QStringList{"営業"});
        // The field empties at once, while the file and the chips may follow later, hence the
        // plain compare between two waiting ones.
        QCOMPARE(field->text(), QString());
        QTRY_COMPARE(chips(view), QStringList{"#営業"});

        // Number signs alone, and a tag already there, add nothing; the field empties.
        test::typeText(field, QStringLiteral("##"));
        QTest::keyClick(field, Qt::Key_Return);
        QCOMPARE(field->text(), QString());
        test::typeText(field, QStringLiteral("営業"));
        QTest::keyClick(field, Qt::Key_Return);
        QCOMPARE(field->text(), QString());
        // Checked without waiting: the list must still hold the tag once, neither doubled nor
        // joined by an empty one.
        QCOMPARE(storedInfo(id).value("tags").toVariant().toStringList(), QStringList{"営業"});

        // Removing the only tag drops the key.
        Chip *chip = nullptr;
        // Looks the chip up only now, because the row may have been rebuilt since the tag was
        // added.
        QTRY_VERIFY((chip = view.findChild<Chip *>(QStringLiteral("tagChip"))) != nullptr);
        QTest::mouseClick(chip->removeButton(), Qt::LeftButton);
        QTRY_VERIFY(!storedInfo(id).contains("tags"));
        QTRY_COMPARE(chips(view), QStringList{});
    }

    // Goes through the folder menu in order: what it lists, a name of blanks only, a new folder,
    // and leaving the folder. After each step the stored group is the proof.
    void folderFromTheMenu()
    {
        const QString id = QStringLiteral("2026-03-04_140500");
        Recording r = makeRecording(id, QStringLiteral("会議"));
        r.group = QStringLiteral("A&B");
        DetailView &view = show(r, QStringLiteral("x"));
        auto *folder = view.findChild<QToolButton *>(QStringLiteral("folderChip"));
        // A single "&" in a button's text marks a shortcut letter, so the name has to be doubled
        // to be shown as it is.
        QCOMPARE(folder->text(), QStringLiteral("A&&B")); // shown as "A&B", no mnemonic
        QMenu *menu = folder->findChild<QMenu *>(QStringLiteral("folderMenu"));
        // Sends the signal that opening the menu would send, so its entries are brought up to date
        // without popping it up.
        emit menu->aboutToShow();
        QStringList texts;
        for (QAction *a : menu->actions())
            texts << (a->isSeparator() ? QStringLiteral("-") : a->text());
        // The existing folders come first, then a separator and the two commands. Menu entries
        // need the same doubling of "&" as the chip.
        QCOMPARE(texts, (QStringList{"A&&B", "-", "新しいフォルダ…", "フォルダから外す"}));
        // The check marks the folder the recording is in now.
        QVERIFY(menu->actions().first()->isChecked());

        // "作る" with blanks only changes nothing.
        menu->findChild<QAction *>(QStringLiteral("newFolderAction"))->trigger();
        // trigger() has to return with the dialog still open for this lookup to work, so the
        // dialog must not run an event loop of its own.
        auto *dialog = view.findChild<QDialog *>(QStringLiteral("newFolderDialog"));
        QVERIFY(dialog);
        // Wide enough that the window manager shows its title whole.
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        QVERIFY(dialog->width() >= 380);
        test::saveScreenshot(dialog, QStringLiteral("new-folder"));
        test::typeText(dialog->findChild<QLineEdit *>(QStringLiteral("newFolderName")), QStringLiteral("   "));
        QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("makeButton")), Qt::LeftButton);
        QCOMPARE(storedInfo(id).value("group").toString(), QStringLiteral("A&B"));

        menu->findChild<QAction *>(QStringLiteral("newFolderAction"))->trigger();
        QTRY_VERIFY((dialog = view.findChild<QDialog *>(QStringLiteral("newFolderDialog"))) != nullptr);
        // The blanks around the name are typed on purpose; the stored folder name must come out
        // without them.
        test::typeText(dialog->findChild<QLineEdit *>(QStringLiteral("newFolderName")), QStringLiteral(" 営業部 "));
        QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("makeButton")), Qt::LeftButton);
        QTRY_COMPARE(storedInfo(id).value("group").toString(), QStringLiteral("営業部"));
        // Looks the chip up by name on each try and not through the old pointer, since a change of
        // the recording may rebuild it.
        QTRY_COMPARE(view.findChild<QToolButton *>(QStringLiteral("folderChip"))->text(), QStringLiteral("営業部"));

        // The menu belongs to the chip, so both are fetched again after the folder changed.
        menu = view.findChild<QToolButton *>(QStringLiteral("folderChip"))->findChild<QMenu *>(QStringLiteral("folderMenu"));
        emit menu->aboutToShow();
        menu->findChild<QAction *>(QStringLiteral("leaveFolderAction"))->trigger();
        // Leaving a folder removes the key from info.json; it does not store an empty name.
        QTRY_VERIFY(!storedInfo(id).contains("group"));
        QTRY_COMPARE(view.findChild<QToolButton *>(QStringLiteral("folderChip"))->text(), QStringLiteral("フォルダなし"));
    }

    // The status text belongs to the job and the pane only shows it. Setting it must bring the
    // line up, and closing the line must clear it in the job.
    void statusLine()
    {
        const QString id = QStringLiteral("2026-03-04_140500");
        DetailView &view = show(makeRecording(id, QStringLiteral("会議")), QStringLiteral("x"));
        QWidget *line = view.findChild<QWidget *>(QStringLiteral("statusLine"));
        // isVisible() also asks for visible parents. show() has waited for the window, so false
        // here means that the line itself is hidden.
        QVERIFY(!line->isVisible());
        RecordingJob *job = m_jobs->find(id);
        // The pane reacts within this call: the next check does not wait. The tags in the text
        // show whether it is treated as markup.
        job->setStatus(QStringLiteral("<b>コピーしました</b>"));
        QVERIFY(line->isVisible());
        auto *label = view.findChild<QLabel *>(QStringLiteral("statusLabel"));
        QCOMPARE(label->textFormat(), Qt::PlainText);
        // The check-mark symbol, not a text glyph.
        const QList<QLabel *> labels = line->findChildren<QLabel *>();
        // Looks for a visible label that has a picture and no text, whatever its name or place in
        // the line.
        QVERIFY(std::any_of(labels.begin(), labels.end(),
                            [](QLabel *l) { return l->isVisible() && !l->pixmap().isNull() && l->text().isEmpty(); }));
        test::saveScreenshot(line, QStringLiteral("status-line"));
        QTest::mouseClick(view.findChild<QToolButton *>(QStringLiteral("statusClose")), Qt::LeftButton);
        // Hiding the line alone would not do: the text would still be in the job and could come
        // back.
        QCOMPARE(job->status(), QString());
        QVERIFY(!line->isVisible());
    }

    // A failure is marked as one; the line's coming and going moves nothing
    // under the pointer.
    void statusLineMarksFailuresAndKeepsItsRoom_data()
    {
        // Only a text is handed to the job, so whether it counts as a failure has to be told from
        // its wording. The rows pair similar sentences that differ in the outcome.
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("failed");
        QTest::newRow("transcribed") << QStringLiteral("文字にしました（標準・3秒）") << false;
        QTest::newRow("transcription failed") << QStringLiteral("文字にできませんでした：音声ファイルを開けませんでした（x）") << true;
        QTest::newRow("claude failed") << QStringLiteral("Claudeでまとめられませんでした：時間内に応答がありませんでした") << true;
        // Several results are joined by "／". One failed part is enough to mark the whole line as
        // failed.
        QTest::newRow("rules, one failed") << QStringLiteral("Webhook に送りました（example.com）／Notion：時間内に応答がありませんでした") << true;
        QTest::newRow("rules sent") << QStringLiteral("Webhook に送りました（example.com）／Notion にページを作りました") << false;
        // The user chose not to send, so this is an ordinary end although the sentence is a
        // negative one.
        QTest::newRow("nothing sent, by choice") << QStringLiteral("送りませんでした") << false;
        QTest::newRow("tagging failed") << QStringLiteral("タグを付けられませんでした（このPCのAIが使えない）") << true;
    }
    void statusLineMarksFailuresAndKeepsItsRoom()
    {
        QFETCH(QString, text);
        QFETCH(bool, failed);
        const QString id = QStringLiteral("2026-03-04_140500");
        DetailView &view = show(makeRecording(id, QStringLiteral("会議")), QStringLiteral("x"));
        // The tab strip serves as the measuring point: if the status line took or gave up room,
        // the tabs would move.
        auto *tabs = view.findChild<TabStrip *>(QStringLiteral("tabs"));
        RecordingJob *job = m_jobs->find(id);
        job->setStatus(text);
        QCoreApplication::processEvents();
        auto *icon = view.findChild<QLabel *>(QStringLiteral("statusIcon"));
        QVERIFY(icon->isVisible());
        // The icon's accessible name carries the verdict as a word, so it can be checked without
        // comparing pictures, and it does not depend on colour.
        QCOMPARE(icon->accessibleName(), failed ? QStringLiteral("失敗") : QStringLiteral("済み"));
        followDesktopColorScheme();
        // Of the failing rows only one starts with this character, so the light and dark pictures
        // are taken once and not for each failure.
        if (failed && text.startsWith(u'文'))
            test::inLightAndDark(view.window(), QStringLiteral("status-line-failed"), darkPalette(), [](bool) {});
        // Before the first layout the strip sits at 0; a position read then would be worthless for
        // the comparison below.
        QTRY_VERIFY(tabs->mapTo(&view, QPoint(0, 0)).y() > 0);
        const int shownAt = tabs->mapTo(&view, QPoint(0, 0)).y();
        QTest::mouseClick(view.findChild<QToolButton *>(QStringLiteral("statusClose")), Qt::LeftButton);
        QCOMPARE(job->status(), QString());
        QVERIFY(!view.findChild<QWidget *>(QStringLiteral("statusLine"))->isVisible());
        // Layouts are redone later, through posted events. Without delivering them first, the
        // position would be compared before anything had a chance to move, and the check would
        // pass in any case.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::processEvents();
        QCOMPARE(tabs->mapTo(&view, QPoint(0, 0)).y(), shownAt);
    }

    // One recording with all the data the pane can show, so that all four tabs exist. Each tab is
    // clicked in turn, and then the contents of the pages are checked.
    void fourTabs()
    {
        const QString id = QStringLiteral("2026-03-04_140500");
        Recording r = makeRecording(id, QStringLiteral("週次の定例（営業と開発）"));
        r.tracks = QStringList{QStringLiteral("mic.caf"), QStringLiteral("system.caf")};
        r.attendees = QStringList{QStringLiteral("佐藤 花子 <hanako@example.com>")};
        r.tags = QStringList{QStringLiteral("営業"), QStringLiteral("budget"), QStringLiteral("定例")};
        const QString folder = Library::root() + u'/' + id;
        QImage picture(640, 360, QImage::Format_RGB32);
        picture.fill(QColor(40, 90, 160));
        {
            // The painter sits in a block of its own so that it has finished with the picture
            // before the picture is saved.
            QPainter p(&picture);
            p.setPen(Qt::white);
            QFont f = p.font();
            f.setPixelSize(40);
            p.setFont(f);
            p.drawText(picture.rect(), Qt::AlignCenter, QStringLiteral("料金プラン案"));
        }
        QDir().mkpath(folder + QStringLiteral("/slides"));
        QVERIFY(picture.save(folder + QStringLiteral("/slides/0001_00075.jpg")));
        // A name that is not a plain file name must not be read or opened.
        QVERIFY(picture.save(folder + QStringLiteral("/outside.jpg")));
        // The file outside.jpg really exists, so a missing picture on the second card means that
        // the name was refused, not that the file was absent.
        writeFile(folder + QStringLiteral("/slides.json"),
                  slidesJson({{QStringLiteral("0001_00075.jpg"), 75, QStringLiteral("料金プラン案\n月額 1,200円")},
                              {QStringLiteral("../outside.jpg"), 130, QStringLiteral("外のファイル")}}));
        // The file name carries the template chosen in init(), which is why this summary is the
        // one shown.
        writeFile(folder + QStringLiteral("/summary_録音メモ.md"),
                  QStringLiteral("## 概要\n料金プランを**来月から**試す。\n\n## やること\n- [ ] 見積もりを送る\n- 資料を共有\n")
                      .toUtf8());
        writeFile(folder + QStringLiteral("/memo.txt"), QStringLiteral("値下げの話は出さない").toUtf8());
        // Three lines with a time and a speaker, one of them a name with a space in it; the view
        // must hold three turns.
        DetailView &view = show(r, QStringLiteral("[00:03] 自分：はじめます\n[00:07] 佐藤 花子：はい、お願いします\n"
                                                  "[01:15] 佐藤：料金の件です"));
        auto *tabs = view.findChild<TabStrip *>(QStringLiteral("tabs"));
        QCOMPARE(tabs->buttons().size(), 4);
        // The label counts the listed slides, including the one whose picture is refused.
        QCOMPARE(tabs->buttons().last()->text(), QStringLiteral("画面の資料 2"));
        const QStringList pages{"summaryPage", "transcriptPage", "memoPage", "slidesPage"};
        const QStringList shots{"tab-summary", "tab-transcript", "tab-memo", "tab-slides"};
        for (int i = 0; i < 4; ++i) {
            QTest::mouseClick(tabs->buttons().at(i), Qt::LeftButton);
            QTRY_VERIFY(view.findChild<QWidget *>(pages.at(i))->isVisible());
            // Checks all four pages after each click, so a page that stays open under another one
            // is caught too.
            for (int j = 0; j < 4; ++j)
                QCOMPARE(view.findChild<QWidget *>(pages.at(j))->isVisible(), i == j);
            QCoreApplication::processEvents();
            test::saveScreenshot(*view.window(), shots.at(i));
            if (i == 0)
                QVERIFY(view.findChild<MarkdownText *>(QStringLiteral("summaryMarkdown"))->isVisible());
        }
        auto *transcript = view.findChild<TranscriptView *>(QStringLiteral("transcriptView"));
        QCOMPARE(transcript->turns().size(), 3);
        QCOMPARE(view.findChild<QPlainTextEdit *>(QStringLiteral("memoEdit"))->toPlainText(),
                 QStringLiteral("値下げの話は出さない"));
        const auto cards = view.findChildren<QWidget *>(QStringLiteral("slideCard"));
        QCOMPARE(cards.size(), 2);
        // Both slides get a card; only the one with a plain file name gets a picture.
        QCOMPARE(cards.at(0)->findChildren<QWidget *>(QStringLiteral("slideImage")).size(), 1);
        QCOMPARE(cards.at(1)->findChildren<QWidget *>(QStringLiteral("slideImage")).size(), 0);
        // The picture on screen arrives from the disk.
        QTRY_VERIFY(cards.at(0)->findChild<SlideImage *>(QStringLiteral("slideImage"))->loaded());
        QCoreApplication::processEvents();
        test::saveScreenshot(*view.window(), QStringLiteral("tab-slides-loaded"));
        // Slide times are in seconds: 75 is shown as 1:15.
        QCOMPARE(cards.at(0)->findChild<QToolButton *>(QStringLiteral("slideTime"))->text(), QStringLiteral("1:15"));
    }

    // Many slides: only the pictures on screen are read, and only so many are
    // held; a picture that cannot be read leaves its card with time and text.
    void slidesAreReadAsTheyComeOnScreen()
    {
        const QString id = QStringLiteral("2026-03-05_090000");
        const Recording r = makeRecording(id, QStringLiteral("資料の多い会議"));
        const QString folder = Library::root() + u'/' + id;
        QDir().mkpath(folder + QStringLiteral("/slides"));
        // At 30 seconds and one full-size picture each, far more slides than fit on the screen or
        // may be held at once.
        const int count = 80;
        QList<Slide> slides;
        for (int i = 0; i < count; ++i) {
            // Number and second are padded with zeros: i = 1 gives 0002_00030.jpg.
            const QString name = QStringLiteral("%1_%2.jpg").arg(i + 1, 4, 10, QLatin1Char('0')).arg(i * 30, 5, 10, QLatin1Char('0'));
            // The second slide's file is missing.
            if (i != 1) {
                QImage picture(1280, 720, QImage::Format_RGB32);
                // The hue moves by 4 for each slide, up to 316 for the last one, so no two
                // pictures have the same colour.
                picture.fill(QColor::fromHsv(i * 4 % 360, 120, 200));
                QPainter p(&picture);
                QFont f = p.font();
                f.setPixelSize(90);
                p.setFont(f);
                p.drawText(picture.rect(), Qt::AlignCenter, QStringLiteral("資料 %1").arg(i + 1));
                // The painter must be done before the picture is saved.
                p.end();
                QVERIFY(picture.save(folder + QStringLiteral("/slides/") + name));
            }
            // Listed even when no file was written, which is how the second slide comes to lack
            // its picture.
            slides.append({name, i * 30, QStringLiteral("資料 %1 の文字").arg(i + 1)});
        }
        writeFile(folder + QStringLiteral("/slides.json"), slidesJson(slides));
        DetailView &view = show(r, QStringLiteral("[00:03] 自分：はじめます"));
        QTest::mouseClick(view.findChild<TabStrip *>(QStringLiteral("tabs"))->buttons().at(3), Qt::LeftButton);
        const auto cards = view.findChildren<QWidget *>(QStringLiteral("slideCard"));
        QCOMPARE(cards.size(), count);
        // Searches the card on each call and keeps no pointer, because a card can lose its picture
        // widget, as the second one does.
        auto image = [&](int i) { return cards.at(i)->findChild<SlideImage *>(QStringLiteral("slideImage")); };
        QTRY_VERIFY(image(0) && image(0)->loaded());
        // The widget is there until reading has failed and is then removed, so this waits for it
        // to disappear.
        QTRY_COMPARE(image(1), nullptr);
        QCOMPARE(cards.at(1)->findChild<QToolButton *>(QStringLiteral("slideTime"))->text(), QStringLiteral("0:30"));
        // The last card is far below the visible part, so its picture must not even have been
        // asked for.
        QVERIFY(!image(count - 1)->requested());
        // The picture keeps its shape once read.
        QTRY_COMPARE(image(0)->height(), image(0)->width() * 720 / 1280);
        QCoreApplication::processEvents();
        test::saveScreenshot(*view.window(), QStringLiteral("tab-slides-many"));

        // Scrolled to the end, the last ones are read; far fewer than all are held.
        QScrollBar *bar = view.findChild<QScrollArea *>(QStringLiteral("detailScroll"))->verticalScrollBar();
        // The comma expression scrolls one page further on each try. A single jump would not do,
        // because the page can grow while pictures take their real height. It ends when the bar is
        // at its current end and the last picture has been read.
        QTRY_VERIFY((bar->setValue(bar->value() + bar->pageStep()), bar->value() == bar->maximum() && image(count - 1)->loaded()));
        int held = 0;
        for (int i = 0; i < count; ++i)
            held += image(i) && image(i)->loaded();
        QVERIFY2(held <= SlideImage::kKept, qPrintable(QString::number(held)));
        // The first picture was loaded at the start; passing the limit must have dropped it.
        QVERIFY(!image(0)->loaded());
        QCoreApplication::processEvents();
        test::saveScreenshot(*view.window(), QStringLiteral("tab-slides-end"));
    }

    // Without a slides.json the fourth tab is not there at all, so tests that click a tab by index
    // can count on 0 to 2 only.
    void threeTabsWithoutSlides()
    {
        DetailView &view = show(makeRecording(QStringLiteral("r1"), QStringLiteral("a")), QStringLiteral("x"));
        QCOMPARE(view.findChild<TabStrip *>(QStringLiteral("tabs"))->buttons().size(), 3);
    }

    // Checks the layout at awkward but realistic sizes: the title has to grow and the chips have
    // to wrap within 900 pixels of window.
    void longTitleManyTags()
    {
        const QString id = QStringLiteral("2026-03-04_140500");
        Recording r = makeRecording(id, QStringLiteral("第3四半期の予算見直しと来期の採用計画、それに伴う各部署との調整事項の確認と、"
                                                       "取引先への説明資料の作成方針についての長い打ち合わせ"));
        QStringList many;
        // 24 chips cannot fit in one row at this width.
        for (int i = 0; i < 24; ++i)
            many << QStringLiteral("タグ%1番").arg(i + 1);
        r.tags = many;
        r.group = QStringLiteral("とても長いフォルダの名前（営業部・第二課）");
        r.attendees = QStringList{"a", "b", "c", "d"};
        DetailView &view = show(r, QStringLiteral("x"));
        QCoreApplication::processEvents();
        auto *title = view.findChild<QPlainTextEdit *>(QStringLiteral("titleEdit"));
        // The title wraps onto more than one line, at most three.
        QTRY_VERIFY(title->height() > title->fontMetrics().lineSpacing() * 2);
        // Three lines fit without scrolling.
        QVERIFY(!title->verticalScrollBar()->isVisible());
        QWidget *row = view.findChild<QWidget *>(QStringLiteral("chipsRow"));
        const auto chipList = row->findChildren<Chip *>();
        QCOMPARE(chipList.size(), 24);
        // The chips wrap: none runs past the row's right edge.
        QVERIFY(row->height() > chipList.first()->height() * 2);
        for (Chip *chip : chipList)
            QVERIFY2(chip->geometry().right() <= row->width(), qPrintable(chip->text()));
        test::saveScreenshot(*view.window(), QStringLiteral("long-title-many-tags"));
    }

    // A title, tags, folder and attendee names of any length are shown cut;
    // leaving the pane keeps the stored ones whole.
    void hugeTextsAreShownCut()
    {
        const QString id = QStringLiteral("2026-03-04_140500");
        // info.json stays under its cap, so the library still lists it.
        const QString huge(200000, u'長');
        // In UTF-8 each of these characters takes three bytes: the title comes to 600,000 and the
        // name, used as tag, folder and attendee, to 90,000 each time.
        const QString name(30000, u'名');
        Recording r = makeRecording(id, huge);
        r.tags = QStringList{name, QStringLiteral("短い")};
        r.group = name;
        r.attendees = QStringList{name};
        DetailView &view = show(r, QStringLiteral("x"));
        QCoreApplication::processEvents();
        auto *title = view.findChild<QPlainTextEdit *>(QStringLiteral("titleEdit"));
        // The field holds the cut form, not the whole title. That makes leaving the pane delicate:
        // the field's text differs from the stored title although nobody edited it.
        QCOMPARE(title->toPlainText(), shownText(huge));
        // Chips stay within the pane, their remove buttons in sight.
        QWidget *row = view.findChild<QWidget *>(QStringLiteral("chipsRow"));
        // The right edge matters most because the remove button sits inside the chip and would be
        // pushed out of sight with it.
        for (Chip *chip : view.findChildren<Chip *>())
            QVERIFY2(chip->geometry().right() <= row->width(), qPrintable(chip->text()));
        auto *folder = view.findChild<QAbstractButton *>(QStringLiteral("folderChip"));
        QVERIFY(folder && folder->geometry().right() <= row->width());
        // Covers the labels of the whole pane, so a newly added one that shows a raw name is
        // caught as well. Two characters beyond the limit are allowed.
        for (QLabel *label : view.findChildren<QLabel *>())
            QVERIFY(label->text().size() <= kShownTextLimit + 2);
        test::saveScreenshot(*view.window(), QStringLiteral("huge-texts-cut"));
        view.leave();
        QCoreApplication::processEvents();
        // If leave() stored what the field shows, the 200,000 characters would be replaced by the
        // cut text.
        QCOMPARE(storedInfo(id).value("title").toString(), huge);
        QCOMPARE(storedInfo(id).value("group").toString(), name);

        // The same in a dark palette, the pane built under it.
        const QPalette light = QApplication::palette();
        QPalette dark(QColor(0xE6, 0xE6, 0xE6), QColor(0x2B, 0x2B, 0x2B));
        dark.setColor(QPalette::Base, QColor(0x1E, 0x1E, 0x1E));
        for (QPalette::ColorRole role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText})
            dark.setColor(role, QColor(0xF0, 0xF0, 0xF0));
        // Set before the pane is built, so that colours picked during construction are the dark
        // ones too.
        QApplication::setPalette(dark);
        // show() replaces the window, so the first pane and the pointers taken from it are gone
        // from here on.
        DetailView &darkView = show(r, QStringLiteral("x"));
        QCoreApplication::processEvents();
        test::saveScreenshot(*darkView.window(), QStringLiteral("huge-texts-cut-dark"));
        darkView.leave();
        QApplication::setPalette(light);
    }

    // A memo that is not valid text is shown but locked: saving it back from the editor would lose
    // the bytes that could not be read.
    void memoReadOnlyWhenNotText()
    {
        const QString id = QStringLiteral("2026-03-04_140500");
        const QString memo = Library::root() + u'/' + id + QStringLiteral("/memo.txt");
        // The length is given because the data holds a zero byte, where a plain C string would
        // end. The bytes FF and FE cannot occur in UTF-8.
        const QByteArray bytes("\xff\xfe\x00\x41 broken \xc3", 12);
        writeFile(memo, bytes);
        DetailView &view = show(makeRecording(id, QStringLiteral("会議")), QStringLiteral("x"));
        auto *edit = view.findChild<QPlainTextEdit *>(QStringLiteral("memoEdit"));
        QVERIFY(edit->isReadOnly());
        // The message tells why the memo cannot be edited; the lock alone would look like a broken
        // field.
        QVERIFY(!view.findChild<QLabel *>(QStringLiteral("memoMessage"))->text().isEmpty());
        QTest::mouseClick(view.findChild<TabStrip *>(QStringLiteral("tabs"))->buttons().at(2), Qt::LeftButton);
        QTRY_VERIFY(view.findChild<QLabel *>(QStringLiteral("memoMessage"))->isVisible());
        edit->setFocus();
        // Typed for real, so the check also covers key presses that reach a read-only editor.
        test::typeText(edit, QStringLiteral("上書き"));
        // Waits for the memo work to be idle first. Comparing the file earlier could miss a write
        // still on its way.
        QTRY_VERIFY(m_jobs->find(id)->memoIdle());
        QCOMPARE(readBytes(memo), bytes);
    }

    // Filling the editor from the file is a text change too. It must not count as typing, or just
    // opening a recording would rewrite its memo.
    void memoOpensWithoutSavingAndSavesTyping()
    {
        const QString id = QStringLiteral("2026-03-04_140500");
        const QString memo = Library::root() + u'/' + id + QStringLiteral("/memo.txt");
        writeFile(memo, QStringLiteral("最初のメモ").toUtf8());
        // Taken before the pane opens; a save of the same text would still give a new inode.
        const quint64 before = inode(memo);
        DetailView &view = show(makeRecording(id, QStringLiteral("会議")), QStringLiteral("x"));
        QTest::mouseClick(view.findChild<TabStrip *>(QStringLiteral("tabs"))->buttons().at(2), Qt::LeftButton);
        auto *edit = view.findChild<QPlainTextEdit *>(QStringLiteral("memoEdit"));
        QTRY_VERIFY(edit->isVisible());
        QVERIFY(m_jobs->find(id)->memoIdle()); // nothing queued: showing it saved nothing
        QCOMPARE(inode(memo), before);
        edit->setFocus();
        // The cursor starts at the beginning, so without this the typed text would land in front
        // of the old one.
        edit->moveCursor(QTextCursor::End);
        test::typeText(edit, QStringLiteral("と追記"));
        // Typing is not saved on the spot, so the file is polled until it holds the whole text.
        QTRY_COMPARE(QString::fromUtf8(readBytes(memo)), QStringLiteral("最初のメモと追記"));
        // Cleared to nothing: the file goes.
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Delete);
        // An empty memo is stored as no file at all, not as a file of length 0.
        QTRY_VERIFY(!QFile::exists(memo));
    }

    // The summary belongs to a pair of recording and template. The stored one is for 議事録 while
    // init() chose another template, so the pane opens with the offer card and only shows the
    // summary after the switch.
    void summaryTab()
    {
        const QString id = QStringLiteral("2026-03-04_140500");
        const QString folder = Library::root() + u'/' + id;
        writeFile(folder + QStringLiteral("/summary_議事録.md"), QStringLiteral("## 議事\n- 決定").toUtf8());
        DetailView &view = show(makeRecording(id, QStringLiteral("会議")), QStringLiteral("[00:01] 自分：a"));
        auto *markdown = view.findChild<MarkdownText *>(QStringLiteral("summaryMarkdown"));
        QVERIFY(!markdown->isVisible());
        // A transcript without a summary: the card offers the engines found.
        auto *claude = view.findChild<QPushButton *>(QStringLiteral("summarizeClaude"));
        // The script placed by initTestCase is what makes this engine available.
        QVERIFY(claude);
        QVERIFY(claude->isEnabled());
        QVERIFY(!view.findChild<QToolButton *>(QStringLiteral("copySummaryButton"))->isVisible());

        // Switching the template shows that template's stored summary; back again, none.
        Settings::setValue(QStringLiteral("tpl"), QStringLiteral("議事録"));
        QTRY_VERIFY(markdown->isVisible());
        // The heading and the bullet: one Markdown line each.
        QCOMPARE(markdown->lines().size(), 2);
        QVERIFY(view.findChild<QToolButton *>(QStringLiteral("copySummaryButton"))->isVisible());
        // Each control and fact shows its symbol, whatever icon theme the desktop has.
        for (const char *name : {"copySummaryButton", "resummarizeButton", "templateButton"})
            QVERIFY2(!view.findChild<QToolButton *>(QLatin1String(name))->icon().isNull(), name);
        QVERIFY(!view.toolbarControls()->findChild<QToolButton *>(QStringLiteral("moreButton"))->icon().isNull());
        for (const char *name : {"meta-calendar", "meta-clock"}) {
            // The first label in a fact is its symbol, the last one its text.
            auto *image = view.findChild<QWidget *>(QLatin1String(name))->findChild<QLabel *>();
            QVERIFY2(image && !image->pixmap().isNull(), name);
        }
        QCOMPARE(view.findChild<QToolButton *>(QStringLiteral("templateButton"))->text(), QStringLiteral("議事録"));
        QMenu *menu = view.findChild<QToolButton *>(QStringLiteral("templateButton"))->menu();
        // The entries are brought up to date when the menu is about to open, so the signal stands
        // for the user's click.
        emit menu->aboutToShow();
        QStringList names;
        for (QAction *a : menu->actions())
            names << a->text();
        // 議事録 has a stored summary, yet it is listed plainly here: as the current template it
        // carries the check instead.
        QCOMPARE(names, (QStringList{"録音メモ", "議事録", "やることだけ", "3行まとめ", "考えの整理"}));
        QVERIFY(menu->actions().at(1)->isChecked());
        // Choosing an entry changes the template, and the pane goes back to having no summary to
        // show.
        menu->actions().at(0)->trigger();
        QTRY_VERIFY(!markdown->isVisible());
        emit menu->aboutToShow();
        // No longer the current template, 議事録 is now marked as already made.
        QCOMPARE(menu->actions().at(1)->text(), QStringLiteral("議事録（作成済み）"));
    }

    // The button that opens this menu only shows when a summary exists, so one is stored first.
    void resummarizeMenuShowsItsSectionWhole()
    {
        const QString id = QStringLiteral("2026-03-04_140500");
        writeFile(Library::root() + u'/' + id + QStringLiteral("/summary_録音メモ.md"), "- a");
        DetailView &view = show(makeRecording(id, QStringLiteral("会議")), QStringLiteral("[00:01] 自分：a"));
        auto *button = view.findChild<QToolButton *>(QStringLiteral("resummarizeButton"));
        QTRY_VERIFY(button->isVisible());
        QMenu *menu = button->menu();
        // popup() returns at once, unlike exec(), so the test can go on and measure the open menu.
        menu->popup(button->mapToGlobal(QPoint(0, button->height())));
        QVERIFY(QTest::qWaitForWindowExposed(menu));
        QStringList texts;
        for (QAction *a : menu->actions())
            texts << a->text();
        QVERIFY2(texts.contains(QStringLiteral("自分のAIでまとめる（コピーして開く）")), qPrintable(texts.join(u'|')));
        // A section's title is not counted when Qt sizes a menu: the menu must
        // still be wide enough to show it.
        const QString section = QStringLiteral("自分のAIでまとめる（コピーして開く）");
        // The extra 20 pixels stand for the room the style needs around the words.
        QVERIFY2(menu->width() >= menu->fontMetrics().horizontalAdvance(section) + 20,
                 qPrintable(QString::number(menu->width())));
        test::saveScreenshot(menu, QStringLiteral("resummarize-menu"));
        menu->close();
    }

    // The whole way of a summary: a click starts the script as a process, its answer is stored as
    // a file for the template, and the pane changes from the card to the text. The status line
    // reports the end.
    void summarizeFromTheCard()
    {
        const QString id = QStringLiteral("2026-03-04_140500");
        DetailView &view = show(makeRecording(id, QStringLiteral("会議")), QStringLiteral("[00:01] 自分：予算の話"));
        auto *claude = view.findChild<QPushButton *>(QStringLiteral("summarizeClaude"));
        QVERIFY(claude);
        QTest::mouseClick(claude, Qt::LeftButton);
        auto *markdown = view.findChild<MarkdownText *>(QStringLiteral("summaryMarkdown"));
        // Starting a process can be slow on a busy machine, so the wait is much longer than the
        // usual five seconds.
        QTRY_VERIFY_WITH_TIMEOUT(markdown->isVisible(), 60000);
        // The script prints a heading and one bullet; its final newline adds no third line.
        QCOMPARE(markdown->lines().size(), 2);
        QCOMPARE(markdown->lines().at(0).text, QStringLiteral("要点"));
        // AI text never becomes markup.
        QVERIFY(markdown->textLabels().at(1)->text().contains(QStringLiteral("&lt;b&gt;A&amp;B&lt;/b&gt;")));
        // The file keeps the characters as they came, "<b>" included; escaping happens only on the
        // way to the screen. The final newline has been trimmed.
        QCOMPARE(QString::fromUtf8(readBytes(Library::root() + u'/' + id + QStringLiteral("/summary_録音メモ.md"))),
                 QStringLiteral("## 要点\n- <b>A&B</b>"));
        RecordingJob *job = m_jobs->find(id);
        // The text can be on screen before the job has wound up, so the end of the work is waited
        // for separately.
        QTRY_VERIFY_WITH_TIMEOUT(!job->busy(), 60000);
        QVERIFY2(job->status().startsWith(QStringLiteral("Claudeでまとめました（")), qPrintable(job->status()));
        QVERIFY(view.findChild<QWidget *>(QStringLiteral("statusLine"))->isVisible());
        QVERIFY(view.findChild<QToolButton *>(QStringLiteral("resummarizeButton"))->isEnabled());
        // The header is still whole after the rebuilds the summary caused.
        QTRY_VERIFY(view.findChild<QWidget *>(QStringLiteral("meta-clock")) != nullptr);
        QTRY_VERIFY(view.findChild<QWidget *>(QStringLiteral("meta-clock"))->isVisible());
        QTRY_VERIFY(view.findChild<QWidget *>(QStringLiteral("folderChip"))->isVisible());
        test::saveScreenshot(*view.window(), QStringLiteral("summary-done"));
    }


    // Panes on recordings whose files are links out of the root, FIFOs, or
    // whose folder is itself a link: the pane opens at once, shows nothing
    // from outside, and typing a memo or a title writes nothing there.
    void hostileRecordingFiles_data()
    {
        QTest::addColumn<QString>("id");
        QTest::newRow("linked files") << test::kPlainId;
        QTest::newRow("linked folder") << test::kLinkedId;
        QTest::newRow("fifos") << test::kFifoId;
    }
    void hostileRecordingFiles()
    {
        QFETCH(QString, id);
        QTemporaryDir outside;
        // Made after init() has emptied the root, and before the pane's library is reloaded in
        // showStored().
        const test::HostileLibrary lib = test::makeHostileLibrary(Library::root(), outside.path());
        // Describes the files outside the library; the same call at the end must give the same
        // answer.
        const QStringList before = lib.outsideState();
        // Not show(): that would write info.json and the transcript with a plain QFile, which
        // follows links, and so change the very files being watched.
        DetailView &view = showStored(makeRecording(id, QStringLiteral("会議")));
        const QString secret = QString::fromUtf8(test::kSecret);
        auto *memo = view.findChild<QPlainTextEdit *>(QStringLiteral("memoEdit"));
        QVERIFY(!memo->toPlainText().contains(secret));
        // A memo that is not taken over from outside counts as empty, so the user can still write
        // a new one.
        QVERIFY(!memo->isReadOnly());
        QVERIFY(!view.findChild<TranscriptView *>(QStringLiteral("transcriptView"))->text().contains(secret));
        // Goes over all labels, since text from outside could also come in through the summary or
        // the facts.
        for (QLabel *label : view.findChildren<QLabel *>())
            QVERIFY(!label->text().contains(secret));

        QTest::mouseClick(view.findChild<TabStrip *>(QStringLiteral("tabs"))->buttons().at(2), Qt::LeftButton);
        QTRY_VERIFY(memo->isVisible());
        memo->setFocus();
        test::typeText(memo, QStringLiteral("追記"));
        // The save runs apart from the typing. The title is edited only after it has ended, so
        // each write is finished before the next begins.
        QTRY_VERIFY(m_jobs->find(id)->memoIdle());
        auto *title = view.findChild<QPlainTextEdit *>(QStringLiteral("titleEdit"));
        title->setFocus();
        title->selectAll();
        test::typeText(title, QStringLiteral("新しい題"));
        QTest::keyClick(title, Qt::Key_Return);
        view.leave();
        // leave() may put one more save in the queue, and the pane may have started other work
        // when it opened. Both have to end before the outside is compared, or a late write would
        // go unseen.
        QTRY_VERIFY(m_jobs->find(id)->memoIdle());
        QTRY_VERIFY_WITH_TIMEOUT(!m_jobs->find(id)->busy(), 60000);
        QCOMPARE(lib.outsideState(), before);
        // Only this row has its own folder with a linked memo in it, so only here can the new file
        // be looked at.
        if (id == test::kPlainId) {
            // The link was replaced by a memo of the recording's own.
            const QString path = Library::root() + u'/' + id + QStringLiteral("/memo.txt");
            QVERIFY(!QFileInfo(path).isSymLink());
            QCOMPARE(QString::fromUtf8(readBytes(path)), QStringLiteral("追記"));
        }
    }

    // A transcript far larger than what is shown: the pane opens from its
    // head at once, reads the rest up to the cap off the UI thread, and says
    // that it shows only the start.
    void hugeTranscriptIsCutWithANote()
    {
        // makeHostileLibrary() also provides the long recording used here; the folder outside is
        // needed only to build it.
        QTemporaryDir outside;
        test::makeHostileLibrary(Library::root(), outside.path());
        QByteArray summary;
        // Adds lines until the summary passes 1 MiB, enough to be cut on the summary tab as well.
        while (summary.size() < (1 << 20))
            summary += QStringLiteral("- 長いまとめの一行\n").toUtf8();
        writeFile(Library::root() + u'/' + test::kLongId + QStringLiteral("/summary_録音メモ.md"), summary);
        // A peak never goes down, so the difference at the end is how far the pane pushed it
        // beyond what the process had already used.
        const qint64 memory = test::peakMemoryKb();
        DetailView &view = showStored(makeRecording(test::kLongId, QStringLiteral("長い録音")));
        // The summary tab first: it says its text is only the start.
        QTRY_VERIFY(view.findChild<QLabel *>(QStringLiteral("summaryCutNote"))->isVisible());
        QCoreApplication::processEvents();
        test::saveScreenshot(*view.window(), QStringLiteral("summary-cut"));
        RecordingJob *job = m_jobs->find(test::kLongId);
        // A summary stored for another template leaves the one on screen, and its note, alone.
        emit job->summaryStored(QStringLiteral("別のテンプレート"), QStringLiteral("- 別のまとめ"));
        QCoreApplication::processEvents();
        QVERIFY(view.findChild<QLabel *>(QStringLiteral("summaryCutNote"))->isVisible());
        auto *transcript = view.findChild<TranscriptView *>(QStringLiteral("transcriptView"));
        auto *note = view.findChild<QLabel *>(QStringLiteral("transcriptCutNote"));
        // Not waited for: the first part is read while the pane is being built, so there is
        // something to show straight away.
        QVERIFY(job->transcript().startsWith(test::kLongFirstLine));
        QTest::mouseClick(view.findChild<TabStrip *>(QStringLiteral("tabs"))->buttons().at(1), Qt::LeftButton);
        // Opening the transcript tab is not enough; the job has to finish reading the rest before
        // the final text can be judged.
        QTRY_VERIFY_WITH_TIMEOUT(!job->loadingTranscript(), 30000);
        QTRY_VERIFY(note->isVisible());
        QTRY_VERIFY(transcript->text().startsWith(test::kLongFirstLine));
        QCOMPARE(note->text(), cutTextNote());
        QVERIFY(job->transcriptCut());
        // Proves that more than the quick first part has arrived. The marker at the end of the
        // file must be missing, and the cut must fall after a whole line.
        QVERIFY(transcript->text().size() > 1024 * 1024);
        QVERIFY(!transcript->text().contains(QStringLiteral("tail-marker")));
        QVERIFY(transcript->text().endsWith(u'\n'));
        // The values are in KB, so the limit is 300 MB for opening, reading and drawing the text.
        QVERIFY2(test::peakMemoryKb() - memory < 300 * 1024, qPrintable(QString::number(test::peakMemoryKb() - memory)));
        QCoreApplication::processEvents();
        test::saveScreenshot(*view.window(), QStringLiteral("transcript-cut"));
        // Nothing was started over it: the file is still the long one.
        QVERIFY(QFileInfo(Library::root() + u'/' + test::kLongId + QStringLiteral("/transcript.txt")).size() > (6 << 20));
    }

    void emptyTranscriptIsNotRedone()
    {
        // transcript.txt exists but is empty: shown as not transcribed, and
        // nothing starts by itself.
        const QString id = QStringLiteral("2026-03-04_140500");
        // An empty string that is not null: show() then writes a transcript.txt of length 0.
        // QString() would write no file and the pane would start to transcribe.
        DetailView &view = show(makeRecording(id, QStringLiteral("会議")), QStringLiteral(""));
        RecordingJob *job = m_jobs->find(id);
        QVERIFY(!job->busy()); // the pane's appear step has run: it starts work at once or never
        QCOMPARE(job->status(), QString());
        auto *card = view.findChild<QWidget *>(QStringLiteral("summaryCard"));
        QVERIFY(card);
        // There is no text to summarize, so the card is there but offers no engine.
        QVERIFY(!view.findChild<QPushButton *>(QStringLiteral("summarizeClaude")));
        QTest::mouseClick(view.findChild<TabStrip *>(QStringLiteral("tabs"))->buttons().at(1), Qt::LeftButton);
        QPushButton *transcribe = nullptr;
        // The user can still start the work by hand, from the page as well as from the button
        // above it.
        QTRY_VERIFY((transcribe = view.findChild<QPushButton *>(QStringLiteral("transcribeButton"))) != nullptr);
        QCOMPARE(view.findChild<QToolButton *>(QStringLiteral("retranscribeButton"))->text(), QStringLiteral("文字にする"));
    }

    void missingTranscriptStartsOnShow()
    {
        const QString id = QStringLiteral("2026-03-04_140500");
        // A null transcript means that show() writes no file, which is the sign for the pane to
        // start by itself.
        show(makeRecording(id, QStringLiteral("会議")), QString());
        RecordingJob *job = m_jobs->find(id);
        // It starts at once; without audio it ends with the failure text.
        QTRY_VERIFY_WITH_TIMEOUT(!job->status().isEmpty(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!job->busy(), 60000);
        QVERIFY2(job->status().startsWith(QStringLiteral("文字にできませんでした：")), qPrintable(job->status()));
    }

    // A status line shown in one pane is not shown again by the next pane of
    // the same recording; work still running goes on showing its progress.
    void statusEndsWithThePane()
    {
        // Three panes on one recording: the first ends with a failure, the second starts a
        // summary, the third opens while that is still running.
        const QString id = QStringLiteral("2026-03-04_140500");
        const Recording r = makeRecording(id, QStringLiteral("会議"));
        show(r, QString());
        RecordingJob *job = m_jobs->find(id);
        // No transcript and no audio, so the job the pane starts ends with a failure.
        QTRY_VERIFY_WITH_TIMEOUT(!job->busy(), 60000);
        QVERIFY2(job->status().startsWith(QStringLiteral("文字にできませんでした：")), qPrintable(job->status()));
        m_window.reset(); // the user opens another recording

        // Meanwhile the recording got its transcript; opened again, no old failure.
        DetailView &view = show(r, QStringLiteral("[00:01] 自分：こんにちは"));
        job = m_jobs->find(id); // an idle job may have gone with its pane
        QVERIFY(job);
        QCOMPARE(job->status(), QString());
        QVERIFY(!view.findChild<QWidget *>(QStringLiteral("statusLine"))->isVisible());

        // Returns true only if the work was taken on; otherwise the checks below would look at an
        // idle job.
        QVERIFY(job->summarize(RecordingJob::Engine::Claude));
        const QString progress = job->status();
        m_window.reset();
        // Work still running keeps its job, and with it the progress text.
        QCOMPARE(m_jobs->find(id), job);
        QCOMPARE(job->status(), progress);
        DetailView &again = show(r, QStringLiteral("[00:01] 自分：こんにちは"));
        QCOMPARE(m_jobs->find(id), job);
        QVERIFY(again.findChild<QWidget *>(QStringLiteral("statusLine"))->isVisible());
        // The text set at the end must be the one for the summary, although it was started in a
        // pane that is gone.
        QTRY_VERIFY_WITH_TIMEOUT(!job->busy(), 60000);
        QVERIFY2(job->status().startsWith(QStringLiteral("Claudeでまとめました（")), qPrintable(job->status()));
    }

    // The local model answers after the pane is drawn: the pane redraws and
    // offers "このPCでまとめる", and stops offering it when the model goes.
    void onDeviceEngineFollowsTheLocalModel()
    {
        // The check of the local model is a request over the network, so the pane is drawn before
        // the answer is known and has to add the button later.
        const QString id = QStringLiteral("2026-03-04_140500");
        DetailView &view = show(makeRecording(id, QStringLiteral("会議")), QStringLiteral("[00:01] 自分：予算"));
        QVERIFY(view.findChild<QPushButton *>(QStringLiteral("summarizeClaude")));
        QVERIFY(!view.findChild<QPushButton *>(QStringLiteral("summarizeOnDevice")));
        // The model appears; its check is held at the server for a moment.
        test::ChatServer server;
        // The server holds back its list of models, which leaves time to look at the pane between
        // request and answer.
        server.holdLists = true;
        Settings::setValue(QStringLiteral("localModelEndpoint"), server.endpoint());
        Settings::setValue(QStringLiteral("localModelName"), QStringLiteral("qwen2.5:7b"));
        // Switched on last, when endpoint and name are already set, so the first check goes to the
        // right server.
        Settings::setValue(QStringLiteral("localModelEnabled"), true);
        QTRY_VERIFY_WITH_TIMEOUT(!server.requests.isEmpty(), 30000);
        // The request has arrived but is unanswered: a setting alone must not bring the button up.
        QVERIFY(!view.findChild<QPushButton *>(QStringLiteral("summarizeOnDevice")));
        server.release();
        QPushButton *onDevice = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((onDevice = view.findChild<QPushButton *>(QStringLiteral("summarizeOnDevice"))), 30000);
        QCOMPARE(onDevice->text(), QStringLiteral("このPCでまとめる"));
        QTRY_VERIFY(onDevice->isVisible());
        test::saveScreenshot(*view.window(), QStringLiteral("on-device-offered"));

        Settings::setValue(QStringLiteral("localModelEnabled"), false);
        // Turning the model off has to take the button away without a new pane.
        QTRY_VERIFY_WITH_TIMEOUT(!view.findChild<QPushButton *>(QStringLiteral("summarizeOnDevice")), 30000);
        // init() resets only the template, so settings made here are removed again for the tests
        // that follow.
        Settings::remove(QStringLiteral("localModelEndpoint"));
        Settings::remove(QStringLiteral("localModelName"));
        Settings::remove(QStringLiteral("localModelEnabled"));
    }

    void toolbar()
    {
        DetailView &view = show(makeRecording(QStringLiteral("r1"), QStringLiteral("a")), QStringLiteral("x"));
        QWidget *bar = view.toolbarControls();
        QVERIFY(bar);
        QStringList names;
        // Direct children only, in the order they were added; buttons nested deeper would disturb
        // the list.
        for (QToolButton *b : bar->findChildren<QToolButton *>(QString(), Qt::FindDirectChildrenOnly))
            names << b->objectName();
        QCOMPARE(names, (QStringList{"askButton", "shareButton", "moreButton"}));
        // The menu's arrow has room of its own beside "その他".
        auto *more = bar->findChild<QToolButton *>(QStringLiteral("moreButton"));
        QStyleOptionToolButton option;
        // The style works out sizes from the widget's state, font and palette, which initFrom()
        // copies into the option.
        option.initFrom(more);
        const int arrow = more->style()->pixelMetric(QStyle::PM_MenuButtonIndicator, &option, more);
        // Text, icon and arrow side by side must fit in the size hint; otherwise the arrow would
        // be drawn over the label.
        QVERIFY(more->sizeHint().width()
                >= more->fontMetrics().horizontalAdvance(QStringLiteral("その他")) + more->iconSize().width() + arrow);
        test::saveScreenshot(bar, QStringLiteral("toolbar"));
        // `claude` is found, so the ask button is there.
        QVERIFY(!bar->findChild<QToolButton *>(QStringLiteral("askButton"))->isHidden());
        // Listens before the click, since the signal is sent during it. The pane only asks;
        // opening the question view is left to the window.
        QSignalSpy asked(&view, &DetailView::askRequested);
        bar->findChild<QToolButton *>(QStringLiteral("askButton"))->click();
        QCOMPARE(asked.size(), 1);
    }

    // The draft is made by the job and not by the pane. While it runs, the pane's other actions
    // are locked, and they come back when it ends.
    void gmailDraftRunsInTheJob()
    {
        const QString id = QStringLiteral("2026-03-04_140500");
        Recording r = makeRecording(id, QStringLiteral("会議"));
        // An attendee with an address gives the draft a recipient, and the stored summary gives it
        // something to say.
        r.attendees = QStringList{QStringLiteral("佐藤 <sato@example.com>")};
        writeFile(Library::root() + u'/' + id + QStringLiteral("/summary_録音メモ.md"), "- a");
        DetailView &view = show(r, QStringLiteral("[00:01] 自分：a"));
        auto *share = view.toolbarControls()->findChild<QToolButton *>(QStringLiteral("shareButton"));
        QAction *gmail = nullptr;
        // This action is found by its visible text, so a change of the wording has to be made here
        // too.
        for (QAction *a : share->menu()->findChildren<QAction *>())
            if (a->text() == QStringLiteral("Gmailに下書きを作る（送らない）"))
                gmail = a;
        QVERIFY(gmail);
        QVERIFY(gmail->isEnabled());
        RecordingJob *job = m_jobs->find(id);
        QSignalSpy busy(job, &RecordingJob::busyChanged);
        gmail->trigger();
        // Checked right after the trigger: the job must be marked as drafting before the event
        // loop runs again, or a second click could start another draft.
        QVERIFY(job->draftingMail());
        // The pane's controls follow the job.
        QVERIFY(!view.findChild<QToolButton *>(QStringLiteral("resummarizeButton"))->isEnabled());
        // The draft goes through the same script as a summary, hence the long limit.
        QTRY_VERIFY_WITH_TIMEOUT(!job->busy(), 60000);
        QVERIFY2(job->status().startsWith(QStringLiteral("Gmailの下書きに保存しました：")), qPrintable(job->status()));
        QVERIFY(view.findChild<QToolButton *>(QStringLiteral("resummarizeButton"))->isEnabled());
    }

    // A rule that asks first needs a window to ask in. If the summary ends while no pane is open,
    // the question waits in the job until the next pane takes it.
    void pendingRulesWaitForTheNextPane()
    {
        AutomationRule rule;
        rule.name = QStringLiteral("確認してから送る");
        rule.webhookURL = QStringLiteral("https://127.0.0.1:9/never");
        // This is what keeps the rule from being sent when the summary ends.
        rule.confirm = true;
        // Saved before the summary starts, so that it applies to it.
        saveAutomationRules({rule});
        const QString id = QStringLiteral("2026-03-04_140500");
        const Recording r = makeRecording(id, QStringLiteral("会議"));
        show(r, QStringLiteral("[00:01] 自分：予算"));
        RecordingJob *job = m_jobs->find(id);
        QVERIFY(job->summarize(RecordingJob::Engine::Claude));
        m_window.reset(); // no pane shows this recording any more; its summary runs on
        QTRY_VERIFY_WITH_TIMEOUT(!job->busy(), 60000);
        // An idle job without a pane may be dropped, but one with an open question has to stay.
        QCOMPARE(m_jobs->find(id), job);
        QVERIFY(job->hasPendingConfirmation());

        DetailView &view = show(r, QStringLiteral("[00:01] 自分：予算"));
        AutomationConfirmView *sheet = nullptr;
        // Searched from the window, since the sheet need not be a child of the pane, and waited
        // for because it opens after the pane.
        QTRY_VERIFY((sheet = view.window()->findChild<AutomationConfirmView *>()) != nullptr);
        QCOMPARE(sheet->checkBoxes().size(), 1);
        // The question has been handed to the sheet, so another pane would not ask it again.
        QVERIFY(!job->hasPendingConfirmation());
        // Turns the sending down, so nothing leaves the machine. The rules are then emptied,
        // because init() does not touch them.
        sheet->reject();
        saveAutomationRules({});
    }

    // The title is typed but not confirmed. The question must name the recording as it is stored,
    // since that is the name it has elsewhere.
    void trashDialogNamesTheStoredTitle()
    {
        const QString id = QStringLiteral("2026-03-04_140500");
        DetailView &view = show(makeRecording(id, QStringLiteral("保存された題")), QStringLiteral("x"));
        auto *title = view.findChild<QPlainTextEdit *>(QStringLiteral("titleEdit"));
        title->selectAll();
        test::typeText(title, QStringLiteral("編集中の題"));
        QAction *trash = view.toolbarControls()->findChild<QAction *>(QStringLiteral("trashAction"));
        QVERIFY(trash);
        trash->trigger();
        auto *box = view.findChild<QMessageBox *>(QStringLiteral("trashDialog"));
        QVERIFY(box);
        QCOMPARE(box->text(), QStringLiteral("「保存された題」をゴミ箱に入れますか？"));
        // Titles are free text, so the box must not read tags in them.
        QCOMPARE(box->textFormat(), Qt::PlainText);
        QCOMPARE(box->informativeText(), QStringLiteral("ゴミ箱から戻せます。"));
        // Declining must leave the folder where it is.
        box->reject();
        QVERIFY(QFileInfo::exists(Library::root() + u'/' + id));
    }

    // A pane stores an unconfirmed title when it closes. After the recording has gone to the
    // trash, that must neither bring the folder back nor leave an error message in the library.
    void trashThenDropThePane()
    {
        const QString id = QStringLiteral("2026-03-04_140500");
        DetailView &view = show(makeRecording(id, QStringLiteral("題")), QStringLiteral("x"));
        auto *title = view.findChild<QPlainTextEdit *>(QStringLiteral("titleEdit"));
        title->selectAll();
        // Left unconfirmed on purpose, so the pane still has something to store when it is
        // dropped.
        test::typeText(title, QStringLiteral("未確定"));
        view.toolbarControls()->findChild<QAction *>(QStringLiteral("trashAction"))->trigger();
        auto *box = view.findChild<QMessageBox *>(QStringLiteral("trashDialog"));
        QVERIFY(box);
        box->findChild<QPushButton *>(QStringLiteral("trashButton"))->click();
        // Waits for the folder to go before the pane is dropped, so that the late store meets a
        // missing folder.
        QTRY_VERIFY(!QFileInfo::exists(Library::root() + u'/' + id));
        m_window.reset(); // the window drops the pane
        QVERIFY(!QFileInfo::exists(Library::root() + u'/' + id));
        QCOMPARE(m_library->message(), QString());
    }

    // The window is destroyed without calling leave(), so the pane has to store the title on its
    // way out.
    void droppedWithoutLeaveKeepsTheTitle()
    {
        const QString id = QStringLiteral("2026-03-04_140500");
        DetailView &view = show(makeRecording(id, QStringLiteral("題")), QStringLiteral("x"));
        auto *title = view.findChild<QPlainTextEdit *>(QStringLiteral("titleEdit"));
        title->selectAll();
        test::typeText(title, QStringLiteral("新しい題"));
        m_window.reset();
        QTRY_COMPARE(storedInfo(id).value("title").toString(), QStringLiteral("新しい題"));
    }

private:
    // Stores the recording (with its transcript unless null) and shows its pane.

    // A pane on a recording already on disk, as the library reads it.
    DetailView &showStored(const Recording &r)
    {
        // The library has to know the recording before the pane is built on it.
        m_library->reload();
        // Destroys the window of an earlier call together with its pane, so references from that
        // call must not be used any more.
        m_window.reset(new QWidget);
        m_window->resize(900, 760);
        auto *layout = new QVBoxLayout(m_window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        // The parent window owns the pane, which is why the reference returned stays good only
        // until m_window is reset.
        auto *view = new DetailView(*m_library, *m_jobs, r, m_window.get());
        layout->addWidget(view);
        m_window->show();
        // Visibility checks and key presses need a window on screen. A failed wait only warns, so
        // the test goes on and reports what it finds.
        if (!QTest::qWaitForWindowExposed(m_window.get()))
            qWarning("window not exposed");
        return *view;
    }

    // The order matters: first the files, then the reload that reads them, then the pane. Calling
    // it again for the same id overwrites info.json, but a null transcript leaves an existing
    // transcript.txt in place.
    DetailView &show(const Recording &r, const QString &transcript)
    {
        const QString folder = Library::root() + u'/' + r.id;
        QDir().mkpath(folder);
        QFile info(folder + QStringLiteral("/info.json"));
        if (info.open(QIODevice::WriteOnly | QIODevice::Truncate))
            info.write(r.encode());
        // Closed here so that the bytes are on disk when reload() reads them; the transcript file
        // is closed by the end of its block.
        info.close();
        // Null and empty differ: null writes no file, which makes the pane start transcribing,
        // while an empty string writes an empty file.
        if (!transcript.isNull()) {
            QFile t(folder + QStringLiteral("/transcript.txt"));
            if (t.open(QIODevice::WriteOnly | QIODevice::Truncate))
                t.write(transcript.toUtf8());
        }
        m_library->reload();
        m_window.reset(new QWidget);
        m_window->resize(900, 760);
        auto *layout = new QVBoxLayout(m_window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        auto *view = new DetailView(*m_library, *m_jobs, r, m_window.get());
        layout->addWidget(view);
        m_window->show();
        if (!QTest::qWaitForWindowExposed(m_window.get()))
            qWarning("window not exposed");
        return *view;
    }

    // Returns the texts of the tag chips in sight. Hidden ones are skipped, so a chip that was
    // taken out of view but not yet deleted does not count.
    QStringList chips(DetailView &view)
    {
        QStringList out;
        for (Chip *chip : view.findChildren<Chip *>(QStringLiteral("tagChip")))
            if (chip->isVisible())
                out << chip->text();
        return out;
    }

    // The folder from initTestCase, the same for the whole run; the library in it is emptied by
    // init().
    QString m_home;
    // Made in init() and deleted in cleanup(), after the window and the jobs that use it.
    Library *m_library = nullptr;
    RecordingJobs *m_jobs = nullptr;
    // Owns the one window a test has open, and through it the pane. Resetting it is the same as
    // the user moving on without leave() being called.
    std::unique_ptr<QWidget> m_window;
};

// Starts a full QApplication, which the real widgets need, unlike the parser tests.
QTEST_MAIN(TestDetailView)
#include "tst_detailview.moc"
