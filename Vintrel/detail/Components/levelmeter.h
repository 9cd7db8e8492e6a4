#pragma once
// The input level as a row of 24 bars; the last four light up red.
#include <QWidget>
#include <array>

class QVariantAnimation;

namespace vintrel {

enum class LevelBar { Unlit, Lit, Hot };
constexpr int kLevelBars = 24;

// Bar i is lit when the level is above i / 24; bars 20 to 23 are hot when lit.
std::array<LevelBar, kLevelBars> levelBars(float level);

class LevelMeter : public QWidget {
    Q_OBJECT
public:
    explicit LevelMeter(QWidget *parent = nullptr);

    float level() const { return m_level; }
    // 0 … 1; the bars follow over 0.08 s.
    void setLevel(float level);
    // What the bars show now (moves toward level()).
    float shownLevel() const { return m_shown; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    float m_level = 0;
    float m_shown = 0;
    QVariantAnimation *m_animation;
};

} // namespace vintrel
