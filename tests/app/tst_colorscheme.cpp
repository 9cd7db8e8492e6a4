// The desktop's dark preference, read from a stand-in of the settings portal
// on the test world's private session bus.
#include "Vintrel/detail/Components/theme.h"
#include "Vintrel/platform/colorscheme.h"
#include "support/testenv.h"
#include "support/uichecks.h"

#include <QApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>

using namespace vintrel;

namespace {

// Checks the color-scheme watcher and the application palette against a fake settings portal that
// runs in the test process on its own bus connection. A test gives the portal a starting number,
// the code under test reads it over D-Bus, and change() later announces a new one. Replies and
// signals arrive through the event loop, so the tests poll for results instead of comparing at
// once. The portal has to be registered before the code that reads it starts. It lives only as
// long as its test, which leaves the bus without one for the next.
const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");

// The portal's Settings interface as the desktop offers it: Read answers a
// variant inside a variant, a change is told by SettingChanged.
class PortalStandIn : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    explicit PortalStandIn(uint scheme)
        : m_bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("portal-stand-in"))),
          m_scheme(scheme)
    {
        // The object is exported before the name is claimed, so a client that sees the name can
        // already call it. registerService() returns false if the name is not obtained, which
        // registered() reports.
        m_bus.registerObject(kPath, this, QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals);
        m_registered = m_bus.registerService(kService);
    }
    ~PortalStandIn() override
    {
        m_bus.unregisterService(kService);
        m_bus.unregisterObject(kPath);
        // connectToBus() hands back an existing connection of the same name, so this one is
        // dropped for the next instance to open its own. It closes once m_bus, the last reference,
        // is gone.
        QDBusConnection::disconnectFromBus(QStringLiteral("portal-stand-in"));
    }
    bool registered() const { return m_registered; }
    int reads = 0;

    void change(uint scheme)
    {
        // Stored before the signal goes out, so a Read made in response to it gets the same
        // number.
        m_scheme = scheme;
        QDBusMessage signal = QDBusMessage::createSignal(kPath, QStringLiteral("org.freedesktop.portal.Settings"),
                                                         QStringLiteral("SettingChanged"));
        // The value is wrapped in one QDBusVariant to travel as a D-Bus variant; a bare uint would
        // go out as a plain number. Read wraps twice.
        signal << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme")
               << QVariant::fromValue(QDBusVariant(m_scheme));
        m_bus.send(signal);
    }

public slots:
    QDBusVariant Read(const QString &group, const QString &key)
    {
        // Counts calls for any key, not just color-scheme.
        ++reads;
        if (group == QLatin1String("org.freedesktop.appearance") && key == QLatin1String("color-scheme"))
            return QDBusVariant(QVariant::fromValue(QDBusVariant(m_scheme)));
        return QDBusVariant(QVariant(QString()));
    }

private:
    QDBusConnection m_bus;
    uint m_scheme;
    bool m_registered = false;
};

} // namespace

class TestColorScheme : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { test::useFreshHome(); }

    void portalValues_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<int>("scheme");
        QTest::newRow("dark") << QVariant(uint(1)) << int(ColorScheme::Dark);
        QTest::newRow("light") << QVariant(uint(2)) << int(ColorScheme::Light);
        QTest::newRow("no preference") << QVariant(uint(0)) << int(ColorScheme::NoPreference);
        QTest::newRow("unknown number") << QVariant(uint(7)) << int(ColorScheme::NoPreference);
        // One wrapper still around the number, as is left when only the outer variant of a Read
        // reply is taken off.
        QTest::newRow("wrapped dark") << QVariant::fromValue(QDBusVariant(uint(1))) << int(ColorScheme::Dark);
        QTest::newRow("text") << QVariant(QStringLiteral("dark")) << int(ColorScheme::NoPreference);
    }
    void portalValues()
    {
        QFETCH(QVariant, value);
        QFETCH(int, scheme);
        QCOMPARE(int(DesktopColorScheme::fromPortalValue(value)), scheme);
    }

    // The preference is read without waiting and followed as it changes.
    void followsThePortal()
    {
        PortalStandIn portal(1);
        QVERIFY(portal.registered());
        DesktopColorScheme watcher;
        QSignalSpy changed(&watcher, &DesktopColorScheme::schemeChanged);
        watcher.start();
        // No event loop has run since start(), so Dark here would mean that start() blocked for
        // the reply.
        QCOMPARE(watcher.scheme(), ColorScheme::NoPreference); // not waited for
        QTRY_COMPARE(watcher.scheme(), ColorScheme::Dark);
        QCOMPARE(portal.reads, 1);
        portal.change(2);
        QTRY_COMPARE(watcher.scheme(), ColorScheme::Light);
        // One for NoPreference to Dark and one for Dark to Light.
        QCOMPARE(changed.count(), 2);
    }

    // No portal on the bus: nothing changes and nothing waits.
    void noPortal()
    {
        DesktopColorScheme watcher;
        watcher.start();
        QTest::qWait(200);
        QCOMPARE(watcher.scheme(), ColorScheme::NoPreference);
    }

    // The application turns dark when the desktop asks, and back; placeholder
    // text reads at 4.5:1 in both.
    void applicationPaletteFollows()
    {
        const QPalette light = QApplication::palette();
        // Starting light matters: with a dark palette the wait below would pass without the
        // portal.
        QVERIFY(!isDarkPalette(light));
        PortalStandIn portal(1);
        QVERIFY(portal.registered());
        followDesktopColorScheme();
        QTRY_VERIFY(isDarkPalette(QApplication::palette()));
        QLineEdit field;
        field.setPlaceholderText(QStringLiteral("題名・タグ・中身で探す"));
        field.resize(260, 30);
        field.show();
        QVERIFY(QTest::qWaitForWindowExposed(&field));
        for (bool dark : {true, false}) {
            if (!dark) {
                portal.change(2);
                QTRY_VERIFY(!isDarkPalette(QApplication::palette()));
            }
            const QPalette p = QApplication::palette();
            QVERIFY(test::contrast(p.color(QPalette::PlaceholderText), p.color(QPalette::Base)) >= 4.5);
            QVERIFY(test::contrast(p.color(QPalette::WindowText), p.color(QPalette::Window)) >= 4.5);
            // Secondary text, as drawn over the window.
            const QColor over = p.color(QPalette::Window), ink = secondaryText(p);
            // The ink may be translucent, so it is mixed with the window color before measuring:
            // 255 at alpha 0.6 over 50 gives 153 + 20 = 173.
            const auto blend = [&](int a, int b) { return int(std::lround(a * ink.alphaF() + b * (1 - ink.alphaF()))); };
            const QColor secondary(blend(ink.red(), over.red()), blend(ink.green(), over.green()),
                                   blend(ink.blue(), over.blue()));
            QVERIFY2(test::contrast(secondary, over) >= 4.5, qPrintable(secondary.name()));
            const QImage picture = test::shownPicture(&field);
            // Measures the pixels really painted, not the palette's colors. The inset of 6 keeps
            // the field's edge out, leaving 248 by 18 of 260 by 30.
            const double drawn = test::drawnContrast(picture, test::areaIn(&field, &field, picture, field.rect().adjusted(6, 6, -6, -6)));
            QVERIFY2(drawn >= 4.5, qPrintable(QString::number(drawn)));
        }
    }
};

QTEST_MAIN(TestColorScheme)
#include "tst_colorscheme.moc"
