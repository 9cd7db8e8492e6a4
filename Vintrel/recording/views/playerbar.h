#pragma once
// The strip of playback controls under the detail pane: back and forward
// 15 s, play/pause, position, slider, length and the speed menu.
#include "Vintrel/recording/player.h"

#include <QPointer>
#include <QWidget>
#include <optional>

class QLabel;
class QMenu;
class QSlider;
class QToolButton;

namespace vintrel {


class PlayerBar : public QWidget {
    Q_OBJECT
public:
    explicit PlayerBar(Player *player, QWidget *parent = nullptr);

    Player *player() const { return m_player; }
    // The slider position while the user drags it.
    std::optional<double> dragging() const { return m_dragging; }

    QToolButton *backButton() const { return m_back; }
    QToolButton *playButton() const { return m_play; }
    QToolButton *forwardButton() const { return m_forward; }
    QLabel *positionLabel() const { return m_position; }
    QSlider *slider() const { return m_slider; }
    QLabel *lengthLabel() const { return m_length; }
    QToolButton *speedButton() const { return m_speed; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void refresh();
    void refreshSpeed();
    void endDrag();

    QPointer<Player> m_player;
    std::optional<double> m_dragging;
    QToolButton *m_back;
    QToolButton *m_play;
    QToolButton *m_forward;
    QLabel *m_position;
    QSlider *m_slider;
    QLabel *m_length;
    QToolButton *m_speed;
    QMenu *m_speedMenu;
};

} // namespace vintrel
