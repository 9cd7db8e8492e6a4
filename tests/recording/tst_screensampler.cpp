#include "Vintrel/platform/x11screencapture.h"
#include "Vintrel/recording/screensampler.h"
#include "support/testenv.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QPainter>
#include <QProcess>
#include <QRasterWindow>
#include <QRegularExpression>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <deque>

using namespace vintrel;

namespace {

// Another program's window (tests/recording/extra-screen/fakewindow.cpp).
class FakeWindow {
public:
    FakeWindow(const QString &wmClass, const QString &title, QSize size, QColor color,
               std::optional<QPoint> at = std::nullopt)
    {
        QStringList args {wmClass, title, QString::number(size.width()), QString::number(size.height()),
                          QString::number(color.red()), QString::number(color.green()),
                          QString::number(color.blue())};
        if (at)
            args << QString::number(at->x()) << QString::number(at->y());
        m_process.start(test::binPath(QStringLiteral("vintrel_fakewindow")), args);
        m_ready = m_process.waitForStarted(5000) && readLine() == "ready";
    }
    ~FakeWindow()
    {
        m_process.write("quit\n");
        if (!m_process.waitForFinished(2000)) {
            m_process.kill();
            m_process.waitForFinished(2000);
        }
    }
    bool ready() const { return m_ready; }
    qint64 pid() const { return m_process.processId(); }
    bool command(const QByteArray &line)
    {
        m_process.write(line + '\n');
        return readLine() == "ok";
    }

private:
    QByteArray readLine()
    {
        QElapsedTimer t;
        t.start();
        while (!m_process.canReadLine() && t.elapsed() < 10000)
            m_process.waitForReadyRead(100);
        return m_process.readLine().trimmed();
    }
    QProcess m_process;
    bool m_ready = false;
};

// One of our own windows, in one colour.
class OwnWindow : public QRasterWindow {
public:
    explicit OwnWindow(QColor color) : m_color(color) {}

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.fillRect(QRect(QPoint(), size()), m_color);
    }

private:
    QColor m_color;
};

// Pictures from a list, for the sampler's own logic.
class ScriptedCapture : public ScreenCapture {
public:
    std::deque<QImage> *frames = nullptr;
    QImage last;
    int calls = 0;
    bool accessAllowed() const override { return true; }
    std::optional<ShareableContent> shareableContent() override
    {
        ShareableContent c;
        c.displays.append({QStringLiteral("d"), QRectF(0, 0, 1280, 720), true});
        return c;
    }
    QImage captureWindow(const ShareableWindow &) override { return QImage(); }
    QImage captureDisplay(const ShareableDisplay &) override
    {
        ++calls;
        if (frames && !frames->empty()) {
            last = frames->front();
            frames->pop_front();
        }
        return last;
    }
};

QImage solid(QColor color, QSize size = QSize(1280, 720))
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(color);
    return image;
}

// A large noisy picture, dark or light by turns: JPEG encoding takes a while.
QImage noise(int seed)
{
    QImage image(3200, 1800, QImage::Format_RGB32);
    const int base = seed % 2 ? 40 : 200;
    quint32 x = quint32(seed) * 2654435761u + 1;
    for (int y = 0; y < image.height(); ++y) {
        auto *line = reinterpret_cast<quint32 *>(image.scanLine(y));
        for (int i = 0; i < image.width(); ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            const int v = base + int(x % 48);
            line[i] = qRgb(v, v, v);
        }
    }
    return image;
}

QStringList pictures(const QString &dir)
{
    return QDir(dir + QStringLiteral("/slides")).entryList({QStringLiteral("*.jpg")}, QDir::Files, QDir::Name);
}

ShareableWindow window(const QString &wmClass, const QString &title, QSizeF size, bool onScreen = true)
{
    ShareableWindow w;
    w.wmClass = wmClass;
    w.wmInstance = wmClass;
    w.title = title;
    w.frame = QRectF(QPointF(10, 10), size);
    w.onScreen = onScreen;
    return w;
}

} // namespace

class TestScreenSampler : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { test::useFreshHome(); }

    void changeTest_data()
    {
        QTest::addColumn<int>("pixels");
        QTest::addColumn<int>("levels");
        QTest::addColumn<bool>("changed");
        QTest::newRow("69 pixels by 19 levels") << 69 << 19 << false;
        QTest::newRow("70 pixels by 19 levels") << 70 << 19 << true;
        QTest::newRow("70 pixels darker by 19") << 70 << -19 << true;
        QTest::newRow("every pixel by 18 levels") << 2304 << 18 << false;
        QTest::newRow("every pixel by 19 levels") << 2304 << 19 << true;
        QTest::newRow("nothing") << 0 << 0 << false;
    }
    void changeTest()
    {
        QFETCH(int, pixels);
        QFETCH(int, levels);
        QFETCH(bool, changed);
        const QByteArray last(2304, char(100));
        QByteArray now = last;
        for (int i = 0; i < pixels; ++i)
            now[i * 7 % 2304] = char(100 + levels);
        QCOMPARE(ScreenSampler::thumbnailChanged(last, now), changed);
    }

    void thumbnail()
    {
        QImage picture(640, 360, QImage::Format_RGB32);
        picture.fill(Qt::black);
        QPainter(&picture).fillRect(QRect(320, 0, 320, 360), Qt::white);
        const QByteArray thumb = ScreenSampler::makeThumbnail(picture);
        QCOMPARE(thumb.size(), 2304);
        QCOMPARE(quint8(thumb[0]), quint8(0));
        QCOMPARE(quint8(thumb[63]), quint8(255));
        QCOMPARE(quint8(thumb[35 * 64 + 63]), quint8(255));
        // Stretched, not letter-boxed: a tall picture fills every row too.
        QImage tall(100, 1000, QImage::Format_RGB32);
        tall.fill(Qt::white);
        const QByteArray t = ScreenSampler::makeThumbnail(tall);
        QVERIFY(std::all_of(t.begin(), t.end(), [](char c) { return quint8(c) == 255; }));
    }

    // The next slide of a talk: same title, same layout, other words in the
    // body. Only the strokes of the text differ, which a smoothed thumbnail
    // blurs away; sampled, it counts as a new picture.
    void nextSlideWithTheSameLayoutIsANewPicture()
    {
        auto slide = [](const QStringList &body) {
            QImage picture(1600, 900, QImage::Format_RGB32);
            picture.fill(Qt::white);
            QPainter painter(&picture);
            painter.setPen(Qt::black);
            QFont title;
            title.setPixelSize(64);
            title.setBold(true);
            painter.setFont(title);
            painter.drawText(QRect(100, 60, 1400, 100), Qt::AlignLeft | Qt::AlignVCenter,
                             QStringLiteral("四半期の振り返り"));
            QFont text;
            text.setPixelSize(52);
            painter.setFont(text);
            for (int i = 0; i < body.size(); ++i)
                painter.drawText(QRect(140, 210 + i * 110, 1360, 90), Qt::AlignLeft | Qt::AlignVCenter,
                                 QStringLiteral("・") + body.at(i));
            return picture;
        };
        const QImage first = slide({QStringLiteral("売上は前年より12%増えました"),
                                    QStringLiteral("新しいお客さまが三社ふえました"),
                                    QStringLiteral("問い合わせの返事は平均2日で返せています"),
                                    QStringLiteral("来期は採用を二人ふやします"),
                                    QStringLiteral("次回は五月の第二週に集まります")});
        const QImage second = slide({QStringLiteral("費用は予算の範囲に収まりました"),
                                     QStringLiteral("解約は一件、理由は移転でした"),
                                     QStringLiteral("サポートの窓口を夜まで開けます"),
                                     QStringLiteral("検証の環境を来月までに直します"),
                                     QStringLiteral("資料は共有のフォルダに置きました")});
        const QByteArray a = ScreenSampler::makeThumbnail(first);
        const QByteArray b = ScreenSampler::makeThumbnail(second);
        int differing = 0;
        for (int i = 0; i < a.size(); ++i)
            differing += std::abs(int(quint8(a[i])) - int(quint8(b[i]))) > 18;
        QVERIFY2(ScreenSampler::thumbnailChanged(a, b), qPrintable(QString::number(differing)));
        // The same slide again is no change.
        QVERIFY(!ScreenSampler::thumbnailChanged(a, ScreenSampler::makeThumbnail(first)));
    }

    void sizes_data()
    {
        QTest::addColumn<bool>("isWindow");
        QTest::addColumn<QSizeF>("points");
        QTest::addColumn<double>("ratio"); // device pixels a point
        QTest::addColumn<QSize>("pixels");
        QTest::newRow("2000-point window at 2x") << true << QSizeF(2000, 1000) << 2.0 << QSize(3200, 1600);
        QTest::newRow("1440-point window at 2x") << true << QSizeF(1440, 900) << 2.0 << QSize(2880, 1800);
        QTest::newRow("odd window cut down") << true << QSizeF(1999, 999) << 2.0 << QSize(3200, 1599);
        QTest::newRow("800x600 window at 1x stays") << true << QSizeF(800, 600) << 1.0 << QSize(800, 600);
        QTest::newRow("2000-point window at 1x") << true << QSizeF(2000, 1000) << 1.0 << QSize(1600, 800);
        QTest::newRow("window at 1.25x") << true << QSizeF(1000, 500) << 1.25 << QSize(1250, 625);
        QTest::newRow("no grab, no size") << true << QSizeF(800, 600) << 0.0 << QSize();
        QTest::newRow("2560-point display") << false << QSizeF(2560, 1440) << 1.0 << QSize(1600, 900);
        QTest::newRow("1280-point display") << false << QSizeF(1280, 800) << 1.0 << QSize(1280, 800);
    }
    void sizes()
    {
        QFETCH(bool, isWindow);
        QFETCH(QSizeF, points);
        QFETCH(double, ratio);
        QFETCH(QSize, pixels);
        QCOMPARE(isWindow ? ScreenSampler::windowCaptureSize(points, ratio) : ScreenSampler::displayCaptureSize(points),
                 pixels);
    }

    void fileNames_data()
    {
        QTest::addColumn<qint64>("number");
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("name");
        QTest::newRow("first") << qint64(1) << qint64(0) << "0001_00000.jpg";
        QTest::newRow("third at 75 s") << qint64(3) << qint64(75) << "0003_00075.jpg";
        QTest::newRow("wider numbers") << qint64(10000) << qint64(100000) << "10000_100000.jpg";
    }
    void fileNames()
    {
        QFETCH(qint64, number);
        QFETCH(qint64, seconds);
        QFETCH(QString, name);
        QCOMPARE(ScreenSampler::fileName(number, seconds), name);
    }

    void windowChoice_data()
    {
        QTest::addColumn<QList<ShareableWindow>>("windows");
        QTest::addColumn<int>("chosen"); // index, -1 for none
        const auto zoomA = window("zoom", "Zoom", QSizeF(800, 600));
        const auto zoomB = window("zoom", "Zoom 2", QSizeF(600, 800));
        QTest::newRow("equal areas: first listed") << QList {zoomA, zoomB} << 0;
        QTest::newRow("larger area wins") << QList {zoomA, window("teams-for-linux", "x", QSizeF(1200, 800))} << 1;
        QTest::newRow("400 wide is no candidate") << QList {window("zoom", "Zoom", QSizeF(400, 800))} << -1;
        QTest::newRow("300 high is no candidate") << QList {window("zoom", "Zoom", QSizeF(800, 300))} << -1;
        QTest::newRow("hidden window") << QList {window("zoom", "Zoom", QSizeF(800, 600), false)} << -1;
        QTest::newRow("app before title")
            << QList {window("Firefox", "Meet - abc", QSizeF(900, 700)), zoomA} << 1;
        QTest::newRow("meet - prefix") << QList {window("Navigator", "x", QSizeF(900, 700)),
                                                 window("Navigator", "Meet - xyz-abcd", QSizeF(900, 700))}
                                       << 1;
        QTest::newRow("teams in any case") << QList {window("Chromium", "Weekly TEAMS sync", QSizeF(900, 700))} << 0;
        QTest::newRow("meet host") << QList {window("Chromium", "https://meet.google.com/abc", QSizeF(900, 700))}
                                   << 0;
        QTest::newRow("zoom meeting title") << QList {window("Other", "Zoom Meeting", QSizeF(900, 700))} << 0;
        QTest::newRow("no title") << QList {window("Other", QString(), QSizeF(900, 700))} << -1;
        QTest::newRow("class must match exactly") << QList {window("Zoomer", "x", QSizeF(900, 700))} << -1;
    }
    void windowChoice()
    {
        QFETCH(QList<ShareableWindow>, windows);
        QFETCH(int, chosen);
        const auto picked = ScreenSampler::pickMeetingWindow(windows);
        if (chosen < 0) {
            QVERIFY(!picked);
        } else {
            QVERIFY(picked);
            QCOMPARE(picked->title, windows[chosen].title);
            QCOMPARE(picked->frame, windows[chosen].frame);
        }
    }

    // A change that builds up slowly is stored once it is far enough from the
    // last stored picture.
    void slowChangeAccumulates()
    {
        QTemporaryDir dir;
        std::deque<QImage> frames;
        QImage base = solid(Qt::black, QSize(640, 360));
        frames.push_back(base);
        // Each step whitens 40 more thumbnail pixels (one is 10 x 10 here).
        for (int step = 1; step <= 3; ++step) {
            QPainter(&base).fillRect(QRect(0, 0, 400, 10 * step), Qt::white);
            frames.push_back(base);
        }
        auto capture = std::make_unique<ScriptedCapture>();
        capture->frames = &frames;
        ScriptedCapture *c = capture.get();
        ScreenSampler sampler(std::move(capture));
        sampler.setInterval(10);
        sampler.start(dir.path());
        QTRY_VERIFY(c->calls >= 6);
        sampler.stop();
        // Picture 1, then 40 pixels (kept back), then 80 from the first: stored.
        QCOMPARE(sampler.count(), 2);
        QCOMPARE(pictures(dir.path()).size(), 2);
    }

    // A picture that cannot be written neither counts nor becomes the
    // reference: the next pass stores the change after all.
    void failedWriteKeepsTheChange()
    {
        QTemporaryDir dir;
        QFile blocker(dir.filePath(QStringLiteral("slides")));
        QVERIFY(blocker.open(QIODevice::WriteOnly)); // a file where the folder should be
        blocker.close();
        std::deque<QImage> frames {solid(Qt::red)};
        auto capture = std::make_unique<ScriptedCapture>();
        capture->frames = &frames;
        ScriptedCapture *c = capture.get();
        ScreenSampler sampler(std::move(capture));
        sampler.setInterval(10);
        sampler.start(dir.path());
        QTRY_VERIFY(c->calls >= 3);
        QCOMPARE(sampler.count(), 0);
        QVERIFY(QFile::remove(blocker.fileName()));
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("slides")));
        QTRY_COMPARE(sampler.count(), 1);
        sampler.stop();
        QCOMPARE(pictures(dir.path()).size(), 1);
    }

    // A picture being written when stop is called is on disk when stop
    // returns; nothing comes after.
    void stopWaitsForTheWrite()
    {
        QTemporaryDir dir;
        std::deque<QImage> frames {noise(1), noise(2), noise(3), noise(4)};
        auto capture = std::make_unique<ScriptedCapture>();
        capture->frames = &frames;
        ScriptedCapture *c = capture.get();
        ScreenSampler sampler(std::move(capture));
        sampler.setInterval(0);
        sampler.start(dir.path());
        QTRY_VERIFY(c->calls >= 2); // the second picture is now being written
        sampler.stop();
        const int count = sampler.count();
        QCOMPARE(pictures(dir.path()).size(), count);
        QVERIFY(count >= 2);
        QTest::qWait(500);
        QCOMPARE(sampler.count(), count);
        QCOMPARE(pictures(dir.path()).size(), count);
        QCOMPARE(pictures(dir.path()).first().left(5), QStringLiteral("0001_"));
    }

    void waylandSessionHasNoAccess()
    {
        const QByteArray before = qgetenv("WAYLAND_DISPLAY");
        qputenv("WAYLAND_DISPLAY", "wayland-0");
        const bool allowed = ScreenSampler::screenCaptureAllowed();
        const QImage picture = ScreenSampler().captureFrame();
        if (before.isEmpty())
            qunsetenv("WAYLAND_DISPLAY");
        else
            qputenv("WAYLAND_DISPLAY", before);
        QVERIFY(!allowed);
        QVERIFY(picture.isNull());
    }

    // -- on the X display --

    void meetingWindowChosenAndCaptured()
    {
        if (!ScreenSampler::screenCaptureAllowed())
            QSKIP("needs an X11 session (scripts/world)");
        FakeWindow zoom(QStringLiteral("zoom"), QStringLiteral("Zoom Meeting"), QSize(800, 600), QColor(0, 200, 0));
        QVERIFY(zoom.ready());
        X11ScreenCapture capture;
        std::optional<ShareableWindow> listed;
        QTRY_VERIFY([&] {
            const auto content = capture.shareableContent();
            listed.reset();
            for (const ShareableWindow &w : content->windows) {
                if (w.pid == zoom.pid())
                    listed = w;
            }
            return listed && listed->onScreen;
        }());
        QCOMPARE(listed->wmClass, QStringLiteral("zoom"));
        QCOMPARE(listed->title, QStringLiteral("Zoom Meeting"));
        QCOMPARE(listed->frame.size(), QSizeF(800, 600));

        // Stored in device pixels: at scale 1, the window's own size.
        ScreenSampler sampler;
        const QImage picture = sampler.captureFrame();
        QCOMPARE(picture.size(), QSize(800, 600));
        QCOMPARE(picture.pixelColor(400, 300), QColor(0, 200, 0));
        QCOMPARE(picture.pixelColor(5, 5), QColor(0, 200, 0));
    }

    // Whatever lies over the meeting window is blanked, not captured.
    void windowGrabShowsThatWindowAlone()
    {
        if (!ScreenSampler::screenCaptureAllowed())
            QSKIP("needs an X11 session (scripts/world)");
        FakeWindow zoom(QStringLiteral("zoom"), QStringLiteral("Zoom Meeting"), QSize(800, 600), QColor(0, 200, 0),
                        QPoint(20, 20));
        QVERIFY(zoom.ready());
        FakeWindow notes(QStringLiteral("Notes"), QStringLiteral("notes"), QSize(200, 150), QColor(255, 255, 0),
                         QPoint(200, 200));
        QVERIFY(notes.ready());
        X11ScreenCapture capture;
        QRect zoomRect, notesRect;
        QTRY_VERIFY([&] {
            for (const auto &e : capture.stack()) {
                if (e.window.pid == zoom.pid())
                    zoomRect = e.client;
                if (e.window.pid == notes.pid())
                    notesRect = e.client;
            }
            return zoomRect.isValid() && notesRect.isValid();
        }());
        QVERIFY2(zoomRect.contains(notesRect), "the window manager placed the windows elsewhere");
        ScreenSampler sampler;
        const QImage picture = sampler.captureFrame();
        QCOMPARE(picture.size(), QSize(800, 600));
        const QPoint inNotes = notesRect.center() - zoomRect.topLeft();
        QCOMPARE(picture.pixelColor(inNotes), QColor(0, 0, 0));
        QCOMPARE(picture.pixelColor(5, 595), QColor(0, 200, 0));
    }

    void stillScreenStoresOnePicture()
    {
        if (!ScreenSampler::screenCaptureAllowed())
            QSKIP("needs an X11 session (scripts/world)");
        FakeWindow zoom(QStringLiteral("zoom"), QStringLiteral("Zoom Meeting"), QSize(800, 600), QColor(20, 20, 20));
        QVERIFY(zoom.ready());
        QTemporaryDir dir;
        ScreenSampler sampler;
        sampler.setInterval(100);
        sampler.start(dir.path());
        QTRY_COMPARE(sampler.count(), 1);
        QTest::qWait(800);
        QVERIFY(zoom.command("rect 10 10 20 20 255 255 255")); // far below 3 %
        QTest::qWait(800);
        QCOMPARE(sampler.count(), 1);
        QCOMPARE(pictures(dir.path()).size(), 1);
        QVERIFY(QRegularExpression(QStringLiteral("^0001_0000[0-9]\\.jpg$")).match(pictures(dir.path())[0]).hasMatch());

        QVERIFY(zoom.command("fill 240 240 240"));
        QTRY_COMPARE(sampler.count(), 2);
        sampler.stop();
        QVERIFY(zoom.command("fill 0 0 200"));
        QTest::qWait(600);
        QCOMPARE(sampler.count(), 2);
        const QStringList names = pictures(dir.path());
        QCOMPARE(names.size(), 2);
        QVERIFY(names[1].startsWith(QStringLiteral("0002_")));
        const QImage second(dir.path() + QStringLiteral("/slides/") + names[1]);
        QCOMPARE(second.size(), QSize(800, 600));
        QVERIFY(qGray(second.pixel(400, 300)) > 200);
    }

    void ownWindowsLeftOutOfDisplayGrabs()
    {
        if (!ScreenSampler::screenCaptureAllowed())
            QSKIP("needs an X11 session (scripts/world)");
        FakeWindow other(QStringLiteral("Notes"), QStringLiteral("notes"), QSize(300, 200), QColor(255, 255, 0));
        QVERIFY(other.ready());
        // Our own window, titled like a meeting: neither chosen nor shown.
        OwnWindow own(QColor(255, 0, 255));
        own.setTitle(QStringLiteral("Zoom Meeting - recording"));
        own.resize(500, 400);
        own.show();
        QVERIFY(QTest::qWaitForWindowExposed(&own));
        QTest::qWait(200);

        X11ScreenCapture capture;
        QRect otherRect;
        QTRY_VERIFY([&] {
            for (const auto &e : capture.stack()) {
                if (e.window.pid == other.pid())
                    otherRect = e.client;
            }
            return otherRect.isValid();
        }());
        // Where windows land is the window manager's choice (other tests' windows
        // share the display): keep ours beside the other program's window.
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        const QPoint beside = otherRect.right() + 40 + own.width() <= screen.right()
            ? QPoint(otherRect.right() + 40, otherRect.top())
            : QPoint(0, otherRect.bottom() + 40);
        own.setPosition(beside);
        QTRY_VERIFY(!(QRegion(otherRect) - QRegion(own.frameGeometry())).isEmpty());
        ScreenSampler sampler;
        const QImage picture = sampler.captureFrame();
        QCOMPARE(picture.size(), QGuiApplication::primaryScreen()->size());
        const QRect ownRect = own.geometry();
        int magenta = 0;
        for (int y = ownRect.top(); y <= ownRect.bottom(); y += 4) {
            for (int x = ownRect.left(); x <= ownRect.right(); x += 4) {
                if (picture.rect().contains(x, y) && picture.pixelColor(x, y) == QColor(255, 0, 255))
                    ++magenta;
            }
        }
        QCOMPARE(magenta, 0);
        // The other program's window is there, unless ours lies over it.
        const QRegion visible = QRegion(otherRect) - QRegion(own.frameGeometry());
        QVERIFY(!visible.isEmpty());
        const QPoint p = visible.begin()->center();
        QCOMPARE(picture.pixelColor(p), QColor(255, 255, 0));
    }
};

QTEST_MAIN(TestScreenSampler)
#include "tst_screensampler.moc"
