/*
 * Draws slide pictures into a temporary folder, has them recognised, and checks both the returned
 * slides and the slides.json left beside the "slides" folder. The same recognition is then run on
 * a plain thread, to watch thread counts and OpenMP state, and through recognizeSlides, whose
 * result arrives by callback while the event loop runs. The remaining tests need no pictures: they
 * feed names to slideSecond and hand-made slides to slidesPromptBlock. Each picture test has its
 * own folder, so none depends on the files of another.
 */
#include "Vintrel/recording/slide.h"
#include "support/testenv.h"

#include <QDir>
#include <QFile>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>
#include <dlfcn.h>
#include <thread>

using namespace vintrel;

namespace {
// A slide as a meeting would show it: dark text on white, JPEG like the sampler's.
bool writeSlide(const QString &path, const QStringList &lines)
{
    // Baselines start at 160 and step by 110, so two lines land at 160 and 270, far enough apart
    // to be read as separate lines.
    QImage image(1280, 720, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    QFont font(QStringLiteral("Noto Sans CJK JP"));
    font.setPixelSize(44);
    p.setFont(font);
    p.setPen(Qt::black);
    int y = 160;
    for (const QString &line : lines) {
        p.drawText(QPoint(100, y), line);
        y += 110;
    }
    // The painter has to let go of the image before it is saved. The format is given as "JPG"
    // whatever the path ends in, so the .png and .jpeg files of the tests hold JPEG data too and
    // differ by name alone.
    p.end();
    return image.save(path, "JPG", 60);
}

// A file that can't be opened gives the same empty array as an empty file, so callers compare
// against content that is not empty, such as "[]".
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

int threadsOfThisProcess()
{
    // Linux keeps one directory per live thread here; the count covers the whole process, not just
    // the caller's threads.
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// OpenMP's setting for the calling thread; -1 without an OpenMP runtime.
int maxActiveLevels()
{
    // Looked up at run time among the libraries already loaded, so the test itself needs no link
    // to OpenMP.
    const auto get = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "omp_get_max_active_levels"));
    return get ? get() : -1;
}

Slide slide(qint64 second, const QString &text)
{
    return {QStringLiteral("x.jpg"), second, text};
}
} // namespace

// Qt Test runs the private slots in the order they are declared; a slot ending in _data fills the
// table for the slot of the same name.
class TestSlide : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { test::useFreshHome(); }

    void recognisesSlidesInNameOrder()
    {
        QTemporaryDir dir;
        const QString slides = dir.filePath(QStringLiteral("slides"));
        QVERIFY(QDir().mkpath(slides));
        QVERIFY(writeSlide(slides + QStringLiteral("/0001_00003.jpg"), {QStringLiteral("週次定例の議題"),
                                                                           QStringLiteral("Quarterly Revenue")}));
        QVERIFY(writeSlide(slides + QStringLiteral("/0002_00075.jpg"), {QStringLiteral("予算の確認")}));
        QVERIFY(writeSlide(slides + QStringLiteral("/cover.jpg"), {QStringLiteral("Cover")}));
        // Not pictures of ours: ignored.
        QVERIFY(writeSlide(slides + QStringLiteral("/0004_00100.JPG"), {QStringLiteral("upper")}));
        QVERIFY(writeSlide(slides + QStringLiteral("/0005_00100.jpeg"), {QStringLiteral("jpeg")}));
        QVERIFY(writeSlide(slides + QStringLiteral("/0006_00100.png"), {QStringLiteral("png")}));
        // Not an image at all: listed with empty text.
        QFile junk(slides + QStringLiteral("/0003_00010.jpg"));
        QVERIFY(junk.open(QIODevice::WriteOnly));
        junk.write("not a picture");
        // Closing flushes the bytes to disk before the recognition opens the file.
        junk.close();

        const QList<Slide> result = recognizeSlidesNow(dir.path());
        QStringList names;
        for (const Slide &s : result)
            names << s.file;
        QCOMPARE(names, (QStringList {"0001_00003.jpg", "0002_00075.jpg", "0003_00010.jpg", "cover.jpg"}));
        QCOMPARE(result[0].second, 3);
        QCOMPARE(result[1].second, 75);
        QCOMPARE(result[2].second, 10);
        QCOMPARE(result[3].second, 0);
        // Two drawn lines come back as two lines, Japanese without blanks between characters.
        const QStringList lines = result[0].text.split(u'\n');
        // QVERIFY2 leaves the test when it fails, so lines[1] below is not reached with a single
        // line.
        QVERIFY2(lines.size() == 2, qPrintable(result[0].text));
        QVERIFY2(lines[0].contains(QStringLiteral("週次定例")), qPrintable(result[0].text));
        QVERIFY2(lines[1].contains(QStringLiteral("Quarterly Revenue")), qPrintable(result[0].text));
        QVERIFY2(result[1].text.contains(QStringLiteral("予算の確認")), qPrintable(result[1].text));
        QCOMPARE(result[2].text, QString());

        const QByteArray json = readAll(dir.filePath(QStringLiteral("slides.json")));
        // The JSON is compact: no line feeds, and no blank after a key's colon.
        QVERIFY(!json.contains('\n'));
        QVERIFY(!json.contains("\": "));
        QCOMPARE(parseSlidesJson(json), std::optional<QList<Slide>>(result));
    }

    // A recognition adds no threads of its own beside the worker's (OpenMP
    // keeps a team's threads alive as long as the thread that started it),
    // and leaves the worker's OpenMP setting as it was.
    void recognitionStaysOnItsThread()
    {
        QTemporaryDir dir;
        QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("slides"))));
        QVERIFY(writeSlide(dir.filePath(QStringLiteral("slides/0001_00000.jpg")),
                           {QStringLiteral("週次定例の議題"), QStringLiteral("Quarterly Revenue")}));
        int before = 0, after = 0, levelsBefore = 0, levelsAfter = 0;
        QList<Slide> slides;
        // Every reading is taken inside the worker. The OpenMP setting belongs to the calling
        // thread, and a team's threads could be gone once the worker has ended, so counting after
        // join() would prove nothing.
        std::thread worker([&] {
            levelsBefore = maxActiveLevels();
            before = threadsOfThisProcess();
            slides = recognizeSlidesNow(dir.path());
            after = threadsOfThisProcess();
            levelsAfter = maxActiveLevels();
        });
        worker.join();
        QCOMPARE(slides.size(), 1);
        QVERIFY2(slides[0].text.contains(QStringLiteral("Quarterly Revenue")), qPrintable(slides[0].text));
        // Not an exact match: an unrelated thread may end in the meantime and lower the count.
        QVERIFY2(after <= before, qPrintable(QStringLiteral("%1 threads before, %2 after").arg(before).arg(after)));
        QCOMPARE(levelsAfter, levelsBefore);
    }

    void noSlidesFolder()
    {
        QTemporaryDir dir;
        QCOMPARE(recognizeSlidesNow(dir.path()), QList<Slide>());
        // Without a folder the file is still written, holding an empty list.
        QCOMPARE(readAll(dir.filePath(QStringLiteral("slides.json"))), QByteArray("[]"));
    }

    void recognisesOnAWorker()
    {
        QTemporaryDir dir;
        QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("slides"))));
        QVERIFY(writeSlide(dir.filePath(QStringLiteral("slides/0001_00000.jpg")), {QStringLiteral("Agenda")}));
        QObject context;
        std::optional<QList<Slide>> got;
        Qt::HANDLE thread = nullptr;
        recognizeSlides(dir.path(), &context, [&](QList<Slide> slides) {
            got = slides;
            thread = QThread::currentThreadId();
        });
        // Waiting here runs the event loop, which lets the callback arrive on this thread, the one
        // context lives on. The callback writes to locals by reference, so they must outlive it.
        QTRY_VERIFY_WITH_TIMEOUT(got.has_value(), 30000);
        QCOMPARE(thread, QThread::currentThreadId());
        QCOMPARE(got->size(), 1);
        QVERIFY(got->first().text.contains(QStringLiteral("Agenda")));

        // The context gone: nothing is called.
        auto *gone = new QObject;
        bool called = false;
        recognizeSlides(dir.path(), gone, [&](QList<Slide>) { called = true; });
        // Deleted before control returns to the event loop; the wait that follows gives a late
        // callback time to show itself.
        delete gone;
        QTest::qWait(3000);
        QVERIFY(!called);
    }

    void secondsFromNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<qint64>("second");
        QTest::newRow("sampler name") << "0012_00345.jpg" << qint64(345);
        QTest::newRow("wide numbers") << "10000_100000.jpg" << qint64(100000);
        QTest::newRow("no underscore") << "cover.jpg" << qint64(0);
        // Without ".jpg" this is "a__12_"; dropping the empty parts leaves "a" and "12", and the
        // last one counts.
        QTest::newRow("empty parts dropped") << "a__12.jpg_" << qint64(12);
        QTest::newRow("plus sign") << "x_+5.jpg" << qint64(5);
        QTest::newRow("minus sign") << "x_-5.jpg" << qint64(-5);
        QTest::newRow("every .jpg removed") << "x_5.jpg.jpg" << qint64(5);
        QTest::newRow("not a number") << "x_12a.jpg" << qint64(0);
        QTest::newRow("sign alone") << "x_-.jpg" << qint64(0);
        // One more than the largest qint64, so the conversion fails and gives 0.
        QTest::newRow("too large") << "x_9223372036854775808.jpg" << qint64(0);
        QTest::newRow("largest") << "x_9223372036854775807.jpg" << qint64(9223372036854775807LL);
        QTest::newRow("smallest") << "x_-9223372036854775808.jpg" << qint64(std::numeric_limits<qint64>::min());
    }
    void secondsFromNames()
    {
        QFETCH(QString, name);
        QFETCH(qint64, second);
        QCOMPARE(slideSecond(name), second);
    }

    void promptBlock_data()
    {
        QTest::addColumn<QList<Slide>>("slides");
        QTest::addColumn<QString>("block");
        const QString header = QStringLiteral("画面に映った資料（会議中に共有された画面から読み取った文字。時刻つき）：\n");
        QTest::newRow("none") << QList<Slide>() << QString();
        QTest::newRow("10 characters left out") << QList {slide(5, "0123456789")} << QString();
        QTest::newRow("11 characters taken") << QList {slide(5, "0123456789a")} << header + "[00:05] 0123456789a";
        // Six family emoji are 6 graphemes but 48 UTF-16 code units, so counting code units would
        // wrongly take this slide.
        QTest::newRow("graphemes, not code units")
            << QList {slide(0, QString::fromUtf8("👨‍👩‍👧👨‍👩‍👧👨‍👩‍👧👨‍👩‍👧👨‍👩‍👧👨‍👩‍👧"))} << QString();
        QTest::newRow("line feeds count and become blanks")
            << QList {slide(345, "12345\n6789")} << QString();
        // Five characters, a line feed and five more make 11, just enough; without the line feed
        // it would be 10 and left out. 345 s is 5 × 60 + 45.
        QTest::newRow("two lines joined") << QList {slide(345, "第一行です\n第二行です")}
                                          << header + "[05:45] 第一行です 第二行です";
        // 3725 s is 62 × 60 + 5: minutes run on past 59 instead of turning into hours.
        QTest::newRow("minutes past the hour") << QList {slide(3725, "会議の資料を共有します")}
                                               << header + "[62:05] 会議の資料を共有します";
        // The 400 characters are the slide's text alone; the time in front is not counted.
        QTest::newRow("cut to 400") << QList {slide(0, QString(450, u'あ'))}
                                    << header + "[00:00] " + QString(400, u'あ');
    }
    void promptBlock()
    {
        QFETCH(QList<Slide>, slides);
        QFETCH(QString, block);
        QCOMPARE(slidesPromptBlock(slides), block);
    }

    void promptBlockKeepsThirtyLines()
    {
        QList<Slide> slides;
        // 62 slides, every other one too short to be taken. The limit of thirty counts the taken
        // ones: were the short ones counted as well, the block would end at number 14 instead of
        // 29.
        for (int i = 0; i < 31; ++i) {
            slides.append(slide(i, QStringLiteral("short")));
            slides.append(slide(i, QStringLiteral("スライド番号%1の本文です").arg(i)));
        }
        const QStringList lines = slidesPromptBlock(slides).split(u'\n');
        // Also shows that no line feed ends the block, as that would add an empty 32nd part.
        QCOMPARE(lines.size(), 31); // header + 30
        QCOMPARE(lines[1], QStringLiteral("[00:00] スライド番号0の本文です"));
        QCOMPARE(lines[30], QStringLiteral("[00:29] スライド番号29の本文です"));
    }
};

// Drawing text with QPainter needs a GUI application object, which this main creates.
QTEST_MAIN(TestSlide)
#include "tst_slide.moc"
