#include "automationconfirmview.h"

#include "Vintrel/delivery/automationrunner.h"
#include "Vintrel/detail/Components/theme.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <memory>

namespace vintrel {

namespace {
QLabel *secondaryLabel(const QString &text, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, secondaryText(p));
    l->setPalette(p);
    return l;
}

// One send: the ticked rules and what they send, copied when it starts, so
// it needs nothing of the sheet.
struct ConfirmRun {
    QList<AutomationRule> rules;
    Recording recording;
    QString summary;
    DoneCallback done;
    QPointer<AutomationConfirmView> sheet;
    QStringList lines;
};

void runFrom(const std::shared_ptr<ConfirmRun> &run, int index)
{
    if (index >= run->rules.size()) {
        run->done(run->lines.isEmpty() ? QStringLiteral("送りませんでした") : run->lines.join(QStringLiteral("／")));
        if (run->sheet)
            run->sheet->accept();
        return;
    }
    // The application, not the sheet, receives the result: closing the sheet
    // does not stop the remaining rules.
    runAutomationRule(run->rules[index], run->recording, run->summary)
        .then(QCoreApplication::instance(), [run, index](const QStringList &lines) {
            run->lines << lines;
            runFrom(run, index + 1);
        });
}
} // namespace

AutomationConfirmView::AutomationConfirmView(const QList<AutomationRule> &rules, const Recording &recording,
                                             const QString &summary, const DoneCallback &done, QWidget *parent)
    : QDialog(parent), m_rules(rules), m_recording(recording), m_summary(summary), m_done(done)
{
    setWindowTitle(QStringLiteral("自動化"));
    setFixedWidth(560);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(12);

    auto *heading = new QLabel(QStringLiteral("自動化：まとめを送りますか？"), this);
    QFont headingFont = heading->font();
    headingFont.setPointSizeF(headingFont.pointSizeF() * 1.4);
    headingFont.setBold(true);
    heading->setFont(headingFont);
    column->addWidget(heading);

    column->addWidget(secondaryLabel(QStringLiteral("「") + recording.title
                                         + QStringLiteral("」が次のルールに当てはまりました。送るものにチェックを入れてください。"),
                                     this));

    for (const AutomationRule &rule : m_rules) {
        auto *row = new QHBoxLayout;
        row->setSpacing(8);
        auto *box = new QCheckBox(this);
        box->setAccessibleName(rule.name);
        auto *labels = new QVBoxLayout;
        labels->setSpacing(2);
        auto *name = new QLabel(rule.name, this);
        name->setTextFormat(Qt::PlainText);
        name->setWordWrap(true);
        QFont bold = name->font();
        bold.setBold(true);
        name->setFont(bold);
        auto *destinations = secondaryLabel(
            QStringLiteral("送り先：") + rule.destinationLabels().join(QStringLiteral("、")), this);
        destinations->setFont(textStyleFont(TextStyle::Callout));
        labels->addWidget(name);
        labels->addWidget(destinations);
        row->addWidget(box, 0, Qt::AlignTop);
        row->addLayout(labels, 1);
        column->addLayout(row);
        // Clicking the texts ticks the box too, as a label of the box would.
        for (QLabel *l : {name, destinations})
            l->setBuddy(box);
        const QUuid id = rule.id;
        connect(box, &QCheckBox::toggled, this, [this, id](bool on) {
            if (on)
                m_on.insert(id);
            else
                m_on.remove(id);
            refresh();
        });
        m_boxes << box;
    }

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_cancel = new QPushButton(QStringLiteral("送らない"), this);
    m_send = new QPushButton(QStringLiteral("チェックしたものを送る"), this);
    // Return sends nothing: no button here is the default.
    m_cancel->setAutoDefault(false);
    m_send->setAutoDefault(false);
    m_send->setDefault(false);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_send);
    column->addLayout(buttons);

    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_send, &QPushButton::clicked, this, &AutomationConfirmView::send);
    refresh();
}

AutomationConfirmView *AutomationConfirmView::present(QWidget *parent, const QList<AutomationRule> &rules,
                                                      const Recording &recording, const QString &summary,
                                                      QObject *doneContext, DoneCallback::Function done)
{
    auto *sheet = new AutomationConfirmView(rules, recording, summary, DoneCallback(doneContext, std::move(done)),
                                            parent ? parent->window() : nullptr);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    // The sheet belongs to the pane: it goes with it (a send already started goes on).
    if (doneContext)
        connect(doneContext, &QObject::destroyed, sheet, &QDialog::reject);
    sheet->open();
    return sheet;
}

void AutomationConfirmView::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    if (m_shownOnce)
        return;
    m_shownOnce = true;
    for (QCheckBox *box : m_boxes)
        box->setChecked(true);
    refresh();
}

void AutomationConfirmView::refresh()
{
    m_send->setText(m_running ? QStringLiteral("送っています…") : QStringLiteral("チェックしたものを送る"));
    m_send->setEnabled(!m_running && !m_on.isEmpty());
}

void AutomationConfirmView::send()
{
    if (m_running || m_on.isEmpty())
        return;
    m_running = true;
    for (QCheckBox *box : m_boxes)
        box->setEnabled(false);
    refresh();
    auto run = std::make_shared<ConfirmRun>();
    for (const AutomationRule &rule : m_rules) {
        if (m_on.contains(rule.id))
            run->rules << rule;
    }
    run->recording = m_recording;
    run->summary = m_summary;
    run->done = m_done;
    run->sheet = this;
    runFrom(run, 0);
}

} // namespace vintrel
