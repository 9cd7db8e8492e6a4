#include "playerbar.h"

#include "Vintrel/detail/Components/formatting.h"
#include "Vintrel/detail/Components/theme.h"
#include "Vintrel/recording/player.h"

#include <QActionGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QProxyStyle>
#include <QSlider>
#include <QStyleFactory>
#include <QToolButton>
#include <algorithm>

namespace vintrel {

namespace {

// The slider counts milliseconds: arrow keys step seconds, Page Up/Down go
// as far as the skip buttons.
constexpr int kArrowStepMs = 5000;
constexpr int kPageStepMs = 15000;

// A click on the groove puts the thumb there (and starts a drag from it),
// as media players do, instead of paging towards the click.
class JumpToClickStyle : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;
    int styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                  QStyleHintReturn *returnData) const override
    {
        if (hint == QStyle::SH_Slider_AbsoluteSetButtons)
            return Qt::LeftButton | QProxyStyle::styleHint(hint, option, widget, returnData);
        if (hint == QStyle::SH_Slider_PageSetButtons)
            return QProxyStyle::styleHint(hint, option, widget, returnData) & ~int(Qt::LeftButton);
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

QToolButton *iconButton(QWidget *parent, const QString &symbol, const QString &tip, int size)
{
    auto *button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setIcon(systemIcon(symbol));
    button->setIconSize(QSize(size, size));
    button->setToolTip(tip);
    button->setAccessibleName(tip);
    return button;
}

QLabel *timeLabel(QWidget *parent, Qt::Alignment alignment)
{
    auto *label = new QLabel(QStringLiteral("0:00"), parent);
    label->setFont(monospacedDigitsFont(TextStyle::Caption));
    label->setFixedWidth(52);
    label->setAlignment(alignment | Qt::AlignVCenter);
    QPalette secondary = label->palette();
    secondary.setColor(QPalette::WindowText, secondaryText(parent->palette()));
    label->setPalette(secondary);
    return label;
}
} // namespace

PlayerBar::PlayerBar(Player *player, QWidget *parent) : QWidget(parent), m_player(player)
{
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(20, 9, 20, 9);
    row->setSpacing(12);

    m_back = iconButton(this, QStringLiteral("gobackward.15"), QStringLiteral("15秒戻る"), 16);
    m_play = iconButton(this, QStringLiteral("play.circle.fill"), QStringLiteral("聞く"), 26);
    m_forward = iconButton(this, QStringLiteral("goforward.15"), QStringLiteral("15秒進む"), 16);
    m_position = timeLabel(this, Qt::AlignRight);
    m_slider = new QSlider(Qt::Horizontal, this);
    m_slider->setAttribute(Qt::WA_MacSmallSize);
    m_slider->setAccessibleName(QStringLiteral("再生位置"));
    m_slider->setRange(0, 1000);
    m_slider->setSingleStep(kArrowStepMs);
    m_slider->setPageStep(kPageStepMs);
    {
        // The proxy wraps a style of its own (it owns its base), named like the application's.
        QStyle *base = QStyleFactory::create(style()->name());
        auto *jump = new JumpToClickStyle(base);
        jump->setParent(m_slider);
        m_slider->setStyle(jump);
    }
    m_length = timeLabel(this, Qt::AlignLeft);

    m_speed = new QToolButton(this);
    m_speed->setAutoRaise(true);
    m_speed->setPopupMode(QToolButton::InstantPopup);
    m_speed->setToolButtonStyle(Qt::ToolButtonTextOnly);
    m_speed->setFont(monospacedDigitsFont(TextStyle::Caption));
    m_speed->setToolTip(QStringLiteral("再生の速さ"));
    m_speed->setAccessibleName(QStringLiteral("再生の速さ"));
    m_speed->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0; }"));
    m_speedMenu = new QMenu(m_speed);
    auto *speeds = new QActionGroup(m_speedMenu);
    speeds->setExclusive(true);
    for (float rate : Player::speedChoices()) {
        QAction *action = m_speedMenu->addAction(Player::speedLabel(rate));
        action->setCheckable(true);
        action->setData(rate);
        speeds->addAction(action);
        connect(action, &QAction::triggered, this, [this, rate] {
            if (m_player)
                m_player->setRate(rate);
        });
    }
    m_speed->setMenu(m_speedMenu);

    for (QWidget *w : {static_cast<QWidget *>(m_back), static_cast<QWidget *>(m_play), static_cast<QWidget *>(m_forward),
                       static_cast<QWidget *>(m_position)})
        row->addWidget(w, 0, Qt::AlignVCenter);
    row->addWidget(m_slider, 1, Qt::AlignVCenter);
    row->addWidget(m_length, 0, Qt::AlignVCenter);
    row->addWidget(m_speed, 0, Qt::AlignVCenter);

    connect(m_back, &QToolButton::clicked, this, [this] {
        if (m_player)
            m_player->seek(m_player->current() - 15, false);
    });
    connect(m_forward, &QToolButton::clicked, this, [this] {
        if (m_player)
            m_player->seek(m_player->current() + 15, false);
    });
    connect(m_play, &QToolButton::clicked, this, [this] {
        if (m_player)
            m_player->toggle();
    });

    // A drag moves only the thumb and the time; the jump comes on release.
    connect(m_slider, &QSlider::sliderPressed, this, [this] {
        m_dragging = m_slider->sliderPosition() / 1000.0;
        refresh();
    });
    connect(m_slider, &QSlider::sliderMoved, this, [this](int value) {
        m_dragging = value / 1000.0;
        refresh();
    });
    connect(m_slider, &QSlider::sliderReleased, this, &PlayerBar::endDrag);
    // Clicks on the groove and keys step the slider without a drag.
    connect(m_slider, &QSlider::actionTriggered, this, [this](int action) {
        if (action == QAbstractSlider::SliderMove || action == QAbstractSlider::SliderNoAction || m_slider->isSliderDown())
            return;
        if (m_player)
            m_player->seek(m_slider->sliderPosition() / 1000.0, false);
    });

    if (m_player) {
        connect(m_player, &Player::playingChanged, this, &PlayerBar::refresh);
        connect(m_player, &Player::currentChanged, this, &PlayerBar::refresh);
        connect(m_player, &Player::durationChanged, this, &PlayerBar::refresh);
        connect(m_player, &Player::rateChanged, this, &PlayerBar::refreshSpeed);
    }
    refresh();
    refreshSpeed();
}

void PlayerBar::endDrag()
{
    if (!m_dragging)
        return;
    const double target = *m_dragging;
    m_dragging.reset();
    if (m_player)
        m_player->seek(target, false);
    refresh();
}

void PlayerBar::refresh()
{
    const bool playing = m_player && m_player->playing();
    const double current = m_player ? m_player->current() : 0.0;
    const double duration = m_player ? m_player->duration() : 0.0;
    m_play->setIcon(systemIcon(playing ? QStringLiteral("pause.circle.fill") : QStringLiteral("play.circle.fill")));
    m_play->setToolTip(playing ? QStringLiteral("止める") : QStringLiteral("聞く"));
    m_play->setAccessibleName(m_play->toolTip());
    const double shown = m_dragging.value_or(current);
    m_position->setText(timecode(shown));
    m_length->setText(timecode(duration));
    const QSignalBlocker blocker(m_slider);
    m_slider->setRange(0, std::max(clampedMilliseconds(std::max(duration, 1.0)), 1));
    if (!m_slider->isSliderDown())
        m_slider->setValue(clampedMilliseconds(shown));
}

void PlayerBar::refreshSpeed()
{
    const float rate = m_player ? m_player->rate() : 1.0f;
    m_speed->setText(Player::speedLabel(rate));
    for (QAction *action : m_speedMenu->actions())
        action->setChecked(action->data().toFloat() == rate);
}

void PlayerBar::paintEvent(QPaintEvent *event)
{
    QWidget::paintEvent(event);
    QPainter painter(this);
    QColor divider = palette().color(QPalette::WindowText);
    divider.setAlphaF(0.15f);
    painter.fillRect(QRect(0, 0, width(), 1), divider);
}

} // namespace vintrel
