#pragma once
// The five fixed summary forms, the prompt the command-line engines get, and
// the clean-up of a stored summary before it is shown.
#include <QList>
#include <QString>
#include <QStringList>

namespace vintrel {

struct Recording;

struct SummaryTemplate {
    QString name;
    QString body;
};

// In the order every list of templates shows them.
const QList<SummaryTemplate> &summaryTemplates();
QStringList summaryTemplateNames();

// The body of the template named exactly `name`; that of "録音メモ" when none matches.
QString templateBody(const QString &name);

// The prompt for Claude Code, Codex and the web-AI hand-off. `extra` is the
// meeting's context block, inserted unchanged (may be empty).
QString summaryPrompt(const QString &templateName, const QString &transcript, const QString &extra);

// Drops a copied title line and the bracketed explanations of copied headings.
QString cleanSummary(const QString &summary, const QString &templateName);

// Template names, in table order, whose summary file exists in the recording's folder.
QStringList savedSummaryNames(const Recording &recording);

} // namespace vintrel
