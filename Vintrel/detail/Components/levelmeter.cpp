#include "levelmeter.h"

#include "theme.h"

#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

namespace vintrel {

namespace {
constexpr int kBarWidth = 5;
constexpr int kBarHeight = 18;
constexpr int kBarGap = 3;
constexpr int kHotFrom = 20;
} // namespace

std::array<LevelBar, kLevelBars> levelBars(float level)
{
    std::array<LevelBar, kLevelBars> bars{};
    for (int i = 0; i < kLevelBars; ++i) {
        const bool lit = level > float(i) / float(kLevelBars);
        bars[size_t(i)] = !lit ? LevelBar::Unlit : i >= kHotFrom ? LevelBar::Hot : LevelBar::Lit;
    }
    return bars;
}

LevelMeter::LevelMeter(QWidget *parent) : QWidget(parent), m_animation(new QVariantAnimation(this))
{
    m_animation->setDuration(80);
    m_animation->setEasingCurve(QEasingCurve::Linear);
    connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        m_shown = value.toFloat();
        update();
    });
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void LevelMeter::setLevel(float level)
{
    if (level == m_level)
        return;
    m_level = level;
    m_animation->stop();
    m_animation->setStartValue(m_shown);
    m_animation->setEndValue(level);
    m_animation->start();
}

QSize LevelMeter::sizeHint() const
{
    return QSize(kLevelBars * kBarWidth + (kLevelBars - 1) * kBarGap, kBarHeight);
}

QSize LevelMeter::minimumSizeHint() const
{
    return sizeHint();
}

void LevelMeter::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const QColor primary = palette().color(QPalette::WindowText);
    QColor unlit = primary, lit = primary;
    unlit.setAlphaF(0.1f);
    lit.setAlphaF(0.75f);
    const auto bars = levelBars(m_shown);
    const int top = (height() - kBarHeight) / 2;
    for (int i = 0; i < kLevelBars; ++i) {
        const LevelBar bar = bars[size_t(i)];
        painter.setBrush(bar == LevelBar::Unlit ? unlit : bar == LevelBar::Lit ? lit : recordingRed());
        painter.drawRoundedRect(QRectF(i * (kBarWidth + kBarGap), top, kBarWidth, kBarHeight), 1.5, 1.5);
    }
}

} // namespace vintrel
