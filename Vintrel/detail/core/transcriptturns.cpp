#include "transcriptturns.h"

#include "Vintrel/shared/text.h"

#include <QRegularExpression>

namespace vintrel {

namespace {

// "(*ANY)" makes "." stop at, and "$" also match before, any line break,
// as the patterns were written for; Unicode properties give "\d" and "\s"
// their full meaning (full-width digits, ideographic space).
// The name's limit of 20 is in UTF-16 units, which PCRE does not count
// (it counts code points): the length is checked after the match. The name
// runs from the first non-space up to the colon, so no shorter match exists.
constexpr qsizetype kMaxSpeakerUnits = 20;

const QRegularExpression &speakerPattern()
{
    static const QRegularExpression re(QStringLiteral("(*ANY)^\\[(\\d+):(\\d{2})\\]\\s*([^：:\\s]+)[：:](.*)$"),
                                       QRegularExpression::UseUnicodePropertiesOption);
    return re;
}

const QRegularExpression &timedPattern()
{
    static const QRegularExpression re(QStringLiteral("(*ANY)^\\[(\\d+):(\\d{2})\\]\\s*(.*)$"),
                                       QRegularExpression::UseUnicodePropertiesOption);
    return re;
}

// Digits of any script read one by one ("０３" is 3; QString::toInt would give 0).
double digitsValue(QStringView digits)
{
    double value = 0;
    for (QChar c : digits)
        value = value * 10 + c.digitValue();
    return value;
}

double seconds(const QRegularExpressionMatch &m)
{
    return digitsValue(m.capturedView(1)) * 60 + digitsValue(m.capturedView(2));
}

} // namespace

QList<TranscriptTurn> transcriptTurns(const QString &text)
{
    QList<TranscriptTurn> turns;
    const QStringList lines = text.split(u'\n');
    for (const QString &line : lines) {
        if (trimBlanks(line).isEmpty())
            continue;
        const QRegularExpressionMatch speaker = speakerPattern().match(line);
        if (speaker.hasMatch() && speaker.capturedLength(3) <= kMaxSpeakerUnits) {
            turns.append({seconds(speaker), speaker.captured(3), speaker.captured(4)});
            continue;
        }
        const QRegularExpressionMatch timed = timedPattern().match(line);
        if (timed.hasMatch()) {
            turns.append({seconds(timed), std::nullopt, timed.captured(3)});
            continue;
        }
        QStringList pieces;
        for (const QString &piece : line.split(u'。')) {
            const QString trimmed = trimBlanks(piece);
            if (!trimmed.isEmpty())
                pieces.append(trimmed);
        }
        for (qsizetype i = 0; i < pieces.size(); i += 3) {
            QString group;
            for (qsizetype j = i; j < qMin(i + 3, pieces.size()); ++j)
                group += pieces.at(j) + u'。';
            turns.append({std::nullopt, std::nullopt, group});
        }
    }
    return turns;
}

} // namespace vintrel
