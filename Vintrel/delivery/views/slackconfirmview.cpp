#include "slackconfirmview.h"

#include "Vintrel/delivery/slackdelivery.h"
#include "Vintrel/detail/Components/theme.h"
#include "Vintrel/shared/settings.h"
#include "Vintrel/transcription/airunners.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace vintrel {

namespace {
const QString kLastChannel = QStringLiteral("slackLastChannel");
const QString kWebhook = QStringLiteral("webhook");
const QString kDefault = QStringLiteral("default");
} // namespace

SlackConfirmView::SlackConfirmView(const QString &text, const DoneCallback &done, QWidget *parent)
    : QDialog(parent), m_text(text), m_done(done)
{
    setWindowTitle(QStringLiteral("Slackに送る"));
    setFixedWidth(660);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(12);

    auto *heading = new QLabel(QStringLiteral("Slackに送る"), this);
    QFont headingFont = heading->font();
    headingFont.setPointSizeF(headingFont.pointSizeF() * 1.4);
    headingFont.setBold(true);
    heading->setFont(headingFont);
    column->addWidget(heading);

    // Destination: the picker when Claude Code is there, else the settings' label.
    m_pickerRow = new QWidget(this);
    auto *pickerRow = new QHBoxLayout(m_pickerRow);
    pickerRow->setContentsMargins(0, 0, 0, 0);
    pickerRow->setSpacing(8);
    auto *pickerLabel = new QLabel(QStringLiteral("送り先"), m_pickerRow);
    m_picker = new QComboBox(m_pickerRow);
    m_picker->setMaximumWidth(420);
    m_picker->setMinimumWidth(240);
    m_picker->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    pickerLabel->setBuddy(m_picker);
    m_spinner = new QProgressBar(m_pickerRow);
    m_spinner->setRange(0, 0);
    m_spinner->setTextVisible(false);
    m_spinner->setFixedSize(60, 12);
    m_reload = new QPushButton(QStringLiteral("読み直す"), m_pickerRow);
    m_reload->setAutoDefault(false);
    pickerRow->addWidget(pickerLabel);
    pickerRow->addWidget(m_picker, 1);
    pickerRow->addWidget(m_spinner);
    pickerRow->addWidget(m_reload);
    pickerRow->addStretch(0);
    column->addWidget(m_pickerRow);

    m_destination = new QLabel(this);
    m_destination->setTextFormat(Qt::PlainText);
    m_destination->setWordWrap(true);
    {
        QPalette p = m_destination->palette();
        p.setColor(QPalette::WindowText, secondaryText(p));
        m_destination->setPalette(p);
    }
    column->addWidget(m_destination);

    m_textView = new QPlainTextEdit(this);
    m_textView->setReadOnly(true);
    m_textView->setAccessibleName(QStringLiteral("送る文面"));
    m_textView->setPlainText(m_text);
    m_textView->setFixedHeight(300);
    m_textView->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_textView->document()->setDocumentMargin(8);
    m_textView->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // The sheet opens with the destination in focus, not a caret in the text.
    m_textView->setFocusPolicy(Qt::ClickFocus);
    m_textView->setStyleSheet(QStringLiteral("QPlainTextEdit { border-radius: 6px; }"));
    column->addWidget(m_textView);

    m_errorLabel = new QLabel(this);
    m_errorLabel->setTextFormat(Qt::PlainText);
    m_errorLabel->setWordWrap(true);
    m_errorLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    {
        QPalette p = m_errorLabel->palette();
        p.setColor(QPalette::WindowText, Qt::red);
        m_errorLabel->setPalette(p);
    }
    column->addWidget(m_errorLabel);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_cancel = new QPushButton(QStringLiteral("やめる"), this);
    m_send = new QPushButton(QStringLiteral("この内容で送る"), this);
    // Return must never post: no button of this sheet is the default.
    m_cancel->setAutoDefault(false);
    m_send->setAutoDefault(false);
    m_send->setDefault(false);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_send);
    column->addLayout(buttons);

    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_send, &QPushButton::clicked, this, &SlackConfirmView::send);
    connect(m_reload, &QPushButton::clicked, this, &SlackConfirmView::reload);
    connect(m_picker, &QComboBox::currentIndexChanged, this, [this](int index) {
        m_selected = m_picker->itemData(index).toString();
        refresh();
    });

    m_hasClaude = findClaude().has_value();
    refresh();
}

SlackConfirmView *SlackConfirmView::present(QWidget *parent, const QString &text, QObject *doneContext,
                                            DoneCallback::Function done)
{
    auto *sheet = new SlackConfirmView(text, DoneCallback(doneContext, std::move(done)),
                                       parent ? parent->window() : nullptr);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    // The sheet belongs to the pane: it goes with it (a send already started goes on).
    if (doneContext)
        connect(doneContext, &QObject::destroyed, sheet, &QDialog::reject);
    sheet->open();
    return sheet;
}

void SlackConfirmView::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    if (!m_started) {
        m_started = true;
        start();
    }
}

void SlackConfirmView::start()
{
    QPointer<SlackConfirmView> self(this);
    if (!m_hasClaude) {
        // Nothing to list: the settings' destination, when there is one.
        slackDestinationLabelAsync().then(this, [self](const std::optional<QString> &label) {
            if (!self)
                return;
            self->m_defaultLabel = label.value_or(QString());
            self->m_selected = label ? kDefault : QString();
            self->refresh();
            emit self->destinationsChanged();
        });
        return;
    }
    // The webhook check reads the secret store; the listing waits for it so
    // the fallback to the webhook is decided on a known answer.
    m_loading = true;
    refresh();
    slackWebhookConfiguredAsync().then(this, [self](bool configured) {
        if (!self)
            return;
        self->m_webhookConfigured = configured;
        self->fillPicker();
        self->loadChannels(false);
    });
}

void SlackConfirmView::reload()
{
    if (!m_hasClaude || m_loading)
        return;
    loadChannels(true);
}

void SlackConfirmView::loadChannels(bool refresh)
{
    m_loading = true;
    this->refresh();
    QPointer<SlackConfirmView> self(this);
    slackChannels(refresh).then(this, [self](const Result<QList<SlackChannel>> &result) {
        if (!self)
            return;
        SlackConfirmView &v = *self;
        if (result) {
            v.m_channels = *result;
            const auto isChannel = [&v](const QString &id) {
                return std::any_of(v.m_channels.begin(), v.m_channels.end(),
                                   [&id](const SlackChannel &c) { return c.id == id; });
            };
            const QString last = Settings::stringValue(kLastChannel);
            if (!v.m_selected.isEmpty() && (isChannel(v.m_selected) || v.m_selected == kWebhook)) {
                // keep the current choice
            } else if (!last.isEmpty() && isChannel(last)) {
                v.m_selected = last;
            } else if (v.m_webhookConfigured) {
                v.m_selected = kWebhook;
            } else if (!v.m_channels.isEmpty()) {
                v.m_selected = v.m_channels.first().id;
            } else {
                v.m_selected.clear();
            }
        } else {
            v.m_error = result.error().message;
            if (v.m_webhookConfigured)
                v.m_selected = kWebhook;
        }
        v.m_loading = false;
        v.fillPicker();
        v.refresh();
        emit v.destinationsChanged();
    });
}

void SlackConfirmView::fillPicker()
{
    const QSignalBlocker block(m_picker);
    m_picker->clear();
    if (m_webhookConfigured)
        m_picker->addItem(QStringLiteral("設定の Webhook"), kWebhook);
    for (const SlackChannel &c : m_channels)
        m_picker->addItem(c.name, c.id);
    m_picker->setCurrentIndex(m_picker->findData(m_selected));
}

void SlackConfirmView::refresh()
{
    m_pickerRow->setVisible(m_hasClaude);
    m_spinner->setVisible(m_loading);
    m_reload->setEnabled(!m_loading);
    m_destination->setVisible(!m_hasClaude && !m_defaultLabel.isEmpty());
    m_destination->setText(QStringLiteral("送り先：") + m_defaultLabel);
    m_errorLabel->setVisible(!m_error.isEmpty());
    m_errorLabel->setText(m_error);
    m_send->setText(m_sending ? QStringLiteral("送っています…") : QStringLiteral("この内容で送る"));
    m_send->setEnabled(!m_sending && !m_selected.isEmpty());
}

void SlackConfirmView::send()
{
    if (m_sending || m_selected.isEmpty())
        return;
    m_sending = true;
    m_error.clear();
    refresh();

    std::optional<SlackChannel> channel;
    if (m_selected != kWebhook && m_selected != kDefault) {
        for (const SlackChannel &c : m_channels) {
            if (c.id == m_selected) {
                channel = c;
                break;
            }
        }
    }
    // The send is not tied to the sheet: closing it meanwhile lets the post
    // finish, remember the channel and report through done.
    const QString selected = m_selected;
    const DoneCallback done = m_done;
    QPointer<SlackConfirmView> self(this);
    sendToSlack(m_text, channel)
        .then(QCoreApplication::instance(), [self, done, channel, selected](const Result<QString> &result) {
            if (result) {
                if (channel)
                    Settings::setValue(kLastChannel, selected);
                done(*result);
                if (self)
                    self->accept();
                return;
            }
            if (!self)
                return;
            self->m_error = result.error().message;
            self->m_sending = false;
            self->refresh();
        });
}

} // namespace vintrel
