#pragma once
// The settings window: the general, Slack and Claude, Notion and automation
// tabs. Controls are filled without writing anything; each writes its setting
// the moment the user changes it (the Notion token only on an explicit save).
#include <QPointer>
#include <QWidget>
#include <functional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTabWidget;

namespace vintrel {

class SerialSecretWriter;
class WhisperModelDownloader;

class GeneralSettings : public QWidget {
    Q_OBJECT
public:
    explicit GeneralSettings(WhisperModelDownloader &downloader, QWidget *parent = nullptr);

    QCheckBox *autoSummarizeBox() const { return m_autoSummarize; }
    QComboBox *engineBox() const { return m_engine; }
    QComboBox *templateBox() const { return m_template; }
    QComboBox *methodBox() const { return m_method; }
    QCheckBox *captureScreenBox() const { return m_captureScreen; }
    QWidget *whisperRow() const { return m_whisperRow; }
    QPushButton *installButton() const { return m_install; }
    QProgressBar *progressBar() const { return m_progress; }

private:
    void refreshWhisper();

    WhisperModelDownloader &m_downloader;
    QCheckBox *m_autoSummarize;
    QComboBox *m_engine;
    QComboBox *m_template;
    QComboBox *m_method;
    QCheckBox *m_captureScreen;
    QWidget *m_whisperRow;
    QPushButton *m_install;
    QProgressBar *m_progress;
};

class SlackClaudeSettings : public QWidget {
    Q_OBJECT
public:
    explicit SlackClaudeSettings(QWidget *parent = nullptr);

    QLineEdit *webhookField() const { return m_webhook; }
    QLineEdit *channelField() const { return m_channel; }
    QLabel *claudeLine() const { return m_claudeLine; }
    QLabel *codexLine() const { return m_codexLine; }
    SerialSecretWriter *webhookWriter() const { return m_writer; }

    // Reads the webhook and finds the tools again, off the UI thread.
    void reload();

signals:
    void loaded();

private:
    QLineEdit *m_webhook;
    QLineEdit *m_channel;
    QLabel *m_claudeLine;
    QLabel *m_codexLine;
    SerialSecretWriter *m_writer;
    int m_pendingLoads = 0;
};

class NotionSettings : public QWidget {
    Q_OBJECT
public:
    explicit NotionSettings(QWidget *parent = nullptr);

    QLineEdit *tokenField() const { return m_token; }
    QPushButton *saveButton() const { return m_save; }
    QLineEdit *databaseField() const { return m_database; }
    bool saved() const { return m_saved; }

    // Writes the typed token and reads back whether one is stored.
    void saveToken();
    void reload();

signals:
    void savedChanged();

private:
    void setSaved(bool saved);
    void readSaved();

    QLineEdit *m_token;
    QPushButton *m_save;
    QLineEdit *m_database;
    SerialSecretWriter *m_writer;
    bool m_saved = false;
    int m_generation = 0;
};

class SettingsView : public QWidget {
    Q_OBJECT
public:
    explicit SettingsView(WhisperModelDownloader &downloader, QWidget *parent = nullptr);

    QTabWidget *tabs() const { return m_tabs; }
    GeneralSettings *general() const { return m_general; }
    SlackClaudeSettings *slackClaude() const { return m_slack; }
    NotionSettings *notion() const { return m_notion; }

    // The one settings window, made on first use, raised on every call.
    static SettingsView *showWindow();

protected:
    void showEvent(QShowEvent *event) override;

private:
    QTabWidget *m_tabs;
    GeneralSettings *m_general;
    SlackClaudeSettings *m_slack;
    NotionSettings *m_notion;
};

} // namespace vintrel
