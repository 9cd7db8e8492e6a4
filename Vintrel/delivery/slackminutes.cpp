#include "slackminutes.h"

#include "Vintrel/shared/dates.h"
#include "Vintrel/shared/text.h"

#include <QStringList>

namespace vintrel {

QString slackMarkdown(const QString &text)
{
    const QStringList lines = trimBlanksAndNewlines(text).split(u'\n');
    QStringList out;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QString line = trimBlanks(lines.at(i));
        line.replace(QStringLiteral("**"), QStringLiteral("*"));
        if (line.startsWith(QStringLiteral("# "))) {
            if (i == 0)
                continue; // the title line
            out << u'*' + line.mid(2) + u'*';
        } else if (line.startsWith(QStringLiteral("## "))) {
            if (!out.isEmpty() && !out.last().isEmpty())
                out << QString();
            out << u'*' + line.mid(3) + u'*';
        } else if (line.startsWith(QStringLiteral("- [ ] "))) {
            out << QStringLiteral("□ ") + line.mid(6);
        } else if (line.startsWith(QStringLiteral("- [x] "))) {
            out << QStringLiteral("■ ") + line.mid(6);
        } else if (line.startsWith(QStringLiteral("- "))) {
            out << QStringLiteral("• ") + line.mid(2);
        } else {
            out << line;
        }
    }
    while (!out.isEmpty() && out.first().isEmpty())
        out.removeFirst();
    return out.join(u'\n');
}

QString slackMinutesText(const Recording &recording, const QString &summary)
{
    // Abbreviated month, day, abbreviated weekday, hour with the locale's
    // AM/PM preference, minute; no year.
    const QString dateText = japaneseDate(recording.dateTime(), QStringLiteral("MMMdEjm"));
    const qsizetype cut = summary.indexOf(QStringLiteral("## 文字起こし全文"));
    const QString body = cut < 0 ? summary : summary.left(cut);
    const QString text = QStringLiteral("*【議事録】") + dateText + QStringLiteral("｜") + recording.title
        + QStringLiteral("*\n（録音から自動で作成・AI生成・未確認）\n\n") + slackMarkdown(body);
    return graphemePrefix(text, 3900);
}

} // namespace vintrel
