#include "sharemenu.h"

#include "Vintrel/delivery/mail.h"
#include "Vintrel/delivery/slackminutes.h"
#include "Vintrel/delivery/views/slackconfirmview.h"
#include "Vintrel/detail/Components/buttonstyles.h"
#include "Vintrel/detail/Components/formatting.h"
#include "Vintrel/detail/Components/theme.h"
#include "Vintrel/platform/urlopener.h"
#include "Vintrel/shared/dates.h"
#include "Vintrel/shared/files.h"
#include "Vintrel/transcription/airunners.h"
#include "Vintrel/transcription/summarytemplates.h"
#include "Vintrel/shared/workpools.h"

#include <QAction>
#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QStandardPaths>
#include <QToolButton>
#include <QtConcurrent>

namespace vintrel {

const QList<AIApp> &aiApps()
{
    static const QList<AIApp> apps = {
        {QStringLiteral("Claude"), QUrl(QStringLiteral("https://claude.ai/new"))},
        {QStringLiteral("ChatGPT"), QUrl(QStringLiteral("https://chatgpt.com/"))},
        {QStringLiteral("Gemini"), QUrl(QStringLiteral("https://gemini.google.com/app"))},
    };
    return apps;
}

QString markdownExportText(const ShareContent &c)
{
    QString out = QStringLiteral("# ") + c.title + QStringLiteral("\n\n");
    out += japaneseDate(c.rec.dateTime(), QStringLiteral("yMMMdjm")) + QStringLiteral("・") + durationText(c.rec.duration)
        + QStringLiteral("\n");
    if (!c.summary.isEmpty())
        out += QStringLiteral("\n## まとめ（") + c.tpl + QStringLiteral("）\n\n") + c.summary + QStringLiteral("\n");
    if (!c.transcript.isEmpty())
        out += QStringLiteral("\n## 文字起こし\n\n") + c.transcript + QStringLiteral("\n");
    return out;
}

QString suggestedExportFileName(const QString &title, const QString &recordingId)
{
    // The title can come from someone else's calendar invite: it names a file,
    // never a place.
    if (isSafeFileName(title))
        return title + QStringLiteral(".md");
    return recordingId + QStringLiteral(".md");
}

ShareMenu::ShareMenu(QWidget *parent) : QMenu(QStringLiteral("共有"), parent)
{
    const Label label = makeLabel(QStringLiteral("共有"), QStringLiteral("square.and.arrow.up"));
    setTitle(label.text);
    setIcon(label.icon);
    setToolTipsVisible(true);

    m_slack = addAction(QStringLiteral("Slackに送る…"), this, &ShareMenu::sendToSlack);
    m_thankYou = addMenu(QStringLiteral("お礼メールの下書き"));
    m_gmail = m_thankYou->addAction(QStringLiteral("Gmailに下書きを作る（送らない）"), this,
                                    &ShareMenu::draftThankYouInGmail);
    m_mailApp = m_thankYou->addAction(QStringLiteral("メールアプリで開く"), this, &ShareMenu::openThankYouInMailApp);
    addSeparator();
    addMenuSection(this, QStringLiteral("自分のAIで開く（コピーして開く）"));
    for (const AIApp &app : aiApps()) {
        QAction *a = addAction(app.name);
        connect(a, &QAction::triggered, this, [this, app] { openInOwnAI(app); });
        m_ai << a;
    }
    addSeparator();
    m_copySummary = addAction(QStringLiteral("まとめをコピー"), this, &ShareMenu::copySummary);
    m_copyTranscript = addAction(QStringLiteral("文字起こしをコピー"), this, &ShareMenu::copyTranscript);
    m_export = addAction(QStringLiteral("Markdownで書き出す…"), this, &ShareMenu::exportMarkdown);

    // Whether Claude Code is there is looked up (a few file checks) each time
    // the menu opens, so installing it needs no restart.
    connect(this, &QMenu::aboutToShow, this, &ShareMenu::refresh);
    refresh();
}

void ShareMenu::setContent(const ShareContent &content)
{
    m_content = content;
    refresh();
}

void ShareMenu::setSummaryContext(std::function<QString()> context)
{
    m_context = std::move(context);
}

QToolButton *ShareMenu::makeToolButton(QWidget *parent) const
{
    auto *button = new MenuToolButton(parent);
    button->setText(title());
    button->setIcon(icon());
    button->setToolTip(QStringLiteral("送る・書き出す"));
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // Frameless like the other tool bar buttons beside it ("その他").
    button->setAutoRaise(true);
    button->setPopupMode(QToolButton::InstantPopup);
    button->setMenu(const_cast<ShareMenu *>(this));
    return button;
}

QToolButton *ShareMenu::makeAskToolButton(QWidget *parent)
{
    auto *button = new QToolButton(parent);
    const Label label = makeLabel(QStringLiteral("録音に質問"), QStringLiteral("bubble.left.and.text.bubble.right"));
    button->setText(label.text);
    button->setIcon(label.icon);
    button->setToolTip(QStringLiteral("全部の録音について、このPCのAI（Claude・Codex）に質問する（Ctrl+K）"));
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setAutoRaise(true);
    connect(button, &QToolButton::clicked, this, &ShareMenu::askRequested);
    m_askButtons << button;
    refresh();
    return button;
}

void ShareMenu::refresh()
{
    const bool hasTool = findClaude() || findCodex();
    for (const QPointer<QToolButton> &b : std::as_const(m_askButtons)) {
        if (b)
            b->setVisible(hasTool);
    }
    const bool hasSummary = !m_content.summary.isEmpty();
    const bool hasTranscript = !m_content.transcript.isEmpty();
    m_slack->setEnabled(hasSummary);
    m_thankYou->menuAction()->setEnabled(hasSummary);
    m_gmail->setVisible(findClaude().has_value());
    for (QAction *a : m_ai)
        a->setEnabled(hasTranscript);
    m_copySummary->setEnabled(hasSummary);
    m_copyTranscript->setEnabled(hasTranscript);
    m_export->setEnabled(hasSummary || hasTranscript);
}

void ShareMenu::setSlackResultTarget(QObject *context, std::function<void(const QString &)> report)
{
    m_slackContext = context;
    m_slackReport = std::move(report);
}

void ShareMenu::sendToSlack()
{
    if (m_content.summary.isEmpty())
        return;
    const QString text = slackMinutesText(m_content.rec, m_content.summary);
    if (!m_slackContext || !m_slackReport) {
        SlackConfirmView::present(parentWidget(), text, this, [this](const QString &line) { emit statusChanged(line); });
        return;
    }
    SlackConfirmView *sheet = SlackConfirmView::present(parentWidget(), text, m_slackContext, m_slackReport);
    // The sheet still goes with the pane; a send already started reports to the target.
    connect(this, &QObject::destroyed, sheet, &QDialog::reject);
}

void ShareMenu::draftThankYouInGmail()
{
    emit busyChanged(true);
    emit statusChanged(QStringLiteral("Gmailに下書きを作っています（送りません）"));
    // Only this menu (the pane's) hears back; a dropped pane gets nothing.
    createGmailDraft(m_content.rec, m_content.summary, participantEmails(m_content.rec))
        .then(this, [this](const Result<QString> &result) {
            emit statusChanged(result ? QStringLiteral("Gmailの下書きに保存しました：") + *result
                                      : result.error().message);
            emit busyChanged(false);
        });
}

void ShareMenu::openThankYouInMailApp()
{
    openThankYouMail(m_content.rec, m_content.summary, participantEmails(m_content.rec));
}

void ShareMenu::openInOwnAI(const AIApp &app)
{
    const QString context = m_context ? m_context() : QString();
    QGuiApplication::clipboard()->setText(summaryPrompt(m_content.tpl, m_content.transcript, context));
    emit statusChanged(QStringLiteral("指示と文字起こしをコピーしました。") + app.name
                       + QStringLiteral("に貼り付けて送ってください"));
    openUrl(app.url);
}

void ShareMenu::copySummary()
{
    QGuiApplication::clipboard()->setText(m_content.summary);
    emit statusChanged(QStringLiteral("コピーしました"));
}

void ShareMenu::copyTranscript()
{
    QGuiApplication::clipboard()->setText(m_content.transcript);
    emit statusChanged(QStringLiteral("コピーしました"));
}

QFileDialog *ShareMenu::exportDialog() const
{
    return m_dialog;
}

void ShareMenu::exportMarkdown()
{
    if (m_dialog) {
        m_dialog->raise();
        return;
    }
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        folder = QDir::homePath();
    QWidget *window = parentWidget() ? parentWidget()->window() : nullptr;
    auto *dialog = new QFileDialog(window, QStringLiteral("Markdownで書き出す"), folder);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setNameFilter(QStringLiteral("Markdown (*.md)"));
    dialog->setDefaultSuffix(QStringLiteral("md"));
    dialog->selectFile(suggestedExportFileName(m_content.title, m_content.rec.id));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    m_dialog = dialog;
    connect(dialog, &QFileDialog::fileSelected, this, [this](const QString &path) {
        if (path.isEmpty())
            return;
        const QByteArray data = markdownExportText(m_content).toUtf8();
        const QString name = QFileInfo(path).fileName();
        QtConcurrent::run(pools::files(), [path, data] { return writeFileAtomically(path, data); })
            .then(this, [this, name](const Result<void> &written) {
                emit statusChanged(written ? QStringLiteral("書き出しました：") + name
                                           : QStringLiteral("書き出せませんでした：") + written.error().message);
            });
    });
    dialog->open();
}

} // namespace vintrel
