#pragma once
// The history of questions over all recordings, kept in the setting
// "askHistory": a JSON array of {"q", "a", "at"} objects, newest first.
#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

namespace vintrel {

struct AskQA {
    QString q;
    QString a;
    QDateTime at;

    bool operator==(const AskQA &other) const { return q == other.q && a == other.a && at == other.at; }
};

inline constexpr int kAskHistoryKept = 50;
inline constexpr int kAskHistoryListed = 20;

// The stored history; a missing, empty or damaged value gives the empty list.
QList<AskQA> decodeAskHistory(const QByteArray &json);
// Compact JSON with "at" as seconds since 2001.
QByteArray encodeAskHistory(const QList<AskQA> &history);
// The entry in front of the history, cut to the newest kAskHistoryKept.
QList<AskQA> prependAskHistory(const QList<AskQA> &history, const AskQA &entry);

// The history as stored in the settings now.
QList<AskQA> storedAskHistory();
// Adds an answer to the history as stored at this moment (not as it was when
// the question started, so that answers arriving in any order all stay).
void recordAskAnswer(const QString &question, const QString &answer, const QDateTime &at);

// The tool a question goes to: "codex" without Claude Code, "claude" without
// Codex, else the stored choice.
QString resolvedAskEngine(bool claudeFound, bool codexFound, const QString &stored);

} // namespace vintrel
