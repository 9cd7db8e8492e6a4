#include "dates.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <unicode/datefmt.h>
#include <unicode/dtptngen.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

namespace vintrel {

namespace {
// About ±100 million years: far inside QDateTime's range and ICU's.
constexpr double kMaxSeconds = 3.0e15;

icu::UnicodeString toIcu(const QString &s)
{
    return icu::UnicodeString(reinterpret_cast<const char16_t *>(s.utf16()), int32_t(s.size()));
}

QString fromIcu(const icu::UnicodeString &s)
{
    return QString(reinterpret_cast<const QChar *>(s.getBuffer()), s.length());
}

QString format(const QDateTime &date, const icu::Locale &locale, const icu::UnicodeString &pattern)
{
    UErrorCode status = U_ZERO_ERROR;
    icu::SimpleDateFormat formatter(pattern, locale, status);
    if (U_FAILURE(status))
        return QString();
    // Follow the process's zone (TZ may change in tests), not ICU's cached default.
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::detectHostTimeZone());
    if (zone)
        formatter.setTimeZone(*zone);
    icu::UnicodeString out;
    formatter.format(UDate(date.toMSecsSinceEpoch()), out);
    return fromIcu(out);
}
} // namespace

qint64 msecsFromReferenceSeconds(double seconds)
{
    if (std::isnan(seconds))
        seconds = 0;
    seconds = std::clamp(seconds, -kMaxSeconds, kMaxSeconds);
    return kReferenceEpochMSecs + qint64(std::llround(seconds * 1000.0));
}

QDateTime dateFromReferenceSeconds(double seconds)
{
    return QDateTime::fromMSecsSinceEpoch(msecsFromReferenceSeconds(seconds), Qt::UTC).toLocalTime();
}

double referenceSecondsFromDate(const QDateTime &date)
{
    return double(date.toMSecsSinceEpoch() - kReferenceEpochMSecs) / 1000.0;
}

double referenceSecondsNow()
{
    return referenceSecondsFromDate(QDateTime::currentDateTimeUtc());
}

QString japaneseDate(const QDateTime &date, const QString &skeleton)
{
    static std::mutex mutex;
    static std::unique_ptr<icu::DateTimePatternGenerator> generator;
    const icu::Locale locale("ja_JP");
    icu::UnicodeString pattern;
    {
        std::lock_guard lock(mutex);
        UErrorCode status = U_ZERO_ERROR;
        if (!generator)
            generator.reset(icu::DateTimePatternGenerator::createInstance(locale, status));
        if (!generator)
            return QString();
        status = U_ZERO_ERROR;
        pattern = generator->getBestPattern(toIcu(skeleton), status);
        if (U_FAILURE(status))
            return QString();
    }
    return format(date, locale, pattern);
}

QString posixDate(const QDateTime &date, const QString &pattern)
{
    return format(date, icu::Locale("en_US_POSIX"), toIcu(pattern));
}

} // namespace vintrel
