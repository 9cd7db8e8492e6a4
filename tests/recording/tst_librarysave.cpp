/*
 * Checks what saving a meeting capture returns and leaves on disk, using generated tone tracks,
 * slides and calendar files. Most tests take one path: a capture folder is made and filled, the
 * save runs until its callback arrives, then the returned record, the library's message and both
 * folders are inspected. Mixing and length measuring are also called directly. The tests share one
 * home folder and one calendar link, so earlier recordings are still there when later tests run,
 * and calendar files are removed once the save that needs them has ended.
 */
#include "Vintrel/recording/calendarlink.h"
#include "Vintrel/recording/library.h"
#include "Vintrel/recording/librarysave.h"
#include "Vintrel/shared/paths.h"
#include "audiocheck.h"
#include "support/testenv.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QTest>
#include <QUuid>
#include <cmath>
#include <sys/stat.h>

using namespace vintrel;

namespace {

// The expected messages must match the library's wording character for character. Those ending in
// a colon, and the slides message, are only beginnings: the variable rest follows, so the tests
// compare them with startsWith.
const QString nothingRecorded = QStringLiteral("音が録れていませんでした");
const QString mixFailed = QStringLiteral("録音は保存しましたが、再生用の音声（audio.m4a）を作れませんでした：");
const QString saveFailed = QStringLiteral("会議の録音を保存できませんでした：");
// Stops in mid-sentence because the path of the capture folder comes next;
// failedSlideCopyKeepsTheCapture checks the path and the closing words separately.
const QString slidesNotCopied = QStringLiteral("録音は保存しましたが、画面の資料をコピーできませんでした（録音は ");
const QString lengthUnknown = QStringLiteral("録音は保存しましたが、再生用の音声（audio.m4a）の長さを測れませんでした");

// The random UUID gives each call its own folder, even for two calls within the same second. The
// place matters as much as the name: a folder below capturesFolder() is expected to be removed
// after a complete save, while one from elsewhere must survive (foreignFolderIsNotRemoved).
QString newCaptureFolder()
{
    const QString folder = capturesFolder() + QStringLiteral("/meeting-")
        + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    QDir().mkpath(folder);
    return folder;
}

// A track fixture: "none" (no file), "empty" (a CAF that received nothing:
// 4096 bytes), "4097" (one byte more, not decodable), "sound" (1 s of 440 Hz).
bool makeTrack(const QString &path, const QString &kind)
{
    // Success without touching the disk, so that data rows for a missing track can go through the
    // same QVERIFY as the others.
    if (kind == QLatin1String("none"))
        return true;
    if (kind == QLatin1String("sound"))
        return test::writeToneCaf(path, 48000, 1, 440, 1.0);
    // Zero seconds of tone writes a file without any sound. This is the base for both "empty" and
    // "4097"; a kind that is not recognised also ends up as the empty file.
    if (!test::writeToneCaf(path, 48000, 1, 0, 0))
        return false;
    // One appended byte takes the file from 4096 to 4097 bytes, just past the size at which a save
    // drops a track. It still holds no sound, so the track is kept but cannot be mixed.
    if (kind == QLatin1String("4097")) {
        QFile file(path);
        if (!file.open(QIODevice::Append) || file.write("x", 1) != 1)
            return false;
    }
    return true;
}

// Two fields because a missing record has two meanings: with finished true the save ended without
// a recording, with finished false the callback has not come.
struct Saved {
    bool finished = false;
    std::optional<Recording> record;
};

// Turns the asynchronous save into a blocking call: qWaitFor keeps the event loop running until
// the callback has set finished, or for 60 s at most. After a timeout the result has finished
// false and no record, so callers should check these before reading the record.
Saved saveAndWait(Library &library, const QString &folder, const QDateTime &started, const QString &memo = {},
                  const QString &title = QStringLiteral("会議 2025/06/03 14:05"))
{
    // Shared with the callback rather than captured by reference: after a timeout this function
    // returns while the save may still be running, and a late callback would then write to a dead
    // local variable.
    auto saved = std::make_shared<Saved>();
    library.save(folder, title, started, memo, [saved](std::optional<Recording> record) {
        saved->record = record;
        saved->finished = true;
    });
    // The callers check what came back; a save still running by then is
    // said as such, not only as a missing record.
    if (!QTest::qWaitFor([saved] { return saved->finished; }, 60000))
        qWarning("the save did not finish within 60 s");
    return *saved;
}

// What a save may leave under a hidden name in the recordings folder.
QStringList hiddenEntries()
{
    // QDir leaves out dot names unless Hidden is given, and the pattern ".*" also matches "." and
    // "..", hence NoDotAndDotDot. Without it the list would never be empty.
    return QDir(Library::root()).entryList({QStringLiteral(".*")}, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

// Gives the UTC form of an iCalendar time, for example 20250603T050509Z. Milliseconds are cut off,
// not rounded, so 05:05:09.900 gives the same text; slidesAndTheCalendarWindow depends on this.
QString icsTime(const QDateTime &when)
{
    return when.toUTC().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
}

// The body must consist of whole lines ending in CRLF, since it is placed directly between the
// calendar's header and its END line. An existing file of the same name is replaced. The file is
// closed on return, so a reader started afterwards sees the full text.
bool writeCalendar(const QString &name, const QString &body)
{
    QDir().mkpath(calendarsFolder());
    QFile file(calendarsFolder() + u'/' + name);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QString text = QStringLiteral("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n") + body
        + QStringLiteral("END:VCALENDAR\r\n");
    return file.write(text.toUtf8()) > 0;
}

} // namespace

// Qt Test runs the private slots in the order they are declared, initTestCase first, and calls a
// slot named X_data to get the rows for X. As recordings pile up in the shared home, a test that
// reuses another's start second gets a suffixed id.
class TestLibrarySave : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // Has to come first, because the capture folder made next, and those of the later tests,
        // belong in the fresh home.
        test::useFreshHome();
        // The fixture for an empty track is what a capture that heard nothing leaves.
        const QString folder = newCaptureFolder();
        // Pins the size that makeTrack and the rows of keptTracks build on. If the empty file were
        // not exactly 4096 bytes, the 4096 and 4097 rows would no longer sit on either side of the
        // limit.
        QVERIFY(makeTrack(folder + QStringLiteral("/mic.caf"), QStringLiteral("empty")));
        QCOMPARE(QFileInfo(folder + QStringLiteral("/mic.caf")).size(), qint64(4096));
        QDir(folder).removeRecursively();
    }

    // The rows cover each track alone, both, and neither, plus the two sides of the size limit. A
    // dropped track causes no message as long as another one has sound; only when no track is left
    // does the message say that nothing was recorded.
    void keptTracks_data()
    {
        QTest::addColumn<QString>("mic");
        QTest::addColumn<QString>("system");
        QTest::addColumn<QStringList>("tracks"); // empty: no recording
        QTest::addColumn<QString>("message");    // "": none; else its beginning
        QTest::newRow("both") << "sound" << "sound" << QStringList{"mic.caf", "system.caf"} << "";
        QTest::newRow("system track failed") << "sound" << "none" << QStringList{"mic.caf"} << "";
        QTest::newRow("mic of 4096 bytes is not kept") << "empty" << "sound" << QStringList{"system.caf"} << "";
        // Size alone decides whether a track is kept, so this one is stored although it cannot be
        // decoded. The save still yields a recording, with a message about the failed mix.
        QTest::newRow("mic of 4097 bytes is kept, the mix fails")
            << "4097" << "none" << QStringList{"mic.caf"} << mixFailed;
        QTest::newRow("nothing recorded") << "empty" << "empty" << QStringList{} << nothingRecorded;
        QTest::newRow("no track files") << "none" << "none" << QStringList{} << nothingRecorded;
    }
    void keptTracks()
    {
        QFETCH(QString, mic);
        QFETCH(QString, system);
        QFETCH(QStringList, tracks);
        QFETCH(QString, message);
        const QString folder = newCaptureFolder();
        QVERIFY(makeTrack(folder + QStringLiteral("/mic.caf"), mic));
        QVERIFY(makeTrack(folder + QStringLiteral("/system.caf"), system));
        const QDateTime started(QDate(2025, 6, 3), QTime(14, 5, 9));
        // Asked for before the save, because afterwards the id is taken and the answer would
        // differ. All rows use the same start, so in a full run the first row gets
        // 2025-06-03_140509 and the second 2025-06-03_140509_2.
        const QString id = Library::newRecordingId(started);

        Library library;
        const Saved saved = saveAndWait(library, folder, started);
        QVERIFY(saved.finished);
        QVERIFY2(message.isEmpty() ? library.message().isEmpty() : library.message().startsWith(message),
                 qPrintable(library.message()));
        if (tracks.isEmpty()) {
            QVERIFY(!saved.record);
            // Nothing half-made is left in the library; the capture is kept.
            QVERIFY(!QFileInfo::exists(Library::root() + u'/' + id));
            QVERIFY(hiddenEntries().isEmpty());
            QVERIFY(QFileInfo(folder).isDir());
            return;
        }
        QVERIFY(saved.record);
        QCOMPARE(saved.record->id, id);
        QCOMPARE(saved.record->tracks, std::optional<QStringList>(tracks));
        // The name is set even when the mix failed and no such file exists, as the branch for a
        // failed mix below shows. Code reading audioName therefore cannot take the file for
        // granted.
        QCOMPARE(saved.record->audioName, QStringLiteral("audio.m4a"));
        QCOMPARE(saved.record->title, QStringLiteral("会議 2025/06/03 14:05"));
        // No calendar file has been written at this point of the run, so the title must be the one
        // passed in and both calendar fields stay unset.
        QVERIFY(!saved.record->calendarTitle && !saved.record->attendees);
        for (const QString &name : tracks)
            QVERIFY(QFileInfo::exists(saved.record->filePath(name)));
        if (message.isEmpty()) {
            // The mix is an encoded file, so its length is allowed to differ a little from the 1 s
            // of the source.
            QVERIFY(std::fabs(saved.record->duration - 1.0) < 0.1);
            QVERIFY(QFileInfo::exists(saved.record->filePath(QStringLiteral("audio.m4a"))));
        } else {
            // A failed mix leaves a length of zero and neither the finished file nor one under the
            // partial name.
            QCOMPARE(saved.record->duration, 0.0);
            QVERIFY(!QFileInfo::exists(saved.record->filePath(QStringLiteral("audio.m4a"))));
            QVERIFY(!QFileInfo::exists(saved.record->filePath(QStringLiteral("audio.m4a.part.m4a"))));
        }
        // Stored, listed, and the capture folder is gone once everything is copied.
        const std::optional<QString> info = saved.record->readFile(QStringLiteral("info.json"));
        QVERIFY(info);
        // Decodes the stored JSON and compares it with the record handed to the callback, so a
        // compared field that gets lost or altered on the way to disk shows up here.
        QCOMPARE(Recording::decode(info->toUtf8()), saved.record);
        QVERIFY(std::any_of(library.items().begin(), library.items().end(),
                            [&](const Recording &r) { return r.id == id; }));
        // Polls instead of checking once, since the capture folder may still be there for a moment
        // when the callback runs.
        QTRY_VERIFY(!QFileInfo::exists(folder));
    }

    // Tracks of different rates and channel counts start together at 0; the
    // mix is as long as the longest and the sum is clamped, not wrapped.
    void mixHoldsEveryTrackFromTimeZero()
    {
        QTemporaryDir dir;
        const QString mic = dir.filePath(QStringLiteral("mic.caf"));
        const QString system = dir.filePath(QStringLiteral("system.caf"));
        const QString loud = dir.filePath(QStringLiteral("loud.caf"));
        QVERIFY(test::writeToneCaf(mic, 48000, 1, 440, 1.0));
        QVERIFY(test::writeToneCaf(system, 44100, 2, 1000, 2.0));
        QVERIFY(test::writeToneCaf(loud, 48000, 1, 440, 1.0, 0.8));
        const QString out = dir.filePath(QStringLiteral("audio.m4a"));
        // The missing file in the middle of the list must be passed over without failing the mix
        // or shifting the tracks around it.
        const Result<void> mixed = Library::mixTracks({mic, dir.filePath(QStringLiteral("missing.caf")), system}, out);
        // The message argument may be evaluated even when the check passes, so the condition keeps
        // error() from being called on a successful result.
        QVERIFY2(mixed.ok(), mixed.ok() ? "" : qPrintable(mixed.error().message));
        const test::Track mix = test::decodeTrack(out);
        QVERIFY(mix.ok);
        QVERIFY2(std::fabs(mix.seconds() - 2.0) < 0.1, qPrintable(QString::number(mix.seconds())));
        // The windows stay 0.1 s away from the start and end of each second. In the first second
        // both tones must be heard; in the second only 1000 Hz, because the 440 Hz track lasts 1 s
        // and the other 2 s. Tracks placed one after another instead of together would fail the
        // first pair of checks.
        QVERIFY(test::toneAmplitude(mix, 440, 0.1, 0.9) > 0.3);
        QVERIFY(test::toneAmplitude(mix, 1000, 0.1, 0.9) > 0.3);
        QVERIFY(test::toneAmplitude(mix, 440, 1.1, 1.9) < 0.02);
        QVERIFY(test::toneAmplitude(mix, 1000, 1.1, 1.9) > 0.3);

        const QString clipped = dir.filePath(QStringLiteral("clipped.m4a"));
        // Mixing the 0.8 track with itself adds up to 1.6, which must be limited to about 1.0. The
        // upper bound of 1.2 leaves room for overshoot from encoding but is well below an
        // unclamped sum.
        QVERIFY(Library::mixTracks({loud, loud}, clipped).ok());
        const double peak = test::peakBetween(test::decodeTrack(clipped), 0.1, 0.9);
        QVERIFY2(peak > 0.9 && peak < 1.2, qPrintable(QString::number(peak)));

        // With no readable track there is nothing to mix: the call must fail with a text and
        // create no file. A new output name is used because the clipped file already exists.
        const Result<void> none = Library::mixTracks({dir.filePath(QStringLiteral("missing.caf"))}, clipped + "2");
        QVERIFY(!none.ok());
        QVERIFY(!none.error().message.isEmpty());
        QVERIFY(!QFileInfo::exists(clipped + "2"));
    }

    // An id is only as fine as one second. The saves run one after the other, so the first
    // recording is already in the library when the second needs its id; the count starts at _2,
    // with the first id left unsuffixed.
    void sameSecondGetsNextSuffix()
    {
        const QDateTime started(QDate(2025, 7, 1), QTime(9, 0, 5));
        Library library;
        QStringList ids;
        for (int i = 0; i < 2; ++i) {
            const QString folder = newCaptureFolder();
            QVERIFY(makeTrack(folder + QStringLiteral("/mic.caf"), QStringLiteral("sound")));
            const Saved saved = saveAndWait(library, folder, started);
            QVERIFY(saved.record);
            ids << saved.record->id;
        }
        QCOMPARE(ids, (QStringList{QStringLiteral("2025-07-01_090005"), QStringLiteral("2025-07-01_090005_2")}));
    }

    void memo_data()
    {
        QTest::addColumn<QString>("memo");
        QTest::addColumn<bool>("stored");
        // Whitespace alone counts as no memo, while the last row shows that real text is not
        // trimmed: its leading spaces and final newline must come back unchanged.
        QTest::newRow("blank") << " \n\t " << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("text kept as typed") << "  要点\n" << true;
    }
    void memo()
    {
        QFETCH(QString, memo);
        QFETCH(bool, stored);
        const QString folder = newCaptureFolder();
        QVERIFY(makeTrack(folder + QStringLiteral("/mic.caf"), QStringLiteral("sound")));
        Library library;
        const Saved saved = saveAndWait(library, folder, QDateTime(QDate(2025, 8, 1), QTime(10, 0, 0)), memo);
        QVERIFY(saved.record);
        // An unstored memo reads back as nullopt, which differs from an empty string; returning ""
        // for the blank rows would fail.
        QCOMPARE(saved.record->memoText(), stored ? std::optional<QString>(memo) : std::nullopt);
    }

    // Nothing recorded but a memo typed: the memo becomes a recording (without
    // tracks), the message says that no sound came, and the capture goes.
    void memoWithoutSoundIsARecording()
    {
        const QString folder = newCaptureFolder();
        QVERIFY(makeTrack(folder + QStringLiteral("/mic.caf"), QStringLiteral("empty")));
        Library library;
        const Saved saved =
            saveAndWait(library, folder, QDateTime(QDate(2025, 8, 2), QTime(10, 0, 0)), QStringLiteral("音なし"));
        QVERIFY(saved.record);
        QCOMPARE(saved.record->memoText(), std::optional<QString>(QStringLiteral("音なし")));
        // The list is present but empty, not nullopt: the recording is known to have no tracks.
        QCOMPARE(saved.record->tracks, std::optional<QStringList>(QStringList{}));
        QCOMPARE(library.message(), nothingRecorded);
        // Holds only the last part of the path, the folder's own name, so it does not say where
        // the captures folder is.
        QCOMPARE(saved.record->capture, std::optional<QString>(QFileInfo(folder).fileName()));
        QTRY_VERIFY(!QFileInfo::exists(folder));
        QVERIFY(hiddenEntries().isEmpty());
    }

    // A track that cannot be copied fails the save; the message names where
    // the capture still is, and the capture stays.
    void failedCopyKeepsTheCapture()
    {
        const QString folder = newCaptureFolder();
        QVERIFY(makeTrack(folder + QStringLiteral("/system.caf"), QStringLiteral("sound")));
        // mic.caf is a link to a folder larger than 4096 bytes: sized, not copyable.
        const QString big = folder + QStringLiteral("/big");
        QDir().mkpath(big);
        // Many long names make the directory itself grow on file systems that report its size by
        // its entries. The size check below guards this: at 4096 bytes or less the link would be
        // dropped like an empty mic track, and the save would succeed with system.caf alone.
        for (int i = 0; i < 300; ++i)
            QFile(big + QStringLiteral("/an-entry-with-a-rather-long-name-%1").arg(i)).open(QIODevice::WriteOnly);
        QVERIFY(QFileInfo(big).size() > 4096);
        QVERIFY(QFile::link(big, folder + QStringLiteral("/mic.caf")));

        Library library;
        const Saved saved = saveAndWait(library, folder, QDateTime(QDate(2025, 9, 1), QTime(10, 0, 0)));
        QVERIFY(saved.finished);
        QVERIFY(!saved.record);
        QVERIFY2(library.message().startsWith(saveFailed), qPrintable(library.message()));
        QVERIFY2(library.message().contains(folder), qPrintable(library.message()));
        // A successful save takes the tracks out of the capture (captureTracksAreMoved), so this
        // checks that a failed one leaves the good track where it was.
        QVERIFY(QFileInfo::exists(folder + QStringLiteral("/system.caf")));
        QVERIFY(hiddenEntries().isEmpty());
    }

    // With calendar access, the overlapping event names the recording and its
    // other participants become attendees.
    void calendarEventNamesTheRecording()
    {
        const QDateTime now = QDateTime::currentDateTimeUtc();
        // The event runs from 300 s before now to 300 s after. The recording below starts 120 s
        // before now and ends when it is saved, so it lies entirely inside the event.
        QVERIFY(writeCalendar(
            QStringLiteral("weekly.ics"),
            QStringLiteral("BEGIN:VEVENT\r\nUID:weekly-1\r\nDTSTAMP:%1\r\nDTSTART:%2\r\nDTEND:%3\r\nSUMMARY:週次定例\r\n"
                           "ATTENDEE;CN=sato@example.com:mailto:sato@example.com\r\n"
                           "ATTENDEE;CN=山田 太郎:mailto:yamada@example.com\r\n"
                           "END:VEVENT\r\n")
                .arg(icsTime(now), icsTime(now.addSecs(-300)), icsTime(now.addSecs(300)))));
        CalendarLink::shared().start();
        QVERIFY(CalendarLink::shared().granted());

        const QString folder = newCaptureFolder();
        QVERIFY(makeTrack(folder + QStringLiteral("/mic.caf"), QStringLiteral("sound")));
        Library library;
        // Uses the real clock, unlike the tests with fixed dates, because the event was placed
        // around the present moment.
        const Saved saved = saveAndWait(library, folder, QDateTime::currentDateTime().addSecs(-120));
        // Removed before the checks: a failing QVERIFY returns from the test at once, and a
        // leftover event around now could give its title to the recording of a later test.
        QFile::remove(calendarsFolder() + QStringLiteral("/weekly.ics"));
        QVERIFY(saved.record);
        QCOMPARE(saved.record->title, QStringLiteral("週次定例"));
        QCOMPARE(saved.record->calendarTitle, std::optional<QString>(QStringLiteral("週次定例")));
        // A participant whose CN is just the address is listed once, as the address; one with a
        // real name becomes "name <address>".
        QCOMPARE(saved.record->attendees,
                 std::optional<QStringList>({QStringLiteral("sato@example.com"),
                                             QStringLiteral("山田 太郎 <yamada@example.com>")}));
    }

    // Slides are copied and read. The meeting ended when the save began:
    // however long the reading takes, an event that starts after that moment
    // does not name the recording.
    void slidesAndTheCalendarWindow()
    {
        const QString folder = newCaptureFolder();
        QVERIFY(makeTrack(folder + QStringLiteral("/mic.caf"), QStringLiteral("sound")));
        QDir().mkpath(folder + QStringLiteral("/slides"));
        for (int i = 0; i < 8; ++i) {
            // Eight pages of real text give the reading step some work, so time passes between the
            // start of the save and its end.
            QImage picture(1280, 720, QImage::Format_RGB32);
            picture.fill(Qt::white);
            QPainter painter(&picture);
            QFont font = painter.font();
            // A size in pixels keeps the text equally large whatever the screen's resolution
            // setting.
            font.setPixelSize(40);
            painter.setFont(font);
            painter.setPen(Qt::black);
            painter.drawText(QRect(40, 40, 1200, 640), Qt::TextWordWrap,
                             QStringLiteral("Quarterly review page %1: revenue grew and costs fell").arg(i));
            painter.end();
            // The number is padded to five digits, so the files run from 00000.jpg to 00021.jpg in
            // steps of three.
            QVERIFY(picture.save(folder + QStringLiteral("/slides/%1.jpg").arg(i * 3, 5, 10, QLatin1Char('0')),
                                 "JPG"));
        }
        // The next meeting begins on the next whole second, at least half a
        // second after the save begins (calendar times have whole seconds).
        while (QDateTime::currentDateTimeUtc().time().msec() > 400)
            QTest::qWait(20);
        // For example, at 12:00:00.700 the loop waits until just after 12:00:01; a start at
        // 12:00:01.400 then puts the event at 12:00:02, as icsTime cuts the fraction, 600 ms away.
        // Started at .950 instead, the event would begin only 50 ms later and could fall before
        // the save's own start.
        const QDateTime saveStart = QDateTime::currentDateTimeUtc();
        QVERIFY(writeCalendar(QStringLiteral("next.ics"),
                              QStringLiteral("BEGIN:VEVENT\r\nUID:next-1\r\nDTSTAMP:%1\r\nDTSTART:%2\r\nDTEND:%3\r\n"
                                             "SUMMARY:次の会議\r\nEND:VEVENT\r\n")
                                  .arg(icsTime(saveStart), icsTime(saveStart.addSecs(1)),
                                       icsTime(saveStart.addSecs(3600)))));
        CalendarLink::shared().start();

        Library library;
        // The recording covers the last 60 s up to the save. An end taken only after the slides
        // were read could reach into the next event, and its title would replace the default one.
        const Saved saved = saveAndWait(library, folder, QDateTime::currentDateTime().addSecs(-60),
                                        QString(), QStringLiteral("会議 既定"));
        QFile::remove(calendarsFolder() + QStringLiteral("/next.ics"));
        QVERIFY(saved.record);
        QCOMPARE(QDir(saved.record->filePath(QStringLiteral("slides"))).entryList(QDir::Files).size(), 8);
        QVERIFY(QFileInfo::exists(saved.record->filePath(QStringLiteral("slides.json"))));
        QCOMPARE(saved.record->title, QStringLiteral("会議 既定"));
        QVERIFY(!saved.record->calendarTitle);
    }

    // A slide that cannot be copied: the recording is saved with what could
    // be, and the capture, slides and all, stays where the message says.
    void failedSlideCopyKeepsTheCapture()
    {
        const QString folder = newCaptureFolder();
        QVERIFY(makeTrack(folder + QStringLiteral("/mic.caf"), QStringLiteral("sound")));
        QDir().mkpath(folder + QStringLiteral("/slides"));
        QImage picture(320, 180, QImage::Format_RGB32);
        picture.fill(Qt::white);
        QVERIFY(picture.save(folder + QStringLiteral("/slides/0001_00000.jpg"), "JPG"));
        // Listed, not copyable: a link whose target is gone.
        QVERIFY(QFile::link(folder + QStringLiteral("/gone.jpg"), folder + QStringLiteral("/slides/0002_00003.jpg")));

        Library library;
        const Saved saved = saveAndWait(library, folder, QDateTime(QDate(2025, 10, 2), QTime(10, 0, 0)));
        QVERIFY(saved.record);
        QVERIFY2(library.message().startsWith(slidesNotCopied), qPrintable(library.message()));
        QVERIFY2(library.message().endsWith(folder + QStringLiteral(" に残っています）")), qPrintable(library.message()));
        // The slide that could be copied must be in the recording and in slides.json too, even
        // though it is a blank page without text.
        QVERIFY(QFileInfo::exists(saved.record->filePath(QStringLiteral("slides")) + QStringLiteral("/0001_00000.jpg")));
        const std::optional<QString> json = saved.record->readFile(QStringLiteral("slides.json"));
        QVERIFY(json);
        QVERIFY(json->contains(QStringLiteral("0001_00000.jpg")));
        // Nothing removes the capture afterwards.
        QTest::qWait(300);
        QVERIFY(QFileInfo::exists(folder + QStringLiteral("/slides/0001_00000.jpg")));
        QVERIFY(QFileInfo(folder + QStringLiteral("/slides/0002_00003.jpg")).isSymLink());
        // The track must still be in the capture as well, although it has already reached the
        // recording.
        QVERIFY(QFileInfo::exists(folder + QStringLiteral("/mic.caf")));
    }

    // A mix that was made but cannot be measured takes its longest track's
    // length; only when nothing can be measured is that said.
    void lengthOfAMadeMix()
    {
        QTemporaryDir dir;
        const QString mic = dir.filePath(QStringLiteral("mic.caf"));
        const QString system = dir.filePath(QStringLiteral("system.caf"));
        const QString audio = dir.filePath(QStringLiteral("audio.m4a"));
        const QString unreadable = dir.filePath(QStringLiteral("unreadable.m4a"));
        // Lengths of 1.0 and 2.5 s tell the possible results apart: the longest gives 2.5, the
        // first track would give 1.0 and a sum 3.5.
        QVERIFY(test::writeToneCaf(mic, 48000, 1, 440, 1.0));
        QVERIFY(test::writeToneCaf(system, 48000, 1, 440, 2.5));
        QVERIFY(Library::mixTracks({mic, system}, audio).ok());
        QFile garbage(unreadable);
        QVERIFY(garbage.open(QIODevice::WriteOnly));
        garbage.write(QByteArray(8192, 'x'));
        // Closing writes out the buffered bytes before mixLength opens the file.
        garbage.close();

        MixLength measured = mixLength(audio, {mic, system});
        QVERIFY2(std::fabs(measured.seconds - 2.5) < 0.1, qPrintable(QString::number(measured.seconds)));
        QVERIFY(measured.failure.isEmpty());

        // The length now comes from the uncompressed tracks, hence the tighter tolerance of 0.01
        // s. The failure text stays empty, since a usable length was found.
        measured = mixLength(unreadable, {mic, system});
        QVERIFY2(std::fabs(measured.seconds - 2.5) < 0.01, qPrintable(QString::number(measured.seconds)));
        QVERIFY(measured.failure.isEmpty());

        // Neither entry can be measured, one being garbage and the other absent, so no fallback is
        // left: the length is 0 and the failure text is set.
        measured = mixLength(unreadable, {unreadable, dir.filePath(QStringLiteral("missing.caf"))});
        QCOMPARE(measured.seconds, 0.0);
        QCOMPARE(measured.failure, lengthUnknown);
    }

    void emptySlidesFolderIsLeftOut()
    {
        const QString folder = newCaptureFolder();
        QVERIFY(makeTrack(folder + QStringLiteral("/mic.caf"), QStringLiteral("sound")));
        // The folder exists but holds no files, which must give the same result as having no
        // slides folder at all.
        QDir().mkpath(folder + QStringLiteral("/slides"));
        Library library;
        const Saved saved = saveAndWait(library, folder, QDateTime(QDate(2025, 10, 1), QTime(10, 0, 0)));
        QVERIFY(saved.record);
        QVERIFY(!QFileInfo::exists(saved.record->filePath(QStringLiteral("slides"))));
        QVERIFY(!QFileInfo::exists(saved.record->filePath(QStringLiteral("slides.json"))));
    }

    // A folder handed in from elsewhere is only read, never removed.
    void foreignFolderIsNotRemoved()
    {
        // Lies outside capturesFolder(), so the save must treat it as someone else's data.
        QTemporaryDir dir;
        QVERIFY(makeTrack(dir.filePath(QStringLiteral("mic.caf")), QStringLiteral("sound")));
        Library library;
        const Saved saved = saveAndWait(library, dir.path(), QDateTime(QDate(2025, 11, 1), QTime(10, 0, 0)));
        QVERIFY(saved.record);
        // Gives a removal that might follow the callback time to happen, so that the next check
        // does not pass merely by being early.
        QTest::qWait(200);
        QVERIFY(QFileInfo::exists(dir.filePath(QStringLiteral("mic.caf"))));
        // Copied, never linked: a change to the original does not reach the
        // recording; and the recording names no capture of ours.
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(saved.record->filePath(QStringLiteral("mic.caf"))).constData(), &st), 0);
        // A hard link would share the file with the original and give a count of 2.
        QCOMPARE(st.st_nlink, nlink_t(1));
        QVERIFY(!saved.record->capture);
    }

    // A capture of ours on the library's file system: its tracks are moved
    // into the recording (the same file, no copy) and the capture goes.
    void captureTracksAreMoved()
    {
        const QString folder = newCaptureFolder();
        QVERIFY(makeTrack(folder + QStringLiteral("/mic.caf"), QStringLiteral("sound")));
        // Read before the save, because the path is gone afterwards. The word struct is needed
        // since stat is also the name of the function.
        struct stat before {};
        QCOMPARE(::stat(QFile::encodeName(folder + QStringLiteral("/mic.caf")).constData(), &before), 0);
        Library library;
        const Saved saved = saveAndWait(library, folder, QDateTime(QDate(2025, 11, 2), QTime(10, 0, 0)));
        QVERIFY(saved.record);
        struct stat after {};
        QCOMPARE(::stat(QFile::encodeName(saved.record->filePath(QStringLiteral("mic.caf"))).constData(), &after), 0);
        // The same inode number means the same file: a copy would get a new one, because the
        // original still exists while it is being written. This only holds within one file system,
        // so the captures and recordings folders must share one here.
        QCOMPARE(after.st_ino, before.st_ino);
        QTRY_VERIFY(!QFileInfo::exists(folder));
        QCOMPARE(saved.record->capture, std::optional<QString>(QFileInfo(folder).fileName()));
    }
};

// Creates the application object that the event loop in saveAndWait and the text drawing in the
// slide test need. The moc include after it is required because a class with Q_OBJECT is defined
// in this source file rather than in a header.
QTEST_MAIN(TestLibrarySave)
#include "tst_librarysave.moc"
