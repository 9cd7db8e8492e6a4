#pragma once
// Plays one recording's audio file and publishes its state. Main thread only.
#include <QElapsedTimer>
#include <QIODevice>
#include <QObject>
#include <QString>
#include <QUrl>
#include <memory>
#include <optional>

class QAudioOutput;
class QMediaPlayer;
class QTimer;

namespace vintrel {

class Player : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool playing READ playing NOTIFY playingChanged)
    Q_PROPERTY(double current READ current NOTIFY currentChanged)
    Q_PROPERTY(double duration READ duration NOTIFY durationChanged)
    Q_PROPERTY(float rate READ rate WRITE setRate NOTIFY rateChanged)
public:
    // The speeds offered, in menu order.
    static const QList<float> &speedChoices();
    // "1×", "1.25×", "1.5×", "2×".
    static QString speedLabel(float rate);

    // Picks Qt's FFmpeg playback backend unless QT_MEDIA_BACKEND names one
    // (it sets the variable: best called before other threads run). Every
    // Player calls it; after the first it changes nothing.
    static void chooseBackend();

    explicit Player(QObject *parent = nullptr);
    ~Player() override;

    bool playing() const { return m_playing; }
    double current() const { return m_current; }
    double duration() const { return m_duration; }
    float rate() const { return m_rate; }
    // Whether a file is loaded and could be opened.
    bool hasPlayer() const { return m_player != nullptr; }
    QString file() const { return m_file; }

    // Loads an audio file; loading the file already loaded changes nothing.
    void load(const QString &file);
    void toggle();
    // Moves to `seconds` (clamped to 0 … duration); plays from there when asked.
    // Before the file's length is known the move is kept and made once it is.
    void seek(double seconds, bool play);
    // Stops playback, keeping the file loaded.
    void stop();
    // Takes effect at once while playing, else when playback starts.
    void setRate(float rate);

signals:
    void playingChanged();
    void currentChanged();
    void durationChanged();
    void rateChanged();

private:
    void tick();
    void setPlaying(bool playing);
    void setCurrent(double seconds);
    void setDurationValue(double seconds);
    void dropPlayer();
    void anchor(double seconds);
    double playedPosition() const;
    double clockPosition() const;
    void restartWatch(bool armed);
    // True when playback was found stuck at the end and ended here.
    bool rescueStall();
    bool lengthPending() const;
    void applyPendingSeek();

    bool m_playing = false;
    double m_current = 0;
    double m_duration = 0;
    float m_rate = 1.0f;
    QMediaPlayer *m_player = nullptr;
    QAudioOutput *m_output = nullptr;
    std::unique_ptr<QIODevice> m_source; // the checked file the player reads
    QTimer *m_timer = nullptr;
    QString m_file;
    // A seek asked for before the length was known (seconds, unclamped).
    std::optional<double> m_pendingSeek;
    // Where playback stood when it last started, moved or changed speed.
    double m_anchorSeconds = 0;
    QElapsedTimer m_anchorClock;
    // Ticks without the backend's position moving before playback is
    // restarted, while a speed change could have stalled it.
    static constexpr int kStallTicks = 2;
    bool m_watchStall = false;
    qint64 m_lastReported = -1;
    int m_stillTicks = 0;
    bool m_endRetried = false;
    // Ended by us, not the backend: the next play starts over.
    bool m_stalledAtEnd = false;
};

// Seconds as whole milliseconds for a position or a slider: NaN counts as 0,
// and the result stays inside what an int holds.
int clampedMilliseconds(double seconds);

} // namespace vintrel
