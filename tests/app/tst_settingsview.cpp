// The settings window, used as a person would, on the real Secret Service.
#include "Vintrel/app/settingsview.h"
#include "Vintrel/delivery/serialsecretwriter.h"
#include "Vintrel/delivery/tokenstore.h"
#include "Vintrel/shared/paths.h"
#include "Vintrel/shared/settings.h"
#include "Vintrel/transcription/whispermodeldownloader.h"
#include "Vintrel/transcription/modelfiledownload.h"
#include "support/httpsserver.h"
#include "support/testenv.h"
#include "support/viewshots.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QStyle>
#include <QTabWidget>
#include <QRegularExpression>
#include <QTest>
#include <QtConcurrent>

using namespace vintrel;

namespace {
// Drives the settings window with simulated clicks and keys, then checks the outcome from outside
// it: plain settings through Settings or a second QSettings object, secrets through the keyring
// functions. The tests share one home and one keyring, so init() clears stored settings and both
// secrets before each test, and the helpers here block until their keyring call is done. Tests
// that type a secret first wait for its field to become enabled, which marks the end of the load,
// and only then type and compare.
std::optional<QString> readSecret(const QString &account)
{
    return QtConcurrent::run([account] { return keychainRead(account); }).result();
}

// Blocks until the write has ended, so a view made next meets the new value. An empty value
// removes the entry: init() passes {} and the opening test then reads std::nullopt, not an empty
// string.
void writeSecret(const QString &account, const QString &value)
{
    keychainWriteAsync(account, value).waitForFinished();
}

// Goes past Settings to a QSettings object of its own, so a default supplied in code does not
// count as stored. QSettings falls back to organization-wide and system files, whose keys would be
// listed too.
QStringList storedKeys()
{
    QSettings s(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("TamselWard"), QStringLiteral("Vintrel"));
    return s.allKeys();
}

// Where a person clicks a check box: on its box.
QPoint indicator(QCheckBox *box)
{
    // Without a position QTest clicks the widget's centre, which in a wide check box can lie past
    // the box and its label, where a click does nothing. A 16 pixel box in a widget 24 high gives
    // x = 16 / 2 + 2 = 10, y = 12.
    return QPoint(box->style()->pixelMetric(QStyle::PM_IndicatorWidth) / 2 + 2, box->height() / 2);
}

// Finds the entry by its data, so its label and place may change. The box must use a
// QStandardItemModel, QComboBox's default, and hold this entry: otherwise findData() gives -1 and
// item(-1) is null.
bool whisperEnabled(QComboBox *box)
{
    auto *model = qobject_cast<QStandardItemModel *>(box->model());
    return model->item(box->findData(QStringLiteral("whisper")))->isEnabled();
}
} // namespace

// Qt Test runs these slots in the order declared, in one process, so files a test leaves in the
// home reach the next. Each test declares its downloader before its view, so the view is destroyed
// first.
class TestSettingsView : public QObject {
    Q_OBJECT
    QString m_home;

private slots:
    void initTestCase() { m_home = test::useFreshHome(); }

    // Runs before each test function. The warning pattern lapses when a function ends, so it is
    // set here again and not once in initTestCase().
    void init()
    {
        // Every symbol a view names is one the app knows.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("no symbol named")));
        for (const QString &key : storedKeys())
            Settings::remove(key);
        writeSecret(kSlackWebhookAccount, {});
        writeSecret(kNotionTokenAccount, {});
    }

    // Checks the defaults shown with empty stores, and that showing them stores none of them. The
    // stores are read only after both secret fields have loaded, so a write made during loading is
    // caught too.
    void openingWithNothingStoredWritesNothing()
    {
        WhisperModelDownloader downloader;
        SettingsView view(downloader);
        QSignalSpy loaded(view.slackClaude(), &SlackClaudeSettings::loaded);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QTRY_COMPARE_WITH_TIMEOUT(loaded.count(), 1, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(view.notion()->tokenField()->isEnabled(), 30000);

        GeneralSettings *general = view.general();
        QVERIFY(general->autoSummarizeBox()->isChecked());
        QCOMPARE(general->engineBox()->currentText(), QStringLiteral("おまかせ（Claude → Codex → このPCの順）"));
        QCOMPARE(general->templateBox()->currentText(), QStringLiteral("録音メモ"));
        QCOMPARE(general->methodBox()->currentText(), QStringLiteral("標準（速い）"));
        QVERIFY(!general->captureScreenBox()->isChecked());
        QVERIFY(!whisperEnabled(general->methodBox()));
        QVERIFY(general->whisperRow()->isVisible());
        QVERIFY(general->installButton()->isVisible());
        QVERIFY(!general->progressBar()->isVisible());
        QCOMPARE(view.slackClaude()->webhookField()->text(), QString());
        QCOMPARE(view.slackClaude()->claudeLine()->text(),
                 QStringLiteral("Claude Code（claude コマンド）が見つかりません。入れると、本人の契約の中で Claude "
                                "にまとめ・質問・Gmail の下書きをさせられます。"));
        QCOMPARE(view.notion()->tokenField()->placeholderText(),
                 QStringLiteral("インテグレーションのトークン（secret_… / ntn_…）"));

        QCOMPARE(storedKeys(), QStringList());
        QCOMPARE(readSecret(kSlackWebhookAccount), std::nullopt);

        // Names follow the tab order. value(i) gives an empty string past the end, so a fifth tab
        // would be saved under the bare prefix instead of stopping the run.
        const QStringList names{"general", "slack", "notion", "automation"};
        for (int i = 0; i < view.tabs()->count(); ++i) {
            view.tabs()->setCurrentIndex(i);
            QCoreApplication::processEvents();
            test::saveScreenshot(&view, QStringLiteral("settings-") + names.value(i));
        }
    }

    // Each setting is read back right after the input, with no wait, so a control has to store its
    // value while it handles the change, not later or on closing.
    void controlsWriteTheirSettings()
    {
        WhisperModelDownloader downloader;
        SettingsView view(downloader);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        GeneralSettings *general = view.general();
        QTest::mouseClick(general->autoSummarizeBox(), Qt::LeftButton, {}, indicator(general->autoSummarizeBox()));
        QCOMPARE(Settings::value(QStringLiteral("autoSummarize")).toBool(), false);
        general->templateBox()->setFocus();
        QTest::keyClick(general->templateBox(), Qt::Key_Down);
        QCOMPARE(Settings::stringValue(QStringLiteral("tpl")), QStringLiteral("議事録"));
        QTest::mouseClick(general->captureScreenBox(), Qt::LeftButton, {}, indicator(general->captureScreenBox()));
        QVERIFY(Settings::boolValue(QStringLiteral("captureScreen")));
        view.tabs()->setCurrentIndex(1);
        QTest::keyClicks(view.slackClaude()->channelField(), QStringLiteral("C0123"));
        QCOMPARE(Settings::stringValue(QStringLiteral("slackChannel")), QStringLiteral("C0123"));
    }

    // The view is neither shown nor given events, so the template has to be picked while it is
    // constructed. Index -1 is a combo box with no selection; the second check proves that opening
    // did not replace the unknown name with a default.
    void storedTemplateThatNamesNoneSelectsNothing()
    {
        Settings::setValue(QStringLiteral("tpl"), QStringLiteral("どれでもない"));
        WhisperModelDownloader downloader;
        SettingsView view(downloader);
        QCOMPARE(view.general()->templateBox()->currentIndex(), -1);
        QCOMPARE(Settings::stringValue(QStringLiteral("tpl")), QStringLiteral("どれでもない"));
    }

    // Each key changes the text, so the 59 characters typed give 59 successive values. The keyring
    // has to end with the last one, not with a prefix whose write happened to finish late.
    void fastTypingStoresTheFinalWebhook()
    {
        const QString old = QStringLiteral("https://hooks.slack.com/services/OLD");
        writeSecret(kSlackWebhookAccount, old);
        WhisperModelDownloader downloader;
        SettingsView view(downloader);
        view.show();
        view.tabs()->setCurrentIndex(1);
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QLineEdit *field = view.slackClaude()->webhookField();
        QTRY_VERIFY_WITH_TIMEOUT(field->isEnabled(), 30000);
        QCOMPARE(field->text(), old);
        field->setFocus();
        // The first key then replaces the old URL; without a selection the new text would be added
        // to it.
        field->selectAll();
        const QString typed = QStringLiteral("https://hooks.slack.com/services/T000/B000/abcdefghijklmnop");
        QTest::keyClicks(field, typed);
        // Read any earlier, the keyring could still hold the old URL or a prefix of the new one.
        QTRY_VERIFY_WITH_TIMEOUT(view.slackClaude()->webhookWriter()->idle(), 30000);
        QCOMPARE(readSecret(kSlackWebhookAccount), std::optional<QString>(typed));
        // Clearing the field removes the stored URL.
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Backspace);
        QTRY_VERIFY_WITH_TIMEOUT(view.slackClaude()->webhookWriter()->idle(), 30000);
        QCOMPARE(readSecret(kSlackWebhookAccount), std::nullopt);
        QVERIFY(!Settings::contains(QStringLiteral("slackWebhook")));
    }

    // The inner scope destroys the first view while its secret is still being written, and the
    // second follows with no wait. Its load has to come after those writes, or the field would
    // show a prefix or nothing. The downloader sits outside because both views use it.
    void reopenedAtOnceShowsTheLastTypedWebhook()
    {
        const QString typed = QStringLiteral("https://hooks.slack.com/services/T111/B222/closedwhilewriting");
        WhisperModelDownloader downloader;
        {
            SettingsView view(downloader);
            view.show();
            view.tabs()->setCurrentIndex(1);
            QLineEdit *field = view.slackClaude()->webhookField();
            QTRY_VERIFY_WITH_TIMEOUT(field->isEnabled(), 30000);
            QTest::keyClicks(field, typed);
            // Closed with writes still queued.
        }
        SettingsView again(downloader);
        again.show();
        QLineEdit *field = again.slackClaude()->webhookField();
        QTRY_VERIFY_WITH_TIMEOUT(field->isEnabled(), 30000);
        QCOMPARE(field->text(), typed);
        QCOMPARE(readSecret(kSlackWebhookAccount), std::optional<QString>(typed));
    }

    // init() has emptied the keyring, so the plain setting is the only source of the URL. By the
    // time the field is enabled the move must be complete: keyring filled, plain setting gone.
    void oldWebhookSettingMovesIntoTheKeyring()
    {
        const QString url = QStringLiteral("https://hooks.slack.com/services/FROM/SETTINGS");
        Settings::setValue(QStringLiteral("slackWebhook"), url);
        WhisperModelDownloader downloader;
        SettingsView view(downloader);
        view.show();
        QTRY_VERIFY_WITH_TIMEOUT(view.slackClaude()->webhookField()->isEnabled(), 30000);
        QCOMPARE(view.slackClaude()->webhookField()->text(), url);
        QCOMPARE(readSecret(kSlackWebhookAccount), std::optional<QString>(url));
        QVERIFY(!Settings::contains(QStringLiteral("slackWebhook")));
    }

    void notionToken()
    {
        WhisperModelDownloader downloader;
        SettingsView view(downloader);
        view.show();
        view.tabs()->setCurrentIndex(2);
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        NotionSettings *notion = view.notion();
        QTRY_VERIFY_WITH_TIMEOUT(notion->tokenField()->isEnabled(), 30000);
        QVERIFY(!notion->saveButton()->isEnabled());
        QTest::keyClicks(notion->tokenField(), QStringLiteral("ntn_secret"));
        QVERIFY(notion->saveButton()->isEnabled());
        QSignalSpy saved(notion, &NotionSettings::savedChanged);
        QTest::mouseClick(notion->saveButton(), Qt::LeftButton);
        // The field empties within the click, before the write has ended, so this needs no retry
        // while saved() below does.
        QCOMPARE(notion->tokenField()->text(), QString());
        QTRY_VERIFY_WITH_TIMEOUT(notion->saved(), 30000);
        QCOMPARE(notion->tokenField()->placeholderText(), QStringLiteral("トークンは保存済み（変えるときだけ入れる）"));
        QVERIFY(!notion->saveButton()->isEnabled());
        QCOMPARE(readSecret(kNotionTokenAccount), std::optional<QString>(QStringLiteral("ntn_secret")));
        test::saveScreenshot(&view, QStringLiteral("settings-notion-saved"));

        // Return in the empty field keeps the stored token.
        notion->tokenField()->setFocus();
        // An empty value written to the keyring removes the entry, so Return must not save while
        // the field is empty. The token is read back below to prove it.
        QTest::keyClick(notion->tokenField(), Qt::Key_Return);
        QTest::keyClicks(notion->databaseField(), QStringLiteral("0123456789abcdef0123456789abcdef"));
        QCOMPARE(Settings::stringValue(QStringLiteral("notionDatabase")), QStringLiteral("0123456789abcdef0123456789abcdef"));
        QCOMPARE(readSecret(kNotionTokenAccount), std::optional<QString>(QStringLiteral("ntn_secret")));
        QVERIFY(notion->saved());
    }

    // The server has to run before its URL is taken, and certificate, base address and reply have
    // to be in place before the click starts the download.
    void downloadReplacesTheInstallButton()
    {
        test::HttpsServer server;
        QVERIFY(server.start());
        test::installTestCa(server);
        setModelDownloadBaseForTesting(server.url(QStringLiteral("/acct")));
        test::HttpsReply reply;
        reply.streamBytes = 1000;
        // Sends 500 of 1000 bytes, then stalls, so the bar rests at half its maximum until
        // cancel().
        reply.stallAfterBytes = 500;
        server.enqueue(reply);

        WhisperModelDownloader downloader;
        SettingsView view(downloader);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        GeneralSettings *general = view.general();
        QTest::mouseClick(general->installButton(), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(general->progressBar()->value(), general->progressBar()->maximum() / 2, 30000);
        QVERIFY(general->progressBar()->isVisible());
        QCOMPARE(general->progressBar()->width(), 120);
        QVERIFY(!general->installButton()->isVisible());
        QVERIFY(!whisperEnabled(general->methodBox()));
        test::saveScreenshot(&view, QStringLiteral("settings-general-downloading"));
        downloader.cancel();
        QTRY_VERIFY(general->installButton()->isVisible());
        QVERIFY(!general->progressBar()->isVisible());
        QCOMPARE(storedKeys(), QStringList());
    }

    // Return in a filled field saves as the button does. The view is destroyed without waiting for
    // saved(), so the write has to outlive it.
    void tokenSavedJustBeforeClosingShowsAsSaved()
    {
        WhisperModelDownloader downloader;
        {
            SettingsView view(downloader);
            view.show();
            NotionSettings *notion = view.notion();
            QTRY_VERIFY_WITH_TIMEOUT(notion->tokenField()->isEnabled(), 30000);
            QTest::keyClicks(notion->tokenField(), QStringLiteral("ntn_closing"));
            QTest::keyClick(notion->tokenField(), Qt::Key_Return);
        }
        SettingsView again(downloader);
        again.show();
        QTRY_VERIFY_WITH_TIMEOUT(again.notion()->tokenField()->isEnabled(), 30000);
        QVERIFY(again.notion()->saved());
        QCOMPARE(readSecret(kNotionTokenAccount), std::optional<QString>(QStringLiteral("ntn_closing")));
    }

    // The model file appears while the window is open and the test calls nothing to announce it,
    // so the app has to notice it unprompted.
    void whisperChoiceFollowsTheModel()
    {
        WhisperModelDownloader downloader;
        SettingsView view(downloader);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QComboBox *method = view.general()->methodBox();
        QVERIFY(!whisperEnabled(method));
        QDir().mkpath(m_home + QStringLiteral("/whisper-models"));
        QFile model(m_home + QStringLiteral("/whisper-models/ggml-small.bin"));
        QVERIFY(model.open(QIODevice::WriteOnly));
        model.write("ggml");
        model.close();
        QTRY_VERIFY_WITH_TIMEOUT(whisperEnabled(method), 30000);
        QVERIFY(!view.general()->whisperRow()->isVisible());
        method->setFocus();
        // Arrow keys skip disabled entries in a combo box, so Down reaches whisper only because it
        // has just been enabled.
        QTest::keyClick(method, Qt::Key_Down);
        QCOMPARE(Settings::stringValue(QStringLiteral("sttMethod")), QStringLiteral("whisper"));
        // The home is shared: a model left here would enable whisper for a test added after this
        // one.
        QFile::remove(model.fileName());
    }
};

QTEST_MAIN(TestSettingsView)
#include "tst_settingsview.moc"
