/*
 * Checks that secrets are kept in the keyring and not in files under the home, and that a webhook
 * URL found in the plain settings is moved there when it is read. The program plays two parts: the
 * parent runs the tests, and oldWebhookStaysWithoutStore() starts the same program again with
 * kDeadBusChild set and a bus address that leads nowhere. Both share one home, and each test
 * function skips itself in the process it is not meant for.
 */
#include "Vintrel/delivery/slackdelivery.h"
#include "Vintrel/delivery/tokenstore.h"
#include "Vintrel/shared/settings.h"
#include "delivery/deliverytestkit.h"
#include "support/testenv.h"

#include <QDirIterator>
#include <QProcess>
#include <QTest>

using namespace vintrel;
using test::awaitFuture;

namespace {
// Set in the child process that runs without a Secret Service.
const char *const kDeadBusChild = "VINTREL_DEADBUS_CHILD";

// Every file under the folder that holds the text.
QStringList filesHolding(const QString &folder, const QByteArray &text)
{
    QStringList out;
    // Hidden entries have to be included: settings commonly lie in dot folders such as .config,
    // and a search that passed them by would find nothing and prove nothing.
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        if (f.open(QIODevice::ReadOnly) && f.readAll().contains(text))
            out << f.fileName();
    }
    return out;
}
} // namespace

class TestTokenStore : public QObject {
    Q_OBJECT

    QString m_home;

private slots:
    void initTestCase()
    {
        // The child shares the parent's home, so both see one settings file.
        if (qEnvironmentVariableIsSet(kDeadBusChild))
            return;
        m_home = test::useFreshHome();
    }

    void writeReadReplaceRemove()
    {
        if (qEnvironmentVariableIsSet(kDeadBusChild))
            QSKIP("parent only");
        const QString account = kNotionTokenAccount;
        // Starts from an empty account, whatever the keyring held before.
        keychainWrite(account, std::nullopt);
        QCOMPARE(keychainRead(account), std::nullopt);
        // Nothing stored is no failure of the store.
        const Result<std::optional<QString>> missing = keychainReadChecked(account);
        QVERIFY(missing);
        // Success with an empty value inside. childReadsWebhook() checks the other case, where the
        // result itself is a failure.
        QCOMPARE(*missing, std::nullopt);

        keychainWrite(account, QStringLiteral("secret_first_トークン"));
        // A failed read would become nullopt here and so fail the comparison. The Japanese part
        // shows that text beyond ASCII survives storing.
        QCOMPARE(keychainReadChecked(account).valueOr(std::nullopt), std::optional<QString>(QStringLiteral("secret_first_トークン")));
        QCOMPARE(keychainRead(account), std::optional<QString>(QStringLiteral("secret_first_トークン")));
        keychainWrite(account, QStringLiteral("secret_second"));
        QCOMPARE(keychainRead(account), std::optional<QString>(QStringLiteral("secret_second")));
        // Accounts are kept apart.
        keychainWrite(kSlackWebhookAccount, QStringLiteral("https://hooks.slack.com/services/secret_hook"));
        QCOMPARE(keychainRead(account), std::optional<QString>(QStringLiteral("secret_second")));

        // The write is awaited before the read starts, otherwise the read could still see the
        // second value.
        awaitFuture(keychainWriteAsync(account, QStringLiteral("secret_third")));
        QCOMPARE(awaitFuture(keychainReadAsync(account)), std::optional<QString>(QStringLiteral("secret_third")));

        // Writing an empty string removes the entry: it reads back as missing, not as empty text.
        keychainWrite(account, QString());
        QCOMPARE(keychainRead(account), std::nullopt);
        keychainWrite(account, QStringLiteral("secret_fourth"));
        keychainWrite(account, std::nullopt);
        QCOMPARE(keychainRead(account), std::nullopt);
        // Removing what is not there is harmless.
        keychainWrite(account, std::nullopt);
        QCOMPARE(keychainRead(kSlackWebhookAccount),
                 std::optional<QString>(QStringLiteral("https://hooks.slack.com/services/secret_hook")));

        Settings::setValue(QStringLiteral("notionDatabase"), QStringLiteral("x")); // makes sure a settings file exists
        // Every value written above contains "secret_", so one search covers them all. The webhook
        // is still stored at this point, so the search runs while the keyring holds a secret.
        QVERIFY(filesHolding(m_home, "secret_").isEmpty());
    }

    void oldWebhookMoves()
    {
        if (qEnvironmentVariableIsSet(kDeadBusChild))
            QSKIP("parent only");
        keychainWrite(kSlackWebhookAccount, std::nullopt);
        const QString url = QStringLiteral("https://hooks.slack.com/services/T0/B0/secret_moved");
        Settings::setValue(QStringLiteral("slackWebhook"), url);
        // This one read returns the URL, stores it in the keyring and removes the setting. The
        // second read below can then find it in the keyring only.
        QCOMPARE(slackWebhookURL(), url);
        QVERIFY(!Settings::contains(QStringLiteral("slackWebhook")));
        QCOMPARE(keychainRead(kSlackWebhookAccount), std::optional<QString>(url));
        QCOMPARE(slackWebhookURL(), url);
        QVERIFY(filesHolding(m_home, "secret_moved").isEmpty());
        keychainWrite(kSlackWebhookAccount, std::nullopt);
    }

    // Without a Secret Service the old setting stays: the URL would be lost otherwise.
    void oldWebhookStaysWithoutStore()
    {
        if (qEnvironmentVariableIsSet(kDeadBusChild))
            QSKIP("parent only");
        const QString url = QStringLiteral("https://hooks.slack.com/services/T0/B0/kept");
        Settings::setValue(QStringLiteral("slackWebhook"), url);
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The rest of the environment is passed on unchanged, so the child finds the same home and
        // settings file.
        env.insert(QString::fromLatin1(kDeadBusChild), QStringLiteral("1"));
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=") + m_home + "/no-bus");
        child.setProcessEnvironment(env);
        // Naming a test function as the argument makes Qt Test run just that one.
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("childReadsWebhook")});
        QVERIFY(child.waitForFinished(60000));
        const QByteArray out = child.readAllStandardOutput() + child.readAllStandardError();
        QVERIFY2(child.exitCode() == 0, out.constData());
        QVERIFY2(out.contains("webhook=" + url.toUtf8()), out.constData());
        QCOMPARE(Settings::stringValue(QStringLiteral("slackWebhook")), url);
        // With the store back, the next read moves it.
        QCOMPARE(slackWebhookURL(), url);
        QVERIFY(!Settings::contains(QStringLiteral("slackWebhook")));
        keychainWrite(kSlackWebhookAccount, std::nullopt);
    }

    void childReadsWebhook()
    {
        if (!qEnvironmentVariableIsSet(kDeadBusChild))
            QSKIP("runs in the child process only");
        // The plain read gives nullopt for an unreachable store too; only the checked read can
        // tell the two apart.
        QCOMPARE(keychainRead(kSlackWebhookAccount), std::nullopt);
        // A store that cannot be reached is told apart from a missing value.
        const Result<std::optional<QString>> checked = keychainReadChecked(kSlackWebhookAccount);
        QVERIFY(!checked);
        QVERIFY2(checked.error().message.startsWith(QStringLiteral("キーリングを使えませんでした：")),
                 qPrintable(checked.error().message));
        const QString url = slackWebhookURL();
        printf("webhook=%s\n", qPrintable(url));
        // Output to a pipe is buffered; this hands the line to the parent at once.
        fflush(stdout);
        QVERIFY(Settings::contains(QStringLiteral("slackWebhook")));
    }
};

// Needs no display, only a core application, whose path is also used to start the child.
QTEST_GUILESS_MAIN(TestTokenStore)
#include "tst_tokenstore.moc"
