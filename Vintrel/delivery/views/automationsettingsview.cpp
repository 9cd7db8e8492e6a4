#include "automationsettingsview.h"

#include "Vintrel/detail/Components/theme.h"
#include "Vintrel/delivery/webhooksecret.h"
#include "Vintrel/shared/settings.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QListWidget>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace vintrel {

namespace {
const QString kRulesKey = QStringLiteral("automationRules");

// One row of the list: the name, and "止めている" at the trailing edge.
class RuleRow : public QWidget {
public:
    explicit RuleRow(QWidget *parent = nullptr) : QWidget(parent)
    {
        auto *row = new QHBoxLayout(this);
        row->setContentsMargins(6, 3, 6, 3);
        m_name = new QLabel(this);
        m_name->setTextFormat(Qt::PlainText);
        m_off = new QLabel(QStringLiteral("止めている"), this);
        m_off->setFont(textStyleFont(TextStyle::Caption));
        QPalette p = m_off->palette();
        p.setColor(QPalette::WindowText, secondaryText(p));
        m_off->setPalette(p);
        row->addWidget(m_name, 1);
        row->addWidget(m_off);
    }
    void show(const AutomationRule &rule)
    {
        // Long names end in "…" instead of pushing the row wider.
        m_name->setText(m_name->fontMetrics().elidedText(rule.name, Qt::ElideRight, 130));
        m_name->setToolTip(rule.name.toHtmlEscaped());
        m_off->setVisible(!rule.enabled);
    }
    QLabel *m_name;
    QLabel *m_off;
};

QLineEdit *lineEdit(QWidget *parent)
{
    auto *e = new QLineEdit(parent);
    // Wide enough that a long label goes above its field instead of squeezing it.
    e->setMinimumWidth(220);
    return e;
}
} // namespace

AutomationSettingsView::~AutomationSettingsView()
{
    if (m_moveSecrets->isActive())
        moveWebhookURLsToSecretStore();
}

AutomationSettingsView::AutomationSettingsView(QWidget *parent) : QWidget(parent)
{
    m_moveSecrets = new QTimer(this);
    m_moveSecrets->setSingleShot(true);
    m_moveSecrets->setInterval(1500);
    connect(m_moveSecrets, &QTimer::timeout, this, [] { moveWebhookURLsToSecretStore(); });
    const StoredAutomationRules stored = readStoredAutomationRules();
    m_rules = stored.rules;
    m_damaged = stored.damaged;
    m_storedText = stored.storedText;

    setFixedSize(640, 460);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    // Left column: the list and the +/- buttons.
    auto *left = new QWidget(this);
    left->setFixedWidth(180);
    auto *leftColumn = new QVBoxLayout(left);
    leftColumn->setContentsMargins(0, 0, 0, 0);
    leftColumn->setSpacing(0);
    m_list = new QListWidget(left);
    m_list->setAccessibleName(QStringLiteral("ルール"));
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    leftColumn->addWidget(m_list, 1);
    auto *buttons = new QHBoxLayout;
    buttons->setContentsMargins(6, 6, 6, 6);
    buttons->setSpacing(6);
    m_add = new QToolButton(left);
    m_add->setAutoRaise(true);
    m_add->setText(QStringLiteral("＋"));
    m_add->setIcon(systemIcon(QStringLiteral("plus")));
    m_add->setToolTip(QStringLiteral("ルールを足す"));
    m_remove = new QToolButton(left);
    m_remove->setAutoRaise(true);
    m_remove->setText(QStringLiteral("−"));
    m_remove->setIcon(systemIcon(QStringLiteral("minus")));
    m_remove->setToolTip(QStringLiteral("選んだルールを消す"));
    buttons->addWidget(m_add);
    buttons->addWidget(m_remove);
    buttons->addStretch(1);
    leftColumn->addLayout(buttons);
    row->addWidget(left);

    auto *divider = new QFrame(this);
    divider->setFrameShape(QFrame::VLine);
    divider->setFrameShadow(QFrame::Sunken);
    row->addWidget(divider);

    // Right side: the warning about a damaged stored list, then the form or the hint.
    auto *right = new QWidget(this);
    auto *rightColumn = new QVBoxLayout(right);
    rightColumn->setContentsMargins(0, 0, 0, 0);
    rightColumn->setSpacing(0);
    m_warning = new QLabel(right);
    m_warning->setWordWrap(true);
    m_warning->setTextFormat(Qt::PlainText);
    m_warning->setContentsMargins(12, 8, 12, 8);
    {
        QPalette p = m_warning->palette();
        p.setColor(QPalette::WindowText, recordingRed());
        m_warning->setPalette(p);
    }
    m_warning->setText(QStringLiteral("保存されていたルールの一部が読めませんでした。読めたルールだけを表示しています。"
                                      "何か変えるまで、保存されている内容はそのままです（変えたときは元の内容を控えとして残します）。"));
    m_warning->setVisible(m_damaged);
    rightColumn->addWidget(m_warning);

    m_right = new QStackedWidget(right);
    m_placeholder = new QLabel(QStringLiteral("左の＋でルールを作ります"), m_right);
    m_placeholder->setAlignment(Qt::AlignCenter);
    {
        QPalette p = m_placeholder->palette();
        p.setColor(QPalette::WindowText, secondaryText(p));
        m_placeholder->setPalette(p);
    }
    m_right->addWidget(m_placeholder);

    auto *scroll = new QScrollArea(m_right);
    scroll->setAccessibleName(QStringLiteral("ルールの中身"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A bar that comes and goes leaves the form wider than the viewport.
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_form = new QWidget(scroll);
    auto *formColumn = new QVBoxLayout(m_form);
    formColumn->setContentsMargins(12, 8, 12, 8);
    formColumn->setSpacing(6);

    auto *top = new QFormLayout;
    top->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    top->setVerticalSpacing(4);
    m_name = lineEdit(m_form);
    top->addRow(QStringLiteral("名前"), m_name);
    m_enabled = new QCheckBox(QStringLiteral("このルールを使う"), m_form);
    top->addRow(m_enabled);
    formColumn->addLayout(top);

    auto *conditions = new QGroupBox(QStringLiteral("条件（空の項目は見ない。全部空なら、すべての会議）"), m_form);
    auto *conditionsForm = new QFormLayout(conditions);
    conditionsForm->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    conditionsForm->setRowWrapPolicy(QFormLayout::WrapLongRows);
    conditionsForm->setVerticalSpacing(4);
    m_folder = lineEdit(conditions);
    m_tag = lineEdit(conditions);
    m_title = lineEdit(conditions);
    m_domain = lineEdit(conditions);
    conditionsForm->addRow(QStringLiteral("フォルダが"), m_folder);
    conditionsForm->addRow(QStringLiteral("タグに含む"), m_tag);
    conditionsForm->addRow(QStringLiteral("題名に含む"), m_title);
    conditionsForm->addRow(QStringLiteral("参加者のメールのドメイン（例 example.co.jp）"), m_domain);
    formColumn->addWidget(conditions);

    auto *destinations = new QGroupBox(QStringLiteral("まとめができたら送る先"), m_form);
    auto *destinationsForm = new QFormLayout(destinations);
    destinationsForm->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    destinationsForm->setRowWrapPolicy(QFormLayout::WrapAllRows);
    destinationsForm->setVerticalSpacing(4);
    m_toSlackWebhook = new QCheckBox(QStringLiteral("Slack（設定の Webhook）"), destinations);
    m_slackChannel = lineEdit(destinations);
    m_webhook = lineEdit(destinations);
    m_toNotion = new QCheckBox(QStringLiteral("Notion（設定のデータベース）"), destinations);
    destinationsForm->addRow(m_toSlackWebhook);
    destinationsForm->addRow(QStringLiteral("Slack のチャンネルID（Claude Code の Slack 連携）"), m_slackChannel);
    destinationsForm->addRow(QStringLiteral("Webhook の URL（https://…、Zapier・Make など）"), m_webhook);
    destinationsForm->addRow(m_toNotion);
    formColumn->addWidget(destinations);

    m_confirm = new QCheckBox(QStringLiteral("送る前に確かめる"), m_form);
    formColumn->addWidget(m_confirm);
    formColumn->addStretch(1);
    scroll->setWidget(m_form);
    m_right->addWidget(scroll);
    rightColumn->addWidget(m_right, 1);
    row->addWidget(right, 1);

    for (int i = 0; i < m_rules.size(); ++i) {
        auto *item = new QListWidgetItem(m_list);
        item->setData(Qt::UserRole, m_rules[i].id);
        auto *w = new RuleRow(m_list);
        item->setSizeHint(w->sizeHint());
        m_list->setItemWidget(item, w);
        refreshRow(i);
    }

    connect(m_add, &QToolButton::clicked, this, &AutomationSettingsView::addRule);
    connect(m_remove, &QToolButton::clicked, this, &AutomationSettingsView::removeRule);
    // The selection, not the current row: focus alone makes a row current
    // without choosing it.
    connect(m_list, &QListWidget::itemSelectionChanged, this, [this] {
        const QList<QListWidgetItem *> chosen = m_list->selectedItems();
        const int row = chosen.isEmpty() ? -1 : m_list->row(chosen.first());
        if (row >= 0 && row < m_rules.size())
            m_selected = m_rules[row].id;
        else
            m_selected.reset();
        showSelected();
    });

    // Each keystroke and toggle edits the selected rule in place and stores
    // the list; the list and the form are not rebuilt, so focus stays put.
    auto text = [this](QLineEdit *field, QString AutomationRule::*member) {
        connect(field, &QLineEdit::textEdited, this,
                [this, member](const QString &t) { editSelected([&](AutomationRule &r) { r.*member = t; }); });
    };
    text(m_name, &AutomationRule::name);
    text(m_folder, &AutomationRule::folder);
    text(m_tag, &AutomationRule::tag);
    text(m_title, &AutomationRule::titleContains);
    text(m_domain, &AutomationRule::domain);
    text(m_slackChannel, &AutomationRule::slackChannelID);
    text(m_webhook, &AutomationRule::webhookURL);
    auto toggle = [this](QCheckBox *box, bool AutomationRule::*member) {
        connect(box, &QCheckBox::toggled, this,
                [this, member](bool on) { editSelected([&](AutomationRule &r) { r.*member = on; }); });
    };
    toggle(m_enabled, &AutomationRule::enabled);
    toggle(m_toSlackWebhook, &AutomationRule::toSlackWebhook);
    toggle(m_toNotion, &AutomationRule::toNotion);
    toggle(m_confirm, &AutomationRule::confirm);

    showSelected();
}

void AutomationSettingsView::select(const std::optional<QUuid> &id)
{
    const int row = id ? indexOf(*id) : -1;
    m_list->setCurrentRow(row);
    if (row < 0) {
        m_list->clearSelection();
        m_selected.reset();
        showSelected();
    }
}

int AutomationSettingsView::indexOf(const QUuid &id) const
{
    for (int i = 0; i < m_rules.size(); ++i) {
        if (m_rules[i].id == id)
            return i;
    }
    return -1;
}

void AutomationSettingsView::showSelected()
{
    const int row = m_selected ? indexOf(*m_selected) : -1;
    m_remove->setEnabled(m_selected.has_value());
    if (row < 0) {
        m_right->setCurrentWidget(m_placeholder);
        return;
    }
    fillForm(m_rules[row]);
    m_right->setCurrentIndex(1);
}

void AutomationSettingsView::fillForm(const AutomationRule &rule)
{
    // Filling the controls must not count as an edit.
    const QList<QWidget *> controls = {m_name, m_enabled, m_folder, m_tag, m_title, m_domain,
                                       m_toSlackWebhook, m_slackChannel, m_webhook, m_toNotion, m_confirm};
    QList<std::shared_ptr<QSignalBlocker>> blockers;
    for (QWidget *w : controls)
        blockers << std::make_shared<QSignalBlocker>(w);
    m_name->setText(rule.name);
    m_enabled->setChecked(rule.enabled);
    m_folder->setText(rule.folder);
    m_tag->setText(rule.tag);
    m_title->setText(rule.titleContains);
    m_domain->setText(rule.domain);
    m_toSlackWebhook->setChecked(rule.toSlackWebhook);
    m_slackChannel->setText(rule.slackChannelID);
    m_webhook->setText(rule.webhookURL);
    m_toNotion->setChecked(rule.toNotion);
    m_confirm->setChecked(rule.confirm);
    for (QLineEdit *e : {m_name, m_folder, m_tag, m_title, m_domain, m_slackChannel, m_webhook})
        e->setCursorPosition(0);
}

void AutomationSettingsView::editSelected(const std::function<void(AutomationRule &)> &change)
{
    const int row = m_selected ? indexOf(*m_selected) : -1;
    if (row < 0)
        return;
    change(m_rules[row]);
    refreshRow(row);
    store();
}

void AutomationSettingsView::refreshRow(int row)
{
    QListWidgetItem *item = m_list->item(row);
    if (!item)
        return;
    if (auto *w = static_cast<RuleRow *>(m_list->itemWidget(item)))
        w->show(m_rules[row]);
}

void AutomationSettingsView::addRule()
{
    AutomationRule rule;
    m_rules << rule;
    auto *item = new QListWidgetItem(m_list);
    item->setData(Qt::UserRole, rule.id);
    auto *w = new RuleRow(m_list);
    item->setSizeHint(w->sizeHint());
    m_list->setItemWidget(item, w);
    refreshRow(m_rules.size() - 1);
    store();
    m_list->setCurrentRow(m_rules.size() - 1);
}

void AutomationSettingsView::removeRule()
{
    if (!m_selected)
        return;
    const QUuid id = *m_selected;
    {
        const QSignalBlocker block(m_list);
        for (int i = m_rules.size() - 1; i >= 0; --i) {
            if (m_rules[i].id == id) {
                m_rules.removeAt(i);
                delete m_list->takeItem(i);
            }
        }
        m_list->setCurrentRow(-1);
        m_list->clearSelection();
    }
    m_selected.reset();
    showSelected();
    store();
}

void AutomationSettingsView::store()
{
    // The first write over a list that did not read whole keeps its text.
    if (m_damaged && !m_written)
        Settings::setValue(kAutomationRulesBackupKey, m_storedText);
    m_written = true;
    saveAutomationRules(m_rules);
    // A URL typed goes into the secret store once typing pauses; the settings
    // then keep its mask.
    m_moveSecrets->start();
    if (m_damaged)
        m_warning->setText(QStringLiteral("保存されていたルールの一部が読めませんでした。元の内容は設定の控えに残しています。"));
    emit saved();
}

} // namespace vintrel
