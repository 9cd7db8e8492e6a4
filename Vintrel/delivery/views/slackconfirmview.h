#pragma once
// The sheet that posts a recording's minutes to Slack by hand: the exact text,
// a destination (the settings' webhook or one of the user's channels listed
// through Claude Code) and the send. The last channel used is remembered.
#include "Vintrel/delivery/slackchannel.h"
#include "Vintrel/delivery/views/donecallback.h"

#include <QDialog>
#include <QList>

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QWidget;

namespace vintrel {

class SlackConfirmView : public QDialog {
    Q_OBJECT
public:
    // done(line): once, after a successful send (also when the sheet was
    // closed while sending); never on cancel or failure.
    SlackConfirmView(const QString &text, const DoneCallback &done, QWidget *parent = nullptr);

    // Opens the sheet window-modal over parent's window; it deletes itself
    // when closed. The callback runs while doneContext lives.
    static SlackConfirmView *present(QWidget *parent, const QString &text, QObject *doneContext,
                                     DoneCallback::Function done);

    QString text() const { return m_text; }
    QList<SlackChannel> channels() const { return m_channels; }
    // "webhook", "default", a channel id, or "" (nothing chosen).
    QString selected() const { return m_selected; }
    bool isLoading() const { return m_loading; }
    bool isSending() const { return m_sending; }
    QString error() const { return m_error; }
    // Whether the settings' webhook is usable (known once the secret store answered).
    bool webhookConfigured() const { return m_webhookConfigured; }

    // Fetches the channel list again (the "読み直す" button).
    void reload();

    QComboBox *picker() const { return m_picker; }
    QPushButton *reloadButton() const { return m_reload; }
    QLabel *destinationLabel() const { return m_destination; }
    QPlainTextEdit *textView() const { return m_textView; }
    QLabel *errorLabel() const { return m_errorLabel; }
    QPushButton *sendButton() const { return m_send; }
    QPushButton *cancelButton() const { return m_cancel; }

signals:
    // The destination choices changed (after the settings or the list answered).
    void destinationsChanged();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void start();
    void loadChannels(bool refresh);
    void send();
    void refresh();
    void fillPicker();

    const QString m_text;
    DoneCallback m_done;
    bool m_hasClaude = false;
    bool m_webhookConfigured = false;
    QList<SlackChannel> m_channels;
    QString m_selected;
    QString m_defaultLabel;
    bool m_loading = false;
    bool m_sending = false;
    bool m_started = false;
    QString m_error;

    QWidget *m_pickerRow;
    QComboBox *m_picker;
    QProgressBar *m_spinner;
    QPushButton *m_reload;
    QLabel *m_destination;
    QPlainTextEdit *m_textView;
    QLabel *m_errorLabel;
    QPushButton *m_send;
    QPushButton *m_cancel;
};

} // namespace vintrel
