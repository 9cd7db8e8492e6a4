#pragma once
// The detail pane's share menu ("共有"): the Slack sheet, the thank-you mail,
// the hand-off to a web AI chat, copying, and the Markdown export. The pane
// hands it the recording and its texts; every action ends in statusChanged.
#include "Vintrel/recording/recording.h"

#include <QList>
#include <QMenu>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <functional>

class QAction;
class QFileDialog;
class QToolButton;

namespace vintrel {

// One web AI chat of the "自分のAIで開く" section.
struct AIApp {
    QString name;
    QUrl url;
};
// Claude, ChatGPT, Gemini, in this order.
const QList<AIApp> &aiApps();

// What the menu works on: the pane's current values.
struct ShareContent {
    Recording rec;
    QString title;      // as in the title field, possibly empty
    QString summary;    // as stored
    QString transcript; // as stored
    QString tpl;        // the summary template's name
};

// The Markdown export file's text.
QString markdownExportText(const ShareContent &content);
// title + ".md"; the recording id + ".md" when the title is empty or would
// not be a plain file name ("/", ".", "..").
QString suggestedExportFileName(const QString &title, const QString &recordingId);

class ShareMenu : public QMenu {
    Q_OBJECT
public:
    // parent: the pane; sheets and the save panel open over its window.
    explicit ShareMenu(QWidget *parent);

    void setContent(const ShareContent &content);
    ShareContent content() const { return m_content; }
    // The context block for the web AI prompt, asked for when it is needed.
    void setSummaryContext(std::function<QString()> context);
    // Where the Slack sheet's result line goes: `report` runs while `context`
    // lives, also when this menu (and its pane) is gone by the time a send
    // ends. Without one the line is emitted as statusChanged.
    void setSlackResultTarget(QObject *context, std::function<void(const QString &)> report);

    // A toolbar button "共有" that pops this menu up.
    QToolButton *makeToolButton(QWidget *parent) const;
    // The toolbar's "録音に質問" button, shown only while claude or codex is
    // found (looked up again with each setContent and each opening of the
    // menu); a click emits askRequested.
    QToolButton *makeAskToolButton(QWidget *parent);

    // The actions (also run by the pane's copy buttons).
    void copySummary();
    void copyTranscript();
    void exportMarkdown();
    void openInOwnAI(const AIApp &app);
    void openThankYouInMailApp();
    void draftThankYouInGmail();
    void sendToSlack();

    QAction *slackAction() const { return m_slack; }
    QMenu *thankYouMenu() const { return m_thankYou; }
    QAction *gmailAction() const { return m_gmail; }
    QAction *mailAppAction() const { return m_mailApp; }
    QList<QAction *> aiActions() const { return m_ai; }
    QAction *copySummaryAction() const { return m_copySummary; }
    QAction *copyTranscriptAction() const { return m_copyTranscript; }
    QAction *exportAction() const { return m_export; }
    // The save panel while it is open.
    QFileDialog *exportDialog() const;

signals:
    // Text for the pane's status line.
    void statusChanged(const QString &status);
    // True while the Gmail draft is being written.
    void busyChanged(bool busy);
    // The ask button was clicked: the window opens its ask sheet.
    void askRequested();

private:
    void refresh();

    ShareContent m_content;
    std::function<QString()> m_context;
    QPointer<QObject> m_slackContext;
    std::function<void(const QString &)> m_slackReport;
    QAction *m_slack;
    QMenu *m_thankYou;
    QAction *m_gmail;
    QAction *m_mailApp;
    QList<QAction *> m_ai;
    QAction *m_copySummary;
    QAction *m_copyTranscript;
    QAction *m_export;
    QPointer<QFileDialog> m_dialog;
    QList<QPointer<QToolButton>> m_askButtons;
};

} // namespace vintrel
