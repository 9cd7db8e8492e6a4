#include "Vintrel/platform/freedesktopnotifier.h"
#include "Vintrel/platform/icalcalendarstore.h"
#include "Vintrel/recording/calendarlink.h"
#include "Vintrel/recording/library.h"
#include "Vintrel/recording/slide.h"
#include "Vintrel/shared/paths.h"
#include "Vintrel/shared/settings.h"
#include "support/testenv.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QSignalSpy>
#include <QTest>
#include <QTimeZone>
#include <QTimer>
#include <QImage>
#include <QPainter>
#include <cmath>
#include <sndfile.h>

using namespace vintrel;

namespace {

// 2026-12-24 10:00 in Tokyo.
const QDateTime T0(QDate(2026, 12, 24), QTime(1, 0), Qt::UTC);

QByteArray calendar(const QByteArray &body)
{
    return "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//vintrel tests//EN\n" + body + "END:VCALENDAR\n";
}

const QByteArray tokyoZone = "BEGIN:VTIMEZONE\nTZID:Asia/Tokyo\nBEGIN:STANDARD\nDTSTART:19700101T000000\n"
                             "TZOFFSETFROM:+0900\nTZOFFSETTO:+0900\nTZNAME:JST\nEND:STANDARD\nEND:VTIMEZONE\n";

// A weekly meeting: one week left out, one moved to the afternoon.
const QByteArray weekly = calendar(tokyoZone + R"(BEGIN:VEVENT
UID:weekly-1@example.com
DTSTART;TZID=Asia/Tokyo:20261201T100000
DTEND;TZID=Asia/Tokyo:20261201T103000
RRULE:FREQ=WEEKLY;COUNT=6
EXDATE;TZID=Asia/Tokyo:20261208T100000
SUMMARY:週次定例
LOCATION:https://zoom.us/j/123
ATTENDEE;CN=山田 太郎:MAILTO:yamada@example.com
ATTENDEE:mailto:sato@example.com
ATTENDEE;CN=自分:mailto:Me@Example.com
END:VEVENT
BEGIN:VEVENT
UID:weekly-1@example.com
RECURRENCE-ID;TZID=Asia/Tokyo:20261215T100000
DTSTART;TZID=Asia/Tokyo:20261215T140000
DTEND;TZID=Asia/Tokyo:20261215T143000
SUMMARY:週次定例（移動）
LOCATION:https://zoom.us/j/123
END:VEVENT
)");

QByteArray utc(const QDateTime &t)
{
    return t.toUTC().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'")).toLatin1();
}

QByteArray vevent(const QByteArray &uid, const QDateTime &start, int minutes, const QByteArray &title,
                 const QByteArray &extra = "DESCRIPTION:Join: HTTPS://TEAMS.MICROSOFT.COM/l/meetup-join/1\n")
{
    QByteArray e = "BEGIN:VEVENT\n";
    if (!uid.isEmpty())
        e += "UID:" + uid + "\n";
    e += "DTSTART:" + utc(start) + "\nDTEND:" + utc(start.addSecs(minutes * 60)) + "\n";
    if (!title.isEmpty())
        e += "SUMMARY:" + title + "\n";
    return e + extra + "END:VEVENT\n";
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

QList<QDateTime> startsOf(const QList<CalendarEvent> &events)
{
    QList<QDateTime> out;
    for (const CalendarEvent &e : events)
        out << e.start.toUTC();
    return out;
}

QDateTime tokyo(int y, int mo, int d, int h, int mi)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi), QTimeZone("Asia/Tokyo")).toUTC();
}

class RecordingNotifier : public Notifier {
public:
    QList<NotificationRequest> posted;
    void post(const NotificationRequest &request) override { posted.append(request); }
};

// The notification server of the desktop, as far as the link uses it.
class NotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Call {
        QString app;
        uint replaces;
        QString icon, summary, body;
        QStringList actions;
        QVariantMap hints;
        int timeout;
    };
    QStringList capabilities {QStringLiteral("actions"), QStringLiteral("body")};
    QList<Call> calls;
    uint nextId = 41;

public slots:
    QStringList GetCapabilities() { return capabilities; }
    uint Notify(const QString &app, uint replaces, const QString &icon, const QString &summary, const QString &body,
                const QStringList &actions, const QVariantMap &hints, int timeout)
    {
        calls.append({app, replaces, icon, summary, body, actions, hints, timeout});
        return nextId++;
    }
    void CloseNotification(uint) {}
};

QDBusMessage actionInvoked(uint id, const QString &action)
{
    QDBusMessage m = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                                QStringLiteral("org.freedesktop.Notifications"),
                                                QStringLiteral("ActionInvoked"));
    m << id << action;
    return m;
}

} // namespace

class TestCalendarLink : public QObject {
    Q_OBJECT

    QString m_root;
    int m_folders = 0;

    // A fresh calendars folder holding the given files.
    QString folderWith(const QList<QPair<QString, QByteArray>> &files)
    {
        const QString folder = m_root + QStringLiteral("/cal%1").arg(++m_folders);
        QDir().mkpath(folder);
        for (const auto &[name, data] : files)
            writeFile(folder + u'/' + name, data);
        return folder;
    }
    std::unique_ptr<CalendarLink> linkOver(const QString &folder, Notifier *notifier = nullptr)
    {
        auto link = std::make_unique<CalendarLink>(std::make_unique<ICalCalendarStore>(folder), notifier);
        link->setClock([] { return T0.addYears(-5); }); // the start-up scan finds nothing
        link->start();
        return link;
    }

private slots:
    void initTestCase()
    {
        test::useFreshHome();
        m_root = QDir::homePath() + QStringLiteral("/calendars-under-test");
    }

    void recurringEventsExpanded()
    {
        ICalCalendarStore store(folderWith({{"weekly.ics", weekly}}));
        QVERIFY(store.accessGranted());
        const QList<CalendarEvent> events = store.events(tokyo(2026, 11, 1, 0, 0), tokyo(2027, 2, 1, 0, 0));
        QCOMPARE(startsOf(events), (QList<QDateTime> {tokyo(2026, 12, 1, 10, 0), tokyo(2026, 12, 22, 10, 0),
                                                     tokyo(2026, 12, 29, 10, 0), tokyo(2027, 1, 5, 10, 0),
                                                     tokyo(2026, 12, 15, 14, 0)}));
        QCOMPARE(events[1].end, tokyo(2026, 12, 22, 10, 30));
        QCOMPARE(events[1].identifier, QStringLiteral("weekly-1@example.com"));
        QCOMPARE(events[1].title, QStringLiteral("週次定例"));
        QCOMPARE(events[4].title, QStringLiteral("週次定例（移動）"));
        // A narrow span gets only what overlaps it.
        QCOMPARE(startsOf(store.events(tokyo(2026, 12, 22, 10, 29), tokyo(2026, 12, 22, 11, 0))),
                 QList<QDateTime> {tokyo(2026, 12, 22, 10, 0)});
        QVERIFY(store.events(tokyo(2026, 12, 8, 9, 0), tokyo(2026, 12, 8, 11, 0)).isEmpty());
    }

    void timeZones_data()
    {
        QTest::addColumn<QByteArray>("ics");
        QTest::addColumn<QList<QDateTime>>("starts");
        QTest::newRow("IANA name without VTIMEZONE, across DST")
            << calendar("BEGIN:VEVENT\nUID:ny\nDTSTART;TZID=America/New_York:20260302T090000\n"
                        "DURATION:PT1H\nRRULE:FREQ=WEEKLY;COUNT=2\nSUMMARY:NY\nEND:VEVENT\n")
            << QList<QDateTime> {QDateTime(QDate(2026, 3, 2), QTime(14, 0), Qt::UTC),
                                 QDateTime(QDate(2026, 3, 9), QTime(13, 0), Qt::UTC)};
        QTest::newRow("the file's own VTIMEZONE")
            << calendar("BEGIN:VTIMEZONE\nTZID:Custom Zone\nBEGIN:STANDARD\nDTSTART:19700101T000000\n"
                        "TZOFFSETFROM:+0530\nTZOFFSETTO:+0530\nEND:STANDARD\nEND:VTIMEZONE\n"
                        "BEGIN:VEVENT\nUID:c\nDTSTART;TZID=Custom Zone:20260302T100000\n"
                        "DTEND;TZID=Custom Zone:20260302T110000\nEND:VEVENT\n")
            << QList<QDateTime> {QDateTime(QDate(2026, 3, 2), QTime(4, 30), Qt::UTC)};
        QTest::newRow("Windows zone name")
            << calendar("BEGIN:VEVENT\nUID:w\nDTSTART;TZID=Tokyo Standard Time:20260302T100000\n"
                        "DTEND;TZID=Tokyo Standard Time:20260302T110000\nEND:VEVENT\n")
            << QList<QDateTime> {QDateTime(QDate(2026, 3, 2), QTime(1, 0), Qt::UTC)};
        QTest::newRow("UTC and floating (local, Tokyo in the test world)")
            << calendar("BEGIN:VEVENT\nUID:u\nDTSTART:20260302T100000Z\nDTEND:20260302T110000Z\nEND:VEVENT\n"
                        "BEGIN:VEVENT\nUID:f\nDTSTART:20260302T100000\nDTEND:20260302T110000\nEND:VEVENT\n")
            << QList<QDateTime> {QDateTime(QDate(2026, 3, 2), QTime(10, 0), Qt::UTC),
                                 QDateTime(QDate(2026, 3, 2), QTime(10, 0)).toUTC()};
        QTest::newRow("comma-separated EXDATE")
            << calendar("BEGIN:VEVENT\nUID:d\nDTSTART:20260302T010000Z\nDURATION:PT30M\n"
                        "RRULE:FREQ=DAILY;COUNT=4\nEXDATE:20260303T010000Z,20260304T010000Z\nEND:VEVENT\n")
            << QList<QDateTime> {QDateTime(QDate(2026, 3, 2), QTime(1, 0), Qt::UTC),
                                 QDateTime(QDate(2026, 3, 5), QTime(1, 0), Qt::UTC)};
        QTest::newRow("cancelled and broken events are skipped")
            << calendar("BEGIN:VEVENT\nUID:x\nSTATUS:CANCELLED\nDTSTART:20260302T010000Z\nDURATION:PT1H\nEND:VEVENT\n"
                        "BEGIN:VEVENT\nUID:y\nSUMMARY:no start\nEND:VEVENT\n")
            << QList<QDateTime>();
    }
    void timeZones()
    {
        QFETCH(QByteArray, ics);
        QFETCH(QList<QDateTime>, starts);
        ICalCalendarStore store(folderWith({{"z.ics", ics}}));
        QCOMPARE(startsOf(store.events(QDateTime(QDate(2026, 1, 1), QTime(), Qt::UTC),
                                       QDateTime(QDate(2026, 12, 31), QTime(), Qt::UTC))),
                 starts);
    }

    void accessNeedsTheFolder()
    {
        ICalCalendarStore missing(m_root + QStringLiteral("/nothing-here"));
        QVERIFY(!missing.accessGranted());
        auto link = linkOver(m_root + QStringLiteral("/nothing-here"));
        QVERIFY(!link->granted());
        QVERIFY(!link->timerActive());
        QVERIFY(!link->matchEvent(tokyo(2026, 12, 1, 10, 0), tokyo(2026, 12, 1, 10, 30)));
    }

    void meetingKeys_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("whole") << 1700000000.0 << "1700000000.0";
        QTest::newRow("half") << 1700000000.5 << "1700000000.5";
        QTest::newRow("milliseconds") << 1765000000.123 << "1765000000.123";
        QTest::newRow("zero") << 0.0 << "0.0";
        QTest::newRow("before 1970") << -86400.0 << "-86400.0";
    }
    void meetingKeys()
    {
        QFETCH(double, seconds);
        QFETCH(QString, text);
        QCOMPARE(CalendarLink::shortestDecimal(seconds), text);
        CalendarEvent e;
        e.start = QDateTime::fromMSecsSinceEpoch(qint64(std::llround(seconds * 1000)), Qt::UTC);
        e.identifier = QStringLiteral("id-1");
        e.title = QStringLiteral("定例");
        QCOMPARE(CalendarLink::meetingKey(e), "id-1" + text);
        e.identifier.reset();
        QCOMPARE(CalendarLink::meetingKey(e), "定例" + text);
        e.title.reset();
        QCOMPARE(CalendarLink::meetingKey(e), text);
    }

    void onlineMeetings_data()
    {
        QTest::addColumn<QString>("location");
        QTest::addColumn<QString>("notes");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("online");
        QTest::newRow("teams link in capitals in the notes")
            << "" << "HTTPS://TEAMS.MICROSOFT.COM/l/x" << "" << "" << true;
        QTest::newRow("zoom in the location") << "https://us02web.zoom.us/j/1" << "" << "" << "" << true;
        QTest::newRow("meet as the URL") << "" << "" << "https://meet.google.com/abc-defg-hij" << "" << true;
        QTest::newRow("personal teams") << "" << "teams.live.com/meet/1" << "" << "" << true;
        QTest::newRow("webex") << "" << "https://acme.webex.com/meet/x" << "" << "" << true;
        QTest::newRow("only in the title") << "" << "" << "" << "https://zoom.us/j/1" << false;
        QTest::newRow("a room") << "会議室A" << "資料は共有フォルダ" << "" << "" << false;
    }
    void onlineMeetings()
    {
        QFETCH(QString, location);
        QFETCH(QString, notes);
        QFETCH(QString, url);
        QFETCH(QString, title);
        QFETCH(bool, online);
        CalendarEvent e;
        if (!location.isEmpty())
            e.location = location;
        if (!notes.isEmpty())
            e.notes = notes;
        if (!url.isEmpty())
            e.url = url;
        e.title = title;
        QCOMPARE(CalendarLink::isOnlineMeeting(e), online);
    }

    void scanBoundaries()
    {
        const QByteArray ics = calendar(
            vevent("in-70", T0.addSecs(70), 30, "seventy") + vevent("in-71", T0.addSecs(71), 30, "seventy-one")
            + vevent("ago-60", T0.addSecs(-60), 30, "sixty ago")
            + vevent("title-link", T0.addSecs(30), 30, "https://zoom.us/j/9", "DESCRIPTION:room 3\n")
            + "BEGIN:VEVENT\nUID:all-day\nDTSTART;VALUE=DATE:20261224\nDTEND;VALUE=DATE:20261225\n"
              "LOCATION:https://zoom.us/j/1\nEND:VEVENT\n"
            + vevent("", T0.addSecs(40), 30, "same") + vevent("", T0.addSecs(40), 30, "same"));
        auto *notifier = new RecordingNotifier;
        auto link = linkOver(folderWith({{"scan.ics", ics}}), notifier);
        QVERIFY(link->granted());
        QVERIFY(link->timerActive());
        QDateTime now = T0;
        link->setClock([&] { return now; });
        link->checkUpcomingMeetings();
        QStringList titles;
        for (const auto &r : notifier->posted)
            titles << r.userInfo.value(QStringLiteral("title")).toString();
        QCOMPARE(titles, (QStringList {"seventy", "same"}));
        // Scans every 30 s, and a few more: each meeting once.
        for (int s = 1; s <= 300; s += 10) {
            now = T0.addSecs(s);
            link->checkUpcomingMeetings();
        }
        titles.clear();
        for (const auto &r : notifier->posted)
            titles << r.userInfo.value(QStringLiteral("title")).toString();
        QCOMPARE(titles, (QStringList {"seventy", "same", "seventy-one"}));

        const NotificationRequest &first = notifier->posted.first();
        QCOMPARE(first.identifier, CalendarLink::meetingKey([&] {
                     CalendarEvent e;
                     e.identifier = QStringLiteral("in-70");
                     e.start = T0.addSecs(70);
                     return e;
                 }()));
        QCOMPARE(first.categoryIdentifier, QStringLiteral("MEETING"));
        QCOMPARE(first.title, QStringLiteral("会議が始まります"));
        QCOMPARE(first.body, QStringLiteral("seventyを録音しますか？"));
        QCOMPARE(first.identifier, QStringLiteral("in-70%1.0").arg(T0.toSecsSinceEpoch() + 70));

        // Moved to a later start: a new meeting, notified again.
        const QString path = m_root + QStringLiteral("/cal%1/scan.ics").arg(m_folders);
        QVERIFY(writeFile(path, calendar(vevent("in-70", T0.addSecs(400), 30, "seventy"))));
        QFile(path).setFileTime(QDateTime::currentDateTime().addSecs(5), QFileDevice::FileModificationTime);
        now = T0.addSecs(350);
        link->checkUpcomingMeetings();
        QCOMPARE(notifier->posted.size(), 4);
        QCOMPARE(notifier->posted.last().identifier, QStringLiteral("in-70%1.0").arg(T0.toSecsSinceEpoch() + 400));
    }

    void untitledMeeting()
    {
        auto *notifier = new RecordingNotifier;
        auto link = linkOver(folderWith({{"u.ics", calendar(vevent("u", T0.addSecs(10), 30, ""))}}), notifier);
        link->setClock([] { return T0; });
        link->checkUpcomingMeetings();
        QCOMPARE(notifier->posted.size(), 1);
        QCOMPARE(notifier->posted[0].body, QStringLiteral("会議を録音しますか？"));
        QCOMPARE(notifier->posted[0].userInfo, (QVariantMap {{"title", QStringLiteral("会議")}}));
    }

    void matching_data()
    {
        QTest::addColumn<QByteArray>("events");
        QTest::addColumn<QString>("matched"); // empty: none
        const QDateTime ten = tokyo(2026, 12, 24, 10, 0);
        QTest::newRow("most overlap")
            << vevent("a", ten.addSecs(-3600), 55, "朝会") + vevent("b", ten.addSecs(1200), 40, "定例") << "定例";
        QTest::newRow("near but not overlapping, alone") << vevent("a", ten.addSecs(-3600), 55, "朝会") << "";
        QTest::newRow("tie: first delivered")
            << vevent("a", ten, 10, "一") + vevent("b", ten.addSecs(1200), 10, "二") << "一";
        QTest::newRow("later, strictly larger")
            << vevent("a", ten, 10, "一") + vevent("b", ten.addSecs(600), 20, "二") << "二";
        QTest::newRow("all-day never")
            << QByteArray("BEGIN:VEVENT\nUID:d\nDTSTART;VALUE=DATE:20261224\nDTEND;VALUE=DATE:20261225\n"
                          "SUMMARY:終日\nEND:VEVENT\n")
            << "";
    }
    void matching()
    {
        QFETCH(QByteArray, events);
        QFETCH(QString, matched);
        auto link = linkOver(folderWith({{"m.ics", calendar(events)}}));
        const auto e = link->matchEvent(tokyo(2026, 12, 24, 10, 0), tokyo(2026, 12, 24, 10, 30));
        QCOMPARE(e ? e->title.value_or(QString()) : QString(), matched);
        if (matched == QStringLiteral("定例"))
            QCOMPARE(CalendarLink::overlap(*e, tokyo(2026, 12, 24, 10, 0), tokyo(2026, 12, 24, 10, 30)), 600.0);
    }

    void attendees()
    {
        Settings::setValue(QStringLiteral("calendarOwnAddresses"), QStringLiteral("other@example.com, me@example.com"));
        auto link = linkOver(folderWith({{"weekly.ics", weekly}}));
        const auto e = link->matchEvent(tokyo(2026, 12, 22, 10, 5), tokyo(2026, 12, 22, 10, 40));
        QVERIFY(e);
        using Pairs = QList<QPair<QString, QString>>;
        QCOMPARE(link->attendees(*e), (Pairs {{"山田 太郎", "yamada@example.com"},
                                              {"sato@example.com", "sato@example.com"}}));
        Settings::remove(QStringLiteral("calendarOwnAddresses"));
        const auto again = link->matchEvent(tokyo(2026, 12, 22, 10, 5), tokyo(2026, 12, 22, 10, 40));
        QCOMPARE(link->attendees(*again).size(), 3);
        // Other kinds of address stay as written.
        CalendarEvent other;
        other.attendees = {{std::nullopt, QStringLiteral("urn:uuid:1234"), false}};
        QCOMPARE(link->attendees(other), (Pairs {{"urn:uuid:1234", "urn:uuid:1234"}}));
    }

    void startAgainKeepsOneTimer()
    {
        auto *notifier = new RecordingNotifier;
        auto link = linkOver(folderWith({{"s.ics", calendar(vevent("s", T0.addSecs(10), 30, "s"))}}), notifier);
        link->setClock([] { return T0; });
        link->start();
        link->start();
        QTest::qWait(50); // old timers are deleted later
        QCOMPARE(link->findChildren<QTimer *>().size(), 1);
        QCOMPARE(notifier->posted.size(), 1); // notified once, not per start
    }

    // The save of a capture: the slides get their text, the overlapping event
    // names the recording and gives its attendees.
    void saveTakesTheMatchingEvent()
    {
        const QDateTime now = QDateTime::currentDateTimeUtc();
        QVERIFY(writeFile(calendarsFolder() + QStringLiteral("/work.ics"),
                          calendar(vevent("save-1", now.addSecs(-3 * 3600), 60, "前の会議")
                                   + vevent("save-2", now.addSecs(-600), 40, "週次定例",
                                            "ATTENDEE;CN=山田 太郎:MAILTO:yamada@example.com\n"
                                            "ATTENDEE:mailto:sato@example.com\n"
                                            "ATTENDEE;CN=自分:mailto:me@example.com\n"))));
        Settings::setValue(QStringLiteral("calendarOwnAddresses"), QStringLiteral("me@example.com"));
        CalendarLink::shared().start();
        QVERIFY(CalendarLink::shared().granted());

        QTemporaryDir capture;
        {
            SF_INFO info {};
            info.samplerate = 48000;
            info.channels = 1;
            info.format = SF_FORMAT_CAF | SF_FORMAT_FLOAT;
            SNDFILE *f = sf_open(QFile::encodeName(capture.filePath(QStringLiteral("mic.caf"))).constData(),
                                 SFM_WRITE, &info);
            QVERIFY(f);
            std::vector<float> samples(48000);
            for (size_t i = 0; i < samples.size(); ++i)
                samples[i] = 0.3f * float(std::sin(2 * M_PI * 440 * double(i) / 48000));
            sf_writef_float(f, samples.data(), sf_count_t(samples.size()));
            sf_close(f);
        }
        QVERIFY(QDir().mkpath(capture.filePath(QStringLiteral("slides"))));
        QImage slide(1280, 720, QImage::Format_RGB32);
        slide.fill(Qt::white);
        {
            QPainter p(&slide);
            QFont font(QStringLiteral("Noto Sans CJK JP"));
            font.setPixelSize(48);
            p.setFont(font);
            p.drawText(QPoint(100, 200), QStringLiteral("来期の予算案"));
        }
        QVERIFY(slide.save(capture.filePath(QStringLiteral("slides/0001_00002.jpg")), "JPG", 60));

        Library library;
        std::optional<Recording> saved;
        bool finished = false;
        library.save(capture.path(), QStringLiteral("会議 既定"), now.addSecs(-120).toLocalTime(), QString(),
                     [&](std::optional<Recording> r) {
                         saved = r;
                         finished = true;
                     });
        QTRY_VERIFY_WITH_TIMEOUT(finished, 60000);
        QVERIFY2(saved, qPrintable(library.message()));
        QCOMPARE(saved->title, QStringLiteral("週次定例"));
        QCOMPARE(saved->calendarTitle, QStringLiteral("週次定例"));
        QCOMPARE(saved->attendees, (QStringList {"山田 太郎 <yamada@example.com>", "sato@example.com"}));
        QFile json(Library::root() + u'/' + saved->id + QStringLiteral("/slides.json"));
        QVERIFY(json.open(QIODevice::ReadOnly));
        const auto slides = parseSlidesJson(json.readAll());
        QVERIFY(slides && slides->size() == 1);
        QCOMPARE(slides->first().second, 2);
        QVERIFY2(slides->first().text.contains(QStringLiteral("来期の予算案")), qPrintable(slides->first().text));
        Settings::remove(QStringLiteral("calendarOwnAddresses"));
    }

    // -- over D-Bus, with a notification server of our own --

    void notificationsOverDBus()
    {
        QDBusConnection server =
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("notification-server"));
        if (!server.isConnected())
            QSKIP("needs a session bus (scripts/world)");
        NotificationServer notifications;
        notifications.capabilities << QStringLiteral("body-markup");
        QVERIFY(server.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &notifications,
                                      QDBusConnection::ExportAllSlots));
        QVERIFY(server.registerService(QStringLiteral("org.freedesktop.Notifications")));
        QDBusConnection forger =
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("forger"));
        QVERIFY(forger.isConnected());

        const QByteArray ics = calendar(vevent("a", T0.addSecs(20), 30, "A&B <週次>")
                                        + vevent("b", T0.addSecs(30), 30, "二つ目")
                                        + vevent("c", T0.addSecs(40), 30, "三つ目"));
        auto link = linkOver(folderWith({{"n.ics", ics}}), new FreedesktopNotifier(QDBusConnection::sessionBus()));
        QStringList started;
        link->onStartRequested = [&](const QString &title) { started << title; };
        link->setClock([] { return T0; });
        link->checkUpcomingMeetings();
        QTRY_COMPARE(notifications.calls.size(), 3);

        const NotificationServer::Call &call = notifications.calls[0];
        QCOMPARE(call.app, QStringLiteral("Vintrel"));
        QCOMPARE(call.replaces, 0u);
        QCOMPARE(call.icon, QString());
        QCOMPARE(call.summary, QStringLiteral("会議が始まります"));
        QCOMPARE(call.body, QStringLiteral("A&amp;B &lt;週次&gt;を録音しますか？"));
        QCOMPARE(call.actions, (QStringList {"default", "録音する", "START", "録音する"}));
        QCOMPARE(call.hints, (QVariantMap {{"sound-name", QStringLiteral("message-new-instant")}}));
        QCOMPARE(call.timeout, -1);

        // START on the first: one recording, however often it is repeated.
        QVERIFY(server.send(actionInvoked(41, QStringLiteral("START"))));
        QTRY_COMPARE(started, QStringList {"A&B <週次>"});
        QVERIFY(server.send(actionInvoked(41, QStringLiteral("START"))));
        QTest::qWait(200);
        QCOMPARE(started.size(), 1);

        // Another program cannot answer for the server.
        QVERIFY(forger.send(actionInvoked(42, QStringLiteral("START"))));
        QVERIFY(forger.send(actionInvoked(42, QStringLiteral("default"))));
        QTest::qWait(300);
        QCOMPARE(started.size(), 1);

        // A click on the second; a dismissal of the third does nothing.
        QVERIFY(server.send(actionInvoked(42, QStringLiteral("default"))));
        QTRY_COMPARE(started, (QStringList {"A&B <週次>", "二つ目"}));
        QVERIFY(server.send(actionInvoked(43, QStringLiteral("other"))));
        // Ids we never posted are ignored too.
        QVERIFY(server.send(actionInvoked(99, QStringLiteral("START"))));
        QTest::qWait(200);
        QCOMPARE(started.size(), 2);

        server.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
        server.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
        QDBusConnection::disconnectFromBus(QStringLiteral("notification-server"));
        QDBusConnection::disconnectFromBus(QStringLiteral("forger"));
    }

    // A server without body markup gets the text as it is; an answer counts
    // only while its sender owns the notification service.
    void plainBodyAndOwnerOnly()
    {
        QDBusConnection server =
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("plain-server"));
        if (!server.isConnected())
            QSKIP("needs a session bus (scripts/world)");
        NotificationServer notifications;
        QVERIFY(server.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &notifications,
                                      QDBusConnection::ExportAllSlots));
        QVERIFY(server.registerService(QStringLiteral("org.freedesktop.Notifications")));
        FreedesktopNotifier notifier;
        QSignalSpy answered(&notifier, &Notifier::answered);
        notifier.setCategories({{QStringLiteral("MEETING"), {{QStringLiteral("START"), QStringLiteral("録音する")}}}});
        const QVariantMap info {{QStringLiteral("title"), QStringLiteral("A&B")}};
        notifier.post({QStringLiteral("k1"), QStringLiteral("MEETING"), QStringLiteral("会議が始まります"),
                       QStringLiteral("A&B <x>を録音しますか？"), info, true});
        QTRY_COMPARE(notifications.calls.size(), 1);
        QCOMPARE(notifications.calls[0].body, QStringLiteral("A&B <x>を録音しますか？"));
        QVERIFY(server.send(actionInvoked(41, QStringLiteral("START"))));
        QTRY_COMPARE(answered.size(), 1);
        QCOMPARE(answered[0], (QVariantList {QStringLiteral("k1"), QStringLiteral("START"), info}));

        notifier.post({QStringLiteral("k2"), QStringLiteral("MEETING"), QStringLiteral("会議が始まります"),
                       QStringLiteral("x"), {}, true});
        QTRY_COMPARE(notifications.calls.size(), 2);
        QVERIFY(server.unregisterService(QStringLiteral("org.freedesktop.Notifications")));
        QVERIFY(server.send(actionInvoked(42, QStringLiteral("START"))));
        QTest::qWait(300);
        QCOMPARE(answered.size(), 1);
        QDBusConnection::disconnectFromBus(QStringLiteral("plain-server"));
    }
};

QTEST_MAIN(TestCalendarLink)
#include "tst_calendarlink.moc"
