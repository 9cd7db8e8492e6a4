#pragma once
// What the sidebar lists: the folder filter, the search, the date sections,
// and the texts of one row. No widgets; the search reads memo and transcript
// files, so run filterRecordings with a query off the UI thread.
#include "Vintrel/recording/recording.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

namespace vintrel {

struct DateSection {
    QString label;
    QList<Recording> items;
};

// Whether the recording's title, folder, tags, memo or transcript (in that
// order, the files read only when the cheaper texts miss) contain the query,
// ignoring case. An empty query matches everything.
bool matchesQuery(const Recording &recording, const QString &query);

// text.toLower(), faster on text that is mostly Japanese: most of it has no
// case, and Qt looks up the case of every character.
QString lowerCased(QString text);

// The recordings in the folder `groupFilter` ("" = all) that match `query`,
// newest first.
QList<Recording> filterRecordings(const QList<Recording> &items, const QString &groupFilter, const QString &query);

// "今日", "昨日", "この7日", "3月" in the current year, "2024年11月" before it.
QString sectionLabel(const QDateTime &date, const QDateTime &now);
// sectionLabel for many dates, newest first: a date of the same month as the
// one before it takes that label without a time-zone conversion, so labelling
// years of meetings costs one conversion per month.
class SectionLabeler {
public:
    explicit SectionLabeler(const QDateTime &now);
    QString label(const QDateTime &date);
    // The recording's label; within the month of the last one, without
    // making a local date of it at all.
    QString label(const Recording &recording);

private:
    QDateTime m_now;
    // Before this moment every label is a month's (the last eight days are
    // worked out one by one).
    qint64 m_monthsBefore = 0;
    // The local month of the last label of that kind: [from, to) in ms.
    qint64 m_monthFrom = 0;
    qint64 m_monthTo = 0;
    QString m_monthLabel;
};

// The list cut into sections in the order their labels first occur.
QList<DateSection> dateSections(const QList<Recording> &sorted, const QDateTime &now);

// The folder filter to use when the folders are `groups`: a folder that is
// gone together with the folder picker (no folders left) falls back to all.
QString effectiveGroupFilter(const QString &groupFilter, const QStringList &groups);

// A row's date: the time alone today and yesterday (the section says the
// day), else month, day, weekday and time.
QString rowDateText(const QDateTime &date, const QDateTime &now);
// Date text, length and folder, joined with " · ".
QString rowCaption(const Recording &recording, const QDateTime &now);
// The title, or "無題の録音" when it is empty.
QString rowTitle(const Recording &recording);

// "会議 " and the start time, e.g. "会議 12月17日 14:05".
QString meetingTitle(const QDateTime &started);

} // namespace vintrel
