#include "formatting.h"

#include <algorithm>
#include <cmath>

namespace vintrel {

namespace {
// Large enough for any real length, small enough that the integer casts below
// stay defined for NaN, infinities and values like 1e300.
constexpr double kMaxSeconds = 1.0e12;

double clampSeconds(double seconds)
{
    if (std::isnan(seconds))
        return 0;
    return std::clamp(seconds, -kMaxSeconds, kMaxSeconds);
}
} // namespace

QString timecode(double seconds)
{
    const qint64 s = qint64(std::floor(std::max(clampSeconds(seconds), 0.0)));
    if (s < 3600)
        return QString::asprintf("%lld:%02lld", s / 60, s % 60);
    return QString::asprintf("%lld:%02lld:%02lld", s / 3600, (s / 60) % 60, s % 60);
}

QString durationText(double seconds)
{
    seconds = clampSeconds(seconds);
    const qint64 m = qint64(std::round(seconds / 60.0));
    if (seconds < 60)
        return QString::number(qint64(std::trunc(seconds))) + QStringLiteral("秒");
    if (m < 60)
        return QString::number(m) + QStringLiteral("分");
    return QString::number(m / 60) + QStringLiteral("時間") + QString::number(m % 60) + QStringLiteral("分");
}

} // namespace vintrel
