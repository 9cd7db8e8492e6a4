#include "Vintrel/platform/soundsettings.h"
#include "support/testenv.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace vintrel;

namespace {

// A program on PATH that writes its arguments, one a line, to `log`.
bool writeStandIn(const QString &folder, const QString &name, const QString &log)
{
    QFile file(folder + u'/' + name);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QByteArray script = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
        + QFile::encodeName(log) + ".part'\n/bin/mv '" + QFile::encodeName(log) + ".part' '" + QFile::encodeName(log)
        + "'\n";
    return file.write(script) == script.size()
        && file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QString readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace

class TestSoundSettings : public QObject {
    Q_OBJECT
    QByteArray m_path;

private slots:
    void initTestCase()
    {
        test::useFreshHome();
        m_path = qgetenv("PATH");
    }
    void cleanup() { qputenv("PATH", m_path); }

    void opensTheFirstInstalled_data()
    {
        QTest::addColumn<QStringList>("installed");
        QTest::addColumn<QString>("started");
        QTest::addColumn<QString>("arguments"); // one a line
        QTest::newRow("pavucontrol first")
            << QStringList{"pavucontrol", "gnome-control-center"} << "pavucontrol" << "";
        QTest::newRow("else the GNOME sound panel") << QStringList{"gnome-control-center"} << "gnome-control-center"
                                                   << "sound\n";
    }
    void opensTheFirstInstalled()
    {
        QFETCH(QStringList, installed);
        QFETCH(QString, started);
        QFETCH(QString, arguments);
        QTemporaryDir bin;
        QTemporaryDir logs;
        for (const QString &name : installed)
            QVERIFY(writeStandIn(bin.path(), name, logs.filePath(name)));
        qputenv("PATH", QFile::encodeName(bin.path()));

        const Result<void> opened = openSoundSettings();
        QVERIFY2(opened.ok(), opened.ok() ? "" : qPrintable(opened.error().message));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(logs.filePath(started)), 20000);
        QCOMPARE(readAll(logs.filePath(started)), arguments);
        // Only one of them is started.
        QTest::qWait(200);
        QCOMPARE(QDir(logs.path()).entryList(QDir::Files), QStringList{started});
    }

    void noneInstalledSaysWhatToInstall()
    {
        QTemporaryDir bin;
        qputenv("PATH", QFile::encodeName(bin.path()));
        const Result<void> opened = openSoundSettings();
        QVERIFY(!opened.ok());
        QCOMPARE(opened.error().message,
                 QStringLiteral("サウンドの設定を開けませんでした：pavucontrol か gnome-control-center を"
                                "インストールしてください（例：sudo apt install pavucontrol）"));
    }

    // A program of that name that cannot be run is not on PATH as far as we care.
    void notExecutableIsSkipped()
    {
        QTemporaryDir bin;
        QTemporaryDir logs;
        QVERIFY(writeStandIn(bin.path(), QStringLiteral("gnome-control-center"),
                             logs.filePath(QStringLiteral("gnome-control-center"))));
        QFile plain(bin.filePath(QStringLiteral("pavucontrol")));
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.write("not a program");
        plain.close();
        QVERIFY(plain.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
        qputenv("PATH", QFile::encodeName(bin.path()));
        QVERIFY(openSoundSettings().ok());
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(logs.filePath(QStringLiteral("gnome-control-center"))), 20000);
    }
};

QTEST_GUILESS_MAIN(TestSoundSettings)
#include "tst_soundsettings.moc"
