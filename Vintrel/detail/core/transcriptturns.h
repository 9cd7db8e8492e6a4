#pragma once
// A transcript text read back as displayed turns: a speaker with a start
// time, a time alone, or sentences of an untimed line.
#include <QList>
#include <QString>
#include <optional>

namespace vintrel {

struct TranscriptTurn {
    std::optional<double> sec; // start in seconds; absent for untimed text
    std::optional<QString> who; // the speaker; only together with sec
    QString text;

    bool operator==(const TranscriptTurn &) const = default;
};

// The turns of a transcript in display order. Each line gives its own turns;
// blank lines give none; an untimed line is cut into groups of three sentences.
QList<TranscriptTurn> transcriptTurns(const QString &text);

} // namespace vintrel
