#pragma once
#include <QDateTime>
#include <QString>

namespace vintrel {

// Stored dates are seconds since 2001-01-01 00:00:00 UTC.
constexpr qint64 kReferenceEpochMSecs = 978307200000LL; // 2001-01-01 in Unix milliseconds

// The date for stored seconds; NaN, infinities and values beyond what a
// QDateTime holds are clamped (NaN counts as 0).
// The same moment as milliseconds since 1970 UTC, with no time-zone work.
qint64 msecsFromReferenceSeconds(double seconds);
QDateTime dateFromReferenceSeconds(double seconds);
double referenceSecondsFromDate(const QDateTime &date);
double referenceSecondsNow();

// The date written for the "ja_JP" locale from an ICU skeleton (the set of
// fields, e.g. "yMMMdE" = year, abbreviated month, day, abbreviated weekday),
// in the local time zone unless one is given.
QString japaneseDate(const QDateTime &date, const QString &skeleton);

// The date written with a fixed ICU pattern under "en_US_POSIX" (ASCII digits,
// Gregorian) in the local time zone.
QString posixDate(const QDateTime &date, const QString &pattern);

} // namespace vintrel
