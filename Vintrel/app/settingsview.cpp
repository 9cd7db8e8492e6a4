/*
 * Builds the settings window: tabs for general options, Slack with the local AI tools, Notion and
 * automation. Plain options are read from Settings when a page is built and written back as the
 * user changes them, so there is no common apply step. Secrets take a slower path: their fields
 * start disabled, a pool thread reads the store once earlier writes have finished, and a watcher
 * brings the result back to the widgets. Showing the window starts those reads, so a page built
 * without its reload() keeps its secret field locked.
 */
#include "settingsview.h"

#include "viewtext.h"
#include "Vintrel/delivery/serialsecretwriter.h"
#include "Vintrel/delivery/serviceendpoints.h"
#include "Vintrel/delivery/slackdelivery.h"
#include "Vintrel/delivery/tokenstore.h"
#include "Vintrel/delivery/views/automationsettingsview.h"
#include "Vintrel/shared/settings.h"
#include "Vintrel/transcription/airunners.h"
#include "Vintrel/transcription/summarytemplates.h"
#include "Vintrel/transcription/whisperbackend.h"
#include "Vintrel/transcription/whispermodeldownloader.h"
#include "Vintrel/shared/workpools.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QFutureWatcher>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTabWidget>
#include <QTimer>
#include <QDir>
#include <QVBoxLayout>
#include <QtConcurrent>

namespace vintrel {

namespace {
// Text for the label only; no download check or calculation uses it.
const QString kWhisperSize = QStringLiteral("約1.6GB");

// The box has no parent yet. It takes over the layout and the widgets in it, and the page's own
// layout adopts the box when it is added.
QGroupBox *section(const QString &title, QLayout *content)
{
    auto *box = new QGroupBox(title);
    box->setLayout(content);
    return box;
}

// Fills a picker with (shown text, stored value) pairs and selects the stored
// value; a value that matches none leaves no choice selected.
void fillChoices(QComboBox *box, const QList<std::pair<QString, QString>> &choices, const QString &stored)
{
    // Clearing and refilling moves the current index several times; the blocker keeps those steps
    // from reaching any listener as if they were choices.
    const QSignalBlocker blocker(box);
    box->clear();
    for (const auto &[text, value] : choices)
        box->addItem(text, value);
    // findData gives -1 for an unknown value, which setCurrentIndex takes as no selection. The
    // setting itself is left as it was until the user picks something.
    box->setCurrentIndex(box->findData(stored));
}

// Saves the user's choice under the key. It listens to activated, which Qt emits for user action
// and not for setCurrentIndex, so filling or selecting from code never writes the setting.
void bindChoice(QComboBox *box, const QString &key)
{
    QObject::connect(box, &QComboBox::activated, box, [box, key](int index) {
        // The stored value is the item's data, not its shown text, so labels can be reworded
        // without touching saved settings.
        if (index >= 0)
            Settings::setValue(key, box->itemData(index));
    });
}

// Loads the stored state first and connects afterwards, so showing the setting doesn't write it
// back. Unlike bindChoice, this listens to toggled, which a later setChecked from code would also
// fire and so save.
void bindToggle(QCheckBox *box, const QString &key)
{
    {
        const QSignalBlocker blocker(box);
        box->setChecked(Settings::boolValue(key));
    }
    QObject::connect(box, &QCheckBox::toggled, box, [key](bool on) { Settings::setValue(key, on); });
}

// A field with its name beside it, so a filled field still says what it holds.
QFormLayout *labelledField(const QString &name, QLineEdit *field)
{
    auto *form = new QFormLayout;
    form->setContentsMargins(0, 0, 0, 0);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    auto *label = new QLabel(name);
    label->setTextFormat(Qt::PlainText);
    // With a buddy, a shortcut or a screen reader can tie the label to its field.
    label->setBuddy(field);
    form->addRow(label, field);
    return form;
}

// Wraps a page so that it keeps its width at the top left of a wider tab; the stretch takes the
// remaining room. The holder owns the content, and the tab widget then owns the holder.
QWidget *fixedWidth(QWidget *content, int width)
{
    content->setFixedWidth(width);
    auto *holder = new QWidget;
    auto *layout = new QHBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content, 0, Qt::AlignLeft | Qt::AlignTop);
    layout->addStretch();
    return holder;
}

// The two finished lines as one value, so that a single future can carry both from the pool
// thread.
struct ToolLines {
    QString claude;
    QString codex;
};

// Runs on a pool thread from SlackClaudeSettings::reload, so it must only build strings and touch
// no widget. A found tool is shown with what the search returned, a missing one with what
// installing it would allow.
ToolLines toolLines()
{
    ToolLines lines;
    if (const auto claude = findClaude())
        lines.claude = QStringLiteral("Claude Code が見つかりました：") + *claude;
    else
        lines.claude = QStringLiteral("Claude Code（claude コマンド）が見つかりません。入れると、本人の契約の中で Claude "
                                      "にまとめ・質問・Gmail の下書きをさせられます。");
    if (const auto codex = findCodex())
        lines.codex = QStringLiteral("Codex が見つかりました：") + *codex;
    else
        lines.codex = QStringLiteral("Codex（codex コマンド）が見つかりません。入れると、本人の ChatGPT "
                                     "の契約の中でまとめ・質問をさせられます。");
    return lines;
}
} // namespace

// -- General --

GeneralSettings::GeneralSettings(WhisperModelDownloader &downloader, QWidget *parent)
    : QWidget(parent), m_downloader(downloader)
{
    auto *layout = new QVBoxLayout(this);

    auto *summary = new QFormLayout;
    m_autoSummarize = new QCheckBox(QStringLiteral("文字にしたら、自動でまとめる"));
    bindToggle(m_autoSummarize, QStringLiteral("autoSummarize"));
    summary->addRow(m_autoSummarize);
    m_engine = new QComboBox;
    // The second string of each pair is what gets saved. Changing one would leave settings saved
    // earlier without a match, and the picker would then show no choice.
    fillChoices(m_engine,
                {{QStringLiteral("おまかせ（Claude → Codex → このPCの順）"), QStringLiteral("auto")},
                 {QStringLiteral("Claude（Claude Code）"), QStringLiteral("claude")},
                 {QStringLiteral("Codex（ChatGPT）"), QStringLiteral("codex")},
                 {QStringLiteral("このPCの中のAI"), QStringLiteral("mac")}},
                Settings::stringValue(QStringLiteral("sumEngine")));
    bindChoice(m_engine, QStringLiteral("sumEngine"));
    summary->addRow(QStringLiteral("まとめに使うAI"), m_engine);
    m_template = new QComboBox;
    QList<std::pair<QString, QString>> templates;
    // A template's name serves as both label and stored value, so renaming a template makes a
    // saved choice of the old name match nothing.
    for (const SummaryTemplate &t : summaryTemplates())
        templates.append({t.name, t.name});
    fillChoices(m_template, templates, Settings::stringValue(QStringLiteral("tpl")));
    bindChoice(m_template, QStringLiteral("tpl"));
    summary->addRow(QStringLiteral("いつものまとめ方"), m_template);
    layout->addWidget(section(QStringLiteral("まとめ"), summary));

    auto *transcription = new QFormLayout;
    m_method = new QComboBox;
    fillChoices(m_method,
                {{QStringLiteral("標準（速い）"), QStringLiteral("apple")},
                 {QStringLiteral("whisper（正確）"), QStringLiteral("whisper")}},
                Settings::stringValue(QStringLiteral("sttMethod")));
    bindChoice(m_method, QStringLiteral("sttMethod"));
    transcription->addRow(QStringLiteral("方法"), m_method);
    m_whisperRow = new QWidget;
    auto *row = new QHBoxLayout(m_whisperRow);
    row->setContentsMargins(0, 0, 0, 0);
    QLabel *missing = secondaryLabel(whisperBuiltIn()
                                         ? QStringLiteral("whisper は入っていません（") + kWhisperSize + QStringLiteral("）")
                                         : withoutWhisperText());
    // Only the longer text for a build without whisper wraps; the short one stays on one line
    // beside the button and the progress bar.
    missing->setWordWrap(!whisperBuiltIn());
    row->addWidget(missing);
    row->addStretch();
    m_install = new QPushButton(QStringLiteral("入れる"));
    m_install->setAutoDefault(false);
    connect(m_install, &QPushButton::clicked, this, [this] { m_downloader.start(); });
    row->addWidget(m_install);
    m_progress = new QProgressBar;
    // Thousandths give the bar finer steps than percent; refreshWhisper scales the fraction to
    // match.
    m_progress->setRange(0, 1000);
    m_progress->setTextVisible(false);
    m_progress->setFixedWidth(120);
    row->addWidget(m_progress);
    transcription->addRow(m_whisperRow);
    layout->addWidget(section(QStringLiteral("文字起こし"), transcription));

    auto *meeting = new QVBoxLayout;
    m_captureScreen = new QCheckBox(QStringLiteral("会議の画面の資料も残す"));
    bindToggle(m_captureScreen, QStringLiteral("captureScreen"));
    meeting->addWidget(m_captureScreen);
    layout->addWidget(section(QStringLiteral("会議"), meeting));
    layout->addStretch();

    // Both signals lead to the same full refresh, which works out every widget's state anew, so
    // the order in which they arrive doesn't matter. The direct call below sets the state before
    // any signal has come.
    connect(&m_downloader, &WhisperModelDownloader::installedChanged, this, &GeneralSettings::refreshWhisper);
    connect(&m_downloader, &WhisperModelDownloader::progressChanged, this, &GeneralSettings::refreshWhisper);
    refreshWhisper();

    // A model put in place by hand shows up while the window is open.
    auto *look = new QTimer(this);
    look->setInterval(2000);
    connect(look, &QTimer::timeout, this, [this] {
        // A tab that isn't in front counts as not visible, so the check rests there, and it ends
        // for good use once a model is installed.
        if (isVisible() && !m_downloader.installed())
            m_downloader.refreshInstalled();
    });
    look->start();
}

// Derives the whisper choice, the row and its two controls from the build and the downloader. Once
// installed, the whole row disappears; before that, the row shows either the button or the bar,
// and neither when the build lacks whisper.
void GeneralSettings::refreshWhisper()
{
    // Without whisper.cpp in the build a model could not be used: no download.
    const bool usable = whisperBuiltIn();
    const bool installed = usable && m_downloader.installed();
    if (auto *model = qobject_cast<QStandardItemModel *>(m_method->model())) {
        // findData gives -1 if the entry is gone, and item() then returns null, hence the check.
        // Disabling the item stops it from being picked but doesn't change a choice already made.
        if (QStandardItem *item = model->item(m_method->findData(QStringLiteral("whisper"))))
            item->setEnabled(installed);
    }
    m_whisperRow->setVisible(!installed);
    const auto progress = m_downloader.progress();
    m_install->setVisible(usable && !progress);
    m_progress->setVisible(usable && bool(progress));
    // The clamp keeps a fraction outside 0 to 1 within the bar's range: 0.4567 becomes 456, and
    // 1.2 becomes 1000.
    if (progress)
        m_progress->setValue(int(std::clamp(*progress, 0.0, 1.0) * 1000));
}

// -- Slack and Claude --

SlackClaudeSettings::SlackClaudeSettings(QWidget *parent)
    : QWidget(parent), m_writer(new SerialSecretWriter(kSlackWebhookAccount, this))
{
    auto *layout = new QVBoxLayout(this);

    auto *slack = new QVBoxLayout;
    m_webhook = new QLineEdit;
    m_webhook->setEchoMode(QLineEdit::Password);
    m_webhook->setPlaceholderText(QStringLiteral("Incoming Webhook の URL（") + serviceEndpoints().slackWebhookPrefix
                                  + QStringLiteral("…）"));
    // Until the stored URL has arrived, typing could be overwritten by it.
    m_webhook->setEnabled(false);
    // textEdited fires for typing only, so filling the field from the store in reload() doesn't
    // send the same URL back to the writer.
    connect(m_webhook, &QLineEdit::textEdited, m_writer, &SerialSecretWriter::write);
    slack->addWidget(m_webhook);
    m_channel = new QLineEdit(Settings::stringValue(QStringLiteral("slackChannel")));
    connect(m_channel, &QLineEdit::textEdited, this,
            [](const QString &text) { Settings::setValue(QStringLiteral("slackChannel"), text); });
    slack->addLayout(labelledField(QStringLiteral("既定のチャンネルID（Claude Code の Slack 連携で送る）"), m_channel));
    slack->addWidget(secondaryLabel(QStringLiteral("送るときは毎回、送り先を選んで中身を確かめる画面が出ます。Webhook の URL "
                                                   "は合言葉と同じなので人に見せないでください。"),
                                    TextStyle::Caption));
    layout->addWidget(section(QStringLiteral("Slack に議事録を送る"), slack));

    auto *tools = new QVBoxLayout;
    m_claudeLine = secondaryLabel(QString());
    m_codexLine = secondaryLabel(QString());
    m_claudeLine->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_codexLine->setTextInteractionFlags(Qt::TextSelectableByMouse);
    tools->addWidget(m_claudeLine);
    tools->addWidget(m_codexLine);
    layout->addWidget(section(QStringLiteral("このPCのAI（Claude Code・Codex）"), tools));
    layout->addStretch();
}

// Starts two independent reads and emits loaded() when both are done. The webhook is read only
// until its field has been enabled; from then on the field itself holds the newest text, and
// another read could undo typing. The AI tools are looked up on each call, so one installed
// meanwhile shows up.
void SlackClaudeSettings::reload()
{
    m_pendingLoads = 2;
    // Counts down on the GUI thread, where both watchers deliver, so the counter needs no lock.
    // Whichever read ends last takes it from 1 to 0 and emits.
    auto settle = [this] {
        if (--m_pendingLoads == 0)
            emit loaded();
    };
    if (!m_webhook->isEnabled()) {
        auto *webhook = new QFutureWatcher<QString>(this);
        connect(webhook, &QFutureWatcher<QString>::finished, this, [this, webhook, settle] {
            webhook->deleteLater();
            {
                const QSignalBlocker blocker(m_webhook);
                m_webhook->setText(webhook->result());
            }
            m_webhook->setEnabled(true);
            settle();
        });
        // lastWrite is asked here, on the GUI thread, but the waiting happens in the pool, so a
        // slow write doesn't freeze the window. Without the wait the read could return the URL
        // from before that write.
        webhook->setFuture(QtConcurrent::run(pools::files(), [prior = SerialSecretWriter::lastWrite(kSlackWebhookAccount)]() mutable {
            prior.waitForFinished();
            return slackWebhookURL();
        }));
    } else {
        // With no webhook read to wait for, the count drops from 2 to 1, and the tool lookup alone
        // brings it to 0.
        --m_pendingLoads;
    }
    auto *lines = new QFutureWatcher<ToolLines>(this);
    // Connected before setFuture, so that a lookup which ends at once is still noticed.
    connect(lines, &QFutureWatcher<ToolLines>::finished, this, [this, lines, settle] {
        lines->deleteLater();
        m_claudeLine->setText(lines->result().claude);
        m_codexLine->setText(lines->result().codex);
        settle();
    });
    lines->setFuture(QtConcurrent::run(pools::files(), toolLines));
}

// -- Notion --

NotionSettings::NotionSettings(QWidget *parent)
    : QWidget(parent), m_writer(new SerialSecretWriter(kNotionTokenAccount, this))
{
    // After a write the store is read again, so the placeholder reports what is really stored
    // rather than what was typed.
    connect(m_writer, &SerialSecretWriter::settled, this, &NotionSettings::readSaved);
    auto *layout = new QVBoxLayout(this);
    auto *notion = new QVBoxLayout;
    m_token = new QLineEdit;
    m_token->setEchoMode(QLineEdit::Password);
    m_token->setEnabled(false);
    // An empty field saves nothing: Return there must not delete the stored token.
    connect(m_token, &QLineEdit::returnPressed, this, [this] {
        if (!m_token->text().isEmpty())
            saveToken();
    });
    notion->addWidget(m_token);
    m_save = new QPushButton(QStringLiteral("トークンを保存"));
    m_save->setAutoDefault(false);
    m_save->setEnabled(false);
    connect(m_token, &QLineEdit::textChanged, this, [this](const QString &text) { m_save->setEnabled(!text.isEmpty()); });
    connect(m_save, &QPushButton::clicked, this, &NotionSettings::saveToken);
    notion->addWidget(m_save, 0, Qt::AlignLeft);
    m_database = new QLineEdit(Settings::stringValue(QStringLiteral("notionDatabase")));
    connect(m_database, &QLineEdit::textEdited, this,
            [](const QString &text) { Settings::setValue(QStringLiteral("notionDatabase"), text); });
    notion->addLayout(labelledField(QStringLiteral("データベースID（データベースのURLの32文字）"), m_database));
    notion->addWidget(secondaryLabel(
        QStringLiteral("トークンはこのPCのキーリングにしまいます。Notion 側で、そのデータベースをインテグレーションに共有しておいてく"
                       "ださい。題名・日付・タグ（複数選択）の項目があれば自動で埋めます。"),
        TextStyle::Caption));
    layout->addWidget(section(QStringLiteral("Notion のデータベースに議事録のページを作る"), notion));
    layout->addStretch();
    // Sets the placeholder for the time before the first read returns; the field is still disabled
    // then.
    setSaved(false);
}

void NotionSettings::setSaved(bool saved)
{
    m_saved = saved;
    m_token->setPlaceholderText(saved ? QStringLiteral("トークンは保存済み（変えるときだけ入れる）")
                                      : QStringLiteral("インテグレーションのトークン（secret_… / ntn_…）"));
    emit savedChanged();
}

// Learns whether a token is stored and never puts the token itself in the field. Both reload() and
// a settled write come here, so reads can overlap; each takes a new number. If read 3 is still
// running when read 4 starts, the result of 3 is dropped and only 4 enables the field and sets the
// state.
void NotionSettings::readSaved()
{
    const int generation = ++m_generation;
    auto *watcher = new QFutureWatcher<std::optional<QString>>(this);
    connect(watcher, &QFutureWatcher<std::optional<QString>>::finished, this, [this, watcher, generation] {
        watcher->deleteLater();
        // Only the newest read counts: an older one may predate a save.
        if (generation != m_generation)
            return;
        const auto value = watcher->result();
        m_token->setEnabled(true);
        // A failed or missing read and an empty token both count as not saved.
        setSaved(value && !value->isEmpty());
    });
    // A window closed while saving may still be writing the token.
    watcher->setFuture(QtConcurrent::run(pools::files(), [prior = SerialSecretWriter::lastWrite(kNotionTokenAccount)]() mutable {
        prior.waitForFinished();
        return keychainRead(kNotionTokenAccount);
    }));
}

void NotionSettings::reload()
{
    readSaved();
}

// The text is copied before the field is cleared. Clearing also disables the save button through
// textChanged, so a second click can't send an empty token.
void NotionSettings::saveToken()
{
    const QString token = m_token->text();
    m_token->clear();
    m_writer->write(token);
}

// -- The window --

SettingsView::SettingsView(WhisperModelDownloader &downloader, QWidget *parent) : QWidget(parent)
{
    setWindowTitle(QStringLiteral("設定"));
    auto *layout = new QVBoxLayout(this);
    m_tabs = new QTabWidget;
    m_general = new GeneralSettings(downloader);
    m_slack = new SlackClaudeSettings;
    m_notion = new NotionSettings;
    const Label general = makeLabel(QStringLiteral("一般"), QStringLiteral("gearshape"));
    m_tabs->addTab(m_general, general.icon, general.text);
    const Label slack = makeLabel(QStringLiteral("Slack・Claude"), QStringLiteral("paperplane"));
    m_tabs->addTab(fixedWidth(m_slack, 600), slack.icon, slack.text);
    const Label notion = makeLabel(QStringLiteral("Notion"), QStringLiteral("doc.text"));
    m_tabs->addTab(fixedWidth(m_notion, 600), notion.icon, notion.text);
    const Label automation = makeLabel(QStringLiteral("自動化"), QStringLiteral("gearshape.2"));
    m_tabs->addTab(new AutomationSettingsView, automation.icon, automation.text);
    layout->addWidget(m_tabs);
}

// Runs on each showing, not just the first, so both reloads have to bear being repeated. The base
// class handles the event first.
void SettingsView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    m_slack->reload();
    m_notion->reload();
}

// Keeps at most one settings window. Closing deletes it, which resets the QPointer, so the next
// call builds a new one with settings read afresh; while it is open, a call only brings it to the
// front. The returned pointer is therefore good only until the window closes.
SettingsView *SettingsView::showWindow()
{
    static QPointer<SettingsView> window;
    if (!window) {
        window = new SettingsView(WhisperModelDownloader::shared());
        window->setAttribute(Qt::WA_DeleteOnClose);
    }
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

} // namespace vintrel
