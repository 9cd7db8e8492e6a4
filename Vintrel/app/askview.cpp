/*
 * Builds the question sheet and runs one question from the field to the stored history. A worker
 * first looks for the two command line tools, and until it reports, the ask button stays disabled.
 * A question then passes through ask(), which clears the old answer, shows the busy row and waits
 * on a future; its result is recorded in the history and, if the sheet still exists, shown. The
 * field's text, the busy flag and the tools-known flag together decide whether the button is
 * enabled, so a change to one of them is followed by refreshButton().
 */
#include "askview.h"

#include "viewtext.h"
#include "Vintrel/detail/Components/markdowntext.h"
#include "Vintrel/shared/settings.h"
#include "Vintrel/transcription/airunners.h"
#include "Vintrel/transcription/askrecordings.h"
#include "Vintrel/shared/workpools.h"

#include <QApplication>
#include <QButtonGroup>
#include <QFrame>
#include <QKeyEvent>
#include <QFutureWatcher>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QVBoxLayout>
#include <QtConcurrent>

namespace vintrel {

namespace {
// Holds "claude" or "codex": written when a picker button is clicked, read back by
// resolvedEngine().
const QString kEngineKey = QStringLiteral("askEngine");
// A question left here by other code is asked once when the sheet opens, then the key is removed.
const QString kPrefillKey = QStringLiteral("askPrefill");

// Only spaces and tabs count as blank; a line break is content.
bool blankQuestion(const QString &text)
{
    // " \t" is blank, while " \n" is not, so a lone line break already enables the button.
    for (const QChar c : text)
        if (c != u' ' && c != u'\t')
            return false;
    // An empty text also ends here, which keeps the button disabled for an empty field.
    return true;
}

QWidget *answerWidget(const QString &markdown)
{
    auto *text = new MarkdownText;
    text->setText(markdown);
    return text;
}
} // namespace

AskView::AskView(QWidget *parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("録音に質問する"));
    setWindowModality(Qt::WindowModal);
    resize(680, 560);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(12);

    auto *header = new QHBoxLayout;
    header->addWidget(titleLabel(QStringLiteral("録音に質問する"), kTitle2PixelSize));
    header->addStretch();
    m_picker = new QWidget;
    auto *picker = new QHBoxLayout(m_picker);
    picker->setContentsMargins(0, 0, 0, 0);
    picker->setSpacing(0);
    m_engines = new QButtonGroup(this);
    for (const auto &[text, value] : {std::pair{QStringLiteral("Claude"), QStringLiteral("claude")},
                                      std::pair{QStringLiteral("Codex"), QStringLiteral("codex")}}) {
        auto *button = new QPushButton(text);
        button->setCheckable(true);
        button->setAutoDefault(false);
        button->setProperty("engine", value);
        // If the stored value is neither of the two, no button starts out checked.
        button->setChecked(Settings::stringValue(kEngineKey) == value);
        m_engines->addButton(button);
        picker->addWidget(button);
    }
    m_engines->setExclusive(true);
    // buttonClicked reports clicks, not setChecked(), so restoring the choice above does not write
    // the setting again.
    connect(m_engines, &QButtonGroup::buttonClicked, this, [this](QAbstractButton *button) {
        Settings::setValue(kEngineKey, button->property("engine").toString());
    });
    // Stays hidden until the search for the tools ends, and is shown just when both were found, as
    // there is no choice with one.
    m_picker->hide();
    header->addWidget(m_picker);
    layout->addLayout(header);

    layout->addWidget(secondaryLabel(
        QStringLiteral("例：先月の展示会の話で決まったことは？／〇〇さんに頼まれていることは？／見積の話をしたのはいつ？"),
        TextStyle::Callout));

    auto *askRow = new QHBoxLayout;
    m_question = new QPlainTextEdit;
    m_question->setPlaceholderText(QStringLiteral("質問"));
    m_question->setAccessibleName(QStringLiteral("質問"));
    m_question->setTabChangesFocus(true);
    const int line = m_question->fontMetrics().lineSpacing();
    // Height around the text lines: both document margins, both frame edges and 4 spare pixels.
    // With a margin of 4 and a frame of 1 that is 8 + 2 + 4 = 14.
    const int chrome = int(2 * m_question->document()->documentMargin()) + 2 * m_question->frameWidth() + 4;
    m_question->setFixedHeight(line + chrome);
    m_question->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Grows from one to four lines, then scrolls.
    connect(m_question, &QPlainTextEdit::textChanged, this, [this, line, chrome] {
        // The layout of a QPlainTextEdit gives its document height in lines, not pixels. Six lines
        // are clamped to 4, so the field is 4 * line + chrome high and its scroll bar may appear.
        const int lines = std::clamp(int(m_question->document()->size().height()), 1, 4);
        m_question->setFixedHeight(lines * line + chrome);
        m_question->setVerticalScrollBarPolicy(lines < 4 ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded);
        refreshButton();
    });
    // The field would take Ctrl+Return as a line break before any shortcut sees it.
    m_question->installEventFilter(this);
    askRow->addWidget(m_question, 1);
    m_ask = new QPushButton(QStringLiteral("聞く"));
    // In a dialog an auto-default button would be pressed by a plain Return, so every button of
    // this sheet turns that off.
    m_ask->setAutoDefault(false);
    connect(m_ask, &QPushButton::clicked, this, &AskView::ask);
    // Works while the focus is elsewhere in the sheet; with the focus in the field, eventFilter()
    // takes the keys first.
    auto *shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return), this);
    shortcut->setContext(Qt::WindowShortcut);
    connect(shortcut, &QShortcut::activated, this, [this] {
        if (m_ask->isEnabled())
            ask();
    });
    // Enter on the keypad is a different key; its signal is forwarded, so both shortcuts share the
    // enabled check above.
    auto *enterShortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Enter), this);
    connect(enterShortcut, &QShortcut::activated, shortcut, &QShortcut::activated);
    askRow->addWidget(m_ask, 0, Qt::AlignTop);
    layout->addLayout(askRow);

    layout->addWidget(
        secondaryLabel(QStringLiteral("Ctrl+Return で聞きます（日本語の変換の確定で送らないように）"), TextStyle::Caption));
    m_error = plainLabel(QString());
    setTextColor(m_error, QColor(Qt::red));
    m_error->hide();
    layout->addWidget(m_error);

    auto *scroll = m_scroll = new QScrollArea;
    scroll->setAccessibleName(QStringLiteral("質問と答え"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto *content = new QWidget;
    m_content = new QVBoxLayout(content);
    m_content->setContentsMargins(0, 0, 0, 0);
    m_content->setSpacing(14);
    m_busyRow = new QWidget;
    auto *busy = new QHBoxLayout(m_busyRow);
    busy->setContentsMargins(0, 0, 0, 0);
    auto *spinner = new QProgressBar;
    // A range of 0 to 0 makes the bar move without showing a percentage.
    spinner->setRange(0, 0);
    spinner->setFixedWidth(48);
    spinner->setTextVisible(false);
    busy->addWidget(spinner);
    m_busyText = secondaryLabel(QString());
    busy->addWidget(m_busyText, 1);
    m_busyRow->hide();
    // Must stay the first item of m_content: showAnswer() inserts the answer at index 1, between
    // this row and the history.
    m_content->addWidget(m_busyRow);
    m_historyBox = new QWidget;
    auto *history = new QVBoxLayout(m_historyBox);
    history->setContentsMargins(0, 0, 0, 0);
    auto *divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    history->addWidget(divider);
    QLabel *heading = plainLabel(QStringLiteral("これまでの質問"), TextStyle::Headline);
    history->addWidget(heading);
    m_historyList = new QVBoxLayout;
    m_historyList->setSpacing(2);
    history->addLayout(m_historyList);
    m_content->addWidget(m_historyBox);
    m_content->addStretch();
    scroll->setWidget(content);
    layout->addWidget(scroll, 1);

    auto *footer = new QHBoxLayout;
    footer->addStretch();
    m_close = new QPushButton(QStringLiteral("閉じる"));
    m_close->setAutoDefault(false);
    connect(m_close, &QPushButton::clicked, this, &QDialog::reject);
    footer->addWidget(m_close);
    layout->addLayout(footer);

    refreshHistory();
    // The history file may still be on its way from the disk.
    connect(&AskHistoryStore::shared(), &AskHistoryStore::changed, this, &AskView::refreshHistory);
    refreshButton();

    // The tools are looked for off the UI thread; asking waits for the answer.
    auto *found = new QFutureWatcher<std::pair<bool, bool>>(this);
    // The watcher is a child of the sheet, so a search that outlasts the sheet reports to nobody.
    // The order inside matters: both results are stored before the button is refreshed, and the
    // prefilled question comes last because resolvedEngine() needs them.
    connect(found, &QFutureWatcher<std::pair<bool, bool>>::finished, this, [this, found] {
        found->deleteLater();
        std::tie(m_claude, m_codex) = found->result();
        m_toolsKnown = true;
        m_picker->setVisible(m_claude && m_codex);
        refreshButton();
        emit toolsFound();
        askPrefilled();
    });
    // Started after the connection above, so the finished signal cannot be missed.
    found->setFuture(QtConcurrent::run(pools::files(), [] { return std::pair{bool(findClaude()), bool(findCodex())}; }));
}

bool AskView::eventFilter(QObject *watched, QEvent *event)
{
    // A key in the focused field arrives first as ShortcutOverride. Accepting that keeps the
    // QShortcut from firing, and the key then comes back as KeyPress, which asks. One press
    // therefore asks once.
    if (watched == m_question && (event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride)) {
        auto *key = static_cast<QKeyEvent *>(event);
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && (key->modifiers() & Qt::ControlModifier)) {
            if (event->type() == QEvent::KeyPress && m_ask->isEnabled())
                ask();
            // Also swallowed while the button is disabled; otherwise Ctrl+Return could still
            // change the text.
            event->accept();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

QString AskView::resolvedEngine() const
{
    // Before the search has ended both flags are false, so the result says nothing useful until
    // toolsKnown() is true.
    return resolvedAskEngine(m_claude, m_codex, Settings::stringValue(kEngineKey));
}

void AskView::refreshButton()
{
    m_ask->setText(m_busy ? QStringLiteral("探しています…") : QStringLiteral("聞く"));
    // Needs all three: the search has ended, no question is running and the field is not blank.
    m_ask->setEnabled(m_toolsKnown && !m_busy && !blankQuestion(m_question->toPlainText()));
}

void AskView::setBusy(bool busy)
{
    m_busy = busy;
    // Set on both changes, though the row is visible just while busy. The engine is resolved anew
    // here, so the name follows the current setting.
    m_busyText->setText((resolvedEngine() == u"codex" ? QStringLiteral("Codex") : QStringLiteral("Claude"))
                        + QStringLiteral(" が録音を探して読んでいます"));
    m_busyRow->setVisible(busy);
    refreshButton();
}

void AskView::showAnswer(const QString &answer)
{
    // An empty answer clears the view: the old widget goes and no new one is inserted. ask()
    // relies on this before each run.
    m_answer = answer;
    if (m_answerView) {
        // The pointer is reset at once because the widget itself lives on until the event loop
        // deletes it.
        m_answerView->deleteLater();
        m_answerView = nullptr;
    }
    if (!answer.isEmpty()) {
        m_answerView = answerWidget(answer);
        m_content->insertWidget(1, m_answerView);
    }
    m_scroll->verticalScrollBar()->setValue(0);
}

void AskView::ask()
{
    // Question and engine are read once here. Later edits to the field do not change what is sent
    // or what is stored with the answer.
    const QString question = m_question->toPlainText();
    const QString engine = resolvedEngine();
    m_error->clear();
    m_error->hide();
    showAnswer(QString());
    setBusy(true);
    // The answer goes into the history even when the sheet has been closed by
    // then; the watcher lives with the application, not with the sheet.
    QPointer<AskView> view(this);
    // Owned by the application and used as its own connection context, so the handler runs after
    // the sheet is gone too. It deletes itself there.
    auto *watcher = new QFutureWatcher<Result<QString>>(QCoreApplication::instance());
    connect(watcher, &QFutureWatcher<Result<QString>>::finished, watcher, [watcher, view, question] {
        watcher->deleteLater();
        const Result<QString> result = watcher->result();
        // Comes before the check for the sheet, so an answer is kept even if nobody sees it. A
        // failed run adds nothing to the history.
        if (result)
            recordAskAnswer(question, result.value(), QDateTime::currentDateTime());
        // The QPointer turns null when the sheet is destroyed; nothing below may run then.
        if (!view)
            return;
        view->setBusy(false);
        if (result) {
            view->showAnswer(result.value());
            emit view->answered();
        } else {
            // The text stays in the field after a failure, so the same question can be asked
            // again.
            view->m_error->setText(result.error().message);
            view->m_error->show();
            emit view->failed();
        }
    });
    watcher->setFuture(askRecordings(question, engine));
}

void AskView::askPrefilled()
{
    if (!Settings::contains(kPrefillKey))
        return;
    const QString question = Settings::stringValue(kPrefillKey);
    // Removed before asking, so the next sheet does not ask it a second time.
    Settings::remove(kPrefillKey);
    m_question->setPlainText(question);
    ask();
}

void AskView::refreshHistory()
{
    // Runs at construction and again on each change of the store, so the old buttons are dropped
    // and the list is built anew.
    for (QPushButton *button : std::as_const(m_historyButtons))
        button->deleteLater();
    m_historyButtons.clear();
    const QList<AskQA> history = storedAskHistory();
    // With no entries the divider and the heading disappear too, as they belong to the same box.
    m_historyBox->setVisible(!history.isEmpty());
    // Takes the first kAskHistoryListed entries; a shorter history is listed whole.
    for (const AskQA &entry : history.mid(0, kAskHistoryListed)) {
        QString shown = entry.q;
        shown.replace(u'\n', u' ');
        // "&" would turn into a mnemonic.
        auto *button = new QPushButton(QString(shown).replace(u'&', QStringLiteral("&&")));
        button->setFlat(true);
        button->setAutoDefault(false);
        button->setStyleSheet(QStringLiteral("QPushButton { text-align: left; color: palette(highlight); border: none; padding: 2px 0; }"));
        // An ignored width hint keeps a long question from widening the sheet.
        button->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        button->setToolTip(entry.q.toHtmlEscaped());
        // The entry is captured by copy, since the list ends with this method. A click puts back
        // the question and its stored answer without asking again.
        connect(button, &QPushButton::clicked, this, [this, entry] {
            m_question->setPlainText(entry.q);
            showAnswer(entry.a);
        });
        m_historyList->addWidget(button);
        m_historyButtons.append(button);
    }
}

} // namespace vintrel
