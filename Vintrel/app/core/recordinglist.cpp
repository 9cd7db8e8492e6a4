/*
 * Picks, orders and labels recordings for a list. filterRecordings tests each one's folder and
 * then its texts through matchesQuery, and sorts what is left; dateSections groups such a list by
 * sectionLabel. SectionLabeler gives the same labels but remembers the span of the last month,
 * which pays off when dates of one month come together. The row functions turn a single
 * recording's values into display text.
 */
#include "recordinglist.h"

#include "Vintrel/detail/Components/formatting.h"
#include "Vintrel/shared/dates.h"
#include "Vintrel/shared/text.h"

#include <algorithm>

namespace vintrel {

QString lowerCased(QString text)
{
    // ASCII, the CJK symbols, kana and ideographs (U+3000 to U+9FFF) and the
    // full-width forms lower-case as below; at the first other character the
    // rest is left to Qt (what is done so far lower-cases to itself).
    char16_t *c = reinterpret_cast<char16_t *>(text.data());
    // data() has detached the string, so writing in place leaves other copies of it alone.
    char16_t *const end = c + text.size();
    for (; c != end; ++c) {
        const char16_t u = *c;
        if (u < 0x80) {
            if (u >= u'A' && u <= u'Z')
                *c = u + 0x20;
        } else if (u >= 0x3000 && u <= 0x9FFF) {
            continue;
        } else if (u >= 0xFF00 && u <= 0xFFEF) {
            if (u >= 0xFF21 && u <= 0xFF3A) // Ａ to Ｚ
                *c = u + 0x20;
        } else {
            return std::move(text).toLower();
        }
    }
    return text;
}

bool matchesQuery(const Recording &recording, const QString &query)
{
    if (query.isEmpty())
        return true;
    // The fields are joined by spaces, so a query may run from one into the next: title "Plan" in
    // folder "Work" matches "plan work".
    const QString needle = query.toLower();
    const QString fields = QStringList{recording.title, recording.group.value_or(QString()),
                                       recording.tags ? recording.tags->join(u' ') : QString(),
                                       recording.memoText().value_or(QString())}
                               .join(u' ');
    if (fields.toLower().contains(needle))
        return true;
    return recording.transcriptText().value_or(QString()).toLower().contains(needle);
}

QList<Recording> filterRecordings(const QList<Recording> &items, const QString &groupFilter, const QString &query)
{
    QList<Recording> kept;
    for (const Recording &r : items) {
        // The cheap folder test comes first, as matchesQuery may read files. A recording without a
        // folder fails every non-empty filter.
        if (!groupFilter.isEmpty() && (!r.group || *r.group != groupFilter))
            continue;
        if (!matchesQuery(r, query))
            continue;
        kept << r;
    }
    // Stable, so recordings with equal dates keep their order from the input.
    std::stable_sort(kept.begin(), kept.end(), [](const Recording &a, const Recording &b) { return a.date > b.date; });
    return kept;
}

QString sectionLabel(const QDateTime &date, const QDateTime &now)
{
    const QDateTime local = date.toLocalTime();
    const QDateTime current = now.toLocalTime();
    if (local.date() == current.date())
        return QStringLiteral("今日");
    if (local.date() == current.date().addDays(-1))
        return QStringLiteral("昨日");
    // Counts back to the same time of day, not to midnight: at 14:00 on 10 March, a meeting of 3
    // March 15:00 is still "この7日", one of 13:00 that day is "3月". Dates after today pass this test
    // too.
    const QDateTime weekAgo = current.addDays(-7);
    if (weekAgo.isValid() && local > weekAgo)
        return QStringLiteral("この7日");
    if (local.date().year() == current.date().year())
        return QString::number(local.date().month()) + QStringLiteral("月");
    return QString::number(local.date().year()) + QStringLiteral("年") + QString::number(local.date().month())
        + QStringLiteral("月");
}

// The limit is a midnight eight days back, earlier than the seven-day edge in sectionLabel. For 10
// March 14:00 it is 2 March 00:00, while that edge is 3 March 14:00, so whatever lies before the
// limit gets a month label.
SectionLabeler::SectionLabeler(const QDateTime &now)
    : m_now(now), m_monthsBefore(now.toLocalTime().date().addDays(-8).startOfDay().toMSecsSinceEpoch())
{
}

QString SectionLabeler::label(const QDateTime &date)
{
    const qint64 ms = date.toMSecsSinceEpoch();
    if (ms >= m_monthsBefore || !date.isValid())
        return sectionLabel(date, m_now);
    // The span starts out empty (0 to 0), so the first old date falls through and fills it.
    if (ms >= m_monthFrom && ms < m_monthTo)
        return m_monthLabel;
    m_monthLabel = sectionLabel(date, m_now);
    const QDate first = date.toLocalTime().date();
    const QDate monthStart(first.year(), first.month(), 1);
    m_monthFrom = monthStart.startOfDay().toMSecsSinceEpoch();
    // The end is exclusive and stops at the limit: with now on 10 March, the span kept for March
    // runs from 1 March to 2 March 00:00.
    m_monthTo = qMin(monthStart.addMonths(1).startOfDay().toMSecsSinceEpoch(), m_monthsBefore);
    return m_monthLabel;
}

QString SectionLabeler::label(const Recording &recording)
{
    const qint64 ms = msecsFromReferenceSeconds(recording.date);
    if (ms < m_monthsBefore && ms >= m_monthFrom && ms < m_monthTo)
        return m_monthLabel;
    return label(recording.dateTime());
}

QList<DateSection> dateSections(const QList<Recording> &sorted, const QDateTime &now)
{
    QList<DateSection> sections;
    for (const Recording &r : sorted) {
        const QString label = sectionLabel(r.dateTime(), now);
        // Looks through all sections, not just the last: a recording dated tomorrow opens "この7日"
        // ahead of "今日", and one from three days ago then joins it there.
        auto found = std::find_if(sections.begin(), sections.end(),
                                  [&](const DateSection &s) { return s.label == label; });
        if (found != sections.end())
            found->items << r;
        else
            sections << DateSection{label, {r}};
    }
    return sections;
}

QString effectiveGroupFilter(const QString &groupFilter, const QStringList &groups)
{
    // Without folders the picker is gone, and with it the only way back.
    return groups.isEmpty() ? QString() : groupFilter;
}

QString rowDateText(const QDateTime &date, const QDateTime &now)
{
    const QDate day = date.toLocalTime().date();
    const QDate today = now.toLocalTime().date();
    // Calendar days count, not hours: at 00:10 a meeting from 23:50 is yesterday's and shows its
    // time alone.
    if (day == today || day == today.addDays(-1))
        return japaneseDate(date, QStringLiteral("jm"));
    return japaneseDate(date, QStringLiteral("MMMdEjm"));
}

QString rowCaption(const Recording &recording, const QDateTime &now)
{
    QStringList parts{rowDateText(recording.dateTime(), now), durationText(recording.duration)};
    // Without a folder the caption has two parts and no trailing separator.
    if (recording.group)
        parts << shownText(*recording.group);
    return parts.join(QStringLiteral(" · "));
}

QString rowTitle(const Recording &recording)
{
    return recording.title.isEmpty() ? QStringLiteral("無題の録音") : shownText(recording.title);
}

QString meetingTitle(const QDateTime &started)
{
    return QStringLiteral("会議 ") + japaneseDate(started, QStringLiteral("MMMdjm"));
}

} // namespace vintrel
