#include "player.h"

#include "Vintrel/platform/mediainput.h"

#include <QRegularExpression>

#include <QAudioOutput>
#include <QFileInfo>
#include <QMediaPlayer>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace vintrel {

namespace {
// What the player is told the source is called: only its extension counts
// (in FFmpeg's choice of demuxer), kept to plain letters so that the name
// reads the same as a URL and as a file name.
QByteArray sourceName(const QString &file)
{
    const QString suffix = QFileInfo(file).suffix().toLower();
    static const QRegularExpression plain(QStringLiteral("^[a-z0-9]{1,8}$"));
    return plain.match(suffix).hasMatch() ? "audio." + suffix.toLatin1() : QByteArray("audio");
}
} // namespace

int clampedMilliseconds(double seconds)
{
    if (std::isnan(seconds))
        return 0;
    const double ms = std::round(seconds * 1000.0);
    if (ms <= double(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    if (ms >= double(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    return int(ms);
}

const QList<float> &Player::speedChoices()
{
    static const QList<float> choices{1.0f, 1.25f, 1.5f, 2.0f};
    return choices;
}

QString Player::speedLabel(float rate)
{
    if (rate == 1.0f)
        return QStringLiteral("1×");
    return QString::asprintf("%g", double(rate)) + QStringLiteral("×");
}

void Player::chooseBackend()
{
    // Qt 6.4's GStreamer backend runs its pipeline on the system clock, not on
    // the sound server's: when the server is slow to start the stream (a busy
    // machine, the first play of a process) the pipeline drops what it is late
    // for, so playback starts seconds in, or stays silent to the end. The
    // FFmpeg backend feeds the server from the first sample.
    if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND"))
        qputenv("QT_MEDIA_BACKEND", "ffmpeg");
}

Player::Player(QObject *parent) : QObject(parent)
{
    chooseBackend();
    m_timer = new QTimer(this);
    m_timer->setInterval(200);
    connect(m_timer, &QTimer::timeout, this, &Player::tick);
}

Player::~Player()
{
    dropPlayer();
}

void Player::dropPlayer()
{
    m_pendingSeek.reset();
    m_stalledAtEnd = false;
    if (!m_player)
        return;
    QMediaPlayer *player = m_player;
    m_player = nullptr;
    player->disconnect(this);
    player->stop();
    delete player;
    delete m_output;
    m_output = nullptr;
    m_source.reset();
}

void Player::load(const QString &file)
{
    if (!m_file.isEmpty() && file == m_file)
        return;
    dropPlayer();
    setPlaying(false);
    m_timer->stop();
    m_file = file;

    // A link or a FIFO in the recording's place is never played, nor a
    // playlist that would have the player open other files: the player reads
    // the checked file through a device, never by its path.
    const QByteArray name = sourceName(file);
    m_source = MediaFileDevice::open(file, name);
    if (m_source) {
        m_player = new QMediaPlayer(this);
        m_output = new QAudioOutput(this);
        m_player->setAudioOutput(m_output);
        connect(m_player, &QMediaPlayer::durationChanged, this,
                [this](qint64 ms) { setDurationValue(std::max<qint64>(ms, 0) / 1000.0); });
        // The file turned out not to be playable: as if it never opened. The
        // news may come after another file was loaded; it concerns only its own.
        auto unplayable = [this, player = QPointer<QMediaPlayer>(m_player)] {
            if (!player || player != m_player)
                return;
            dropPlayer();
            m_timer->stop();
            setPlaying(false);
            setDurationValue(0);
            setCurrent(0);
        };
        connect(m_player, &QMediaPlayer::errorOccurred, this, unplayable, Qt::QueuedConnection);
        connect(m_player, &QMediaPlayer::mediaStatusChanged, this, [unplayable](QMediaPlayer::MediaStatus status) {
            if (status == QMediaPlayer::InvalidMedia)
                unplayable();
        }, Qt::QueuedConnection);
        // Qt 6.4's GStreamer backend drops a seek made while it reports the
        // load (it is still prerolling): the kept one is made just after.
        connect(m_player, &QMediaPlayer::mediaStatusChanged, this, &Player::applyPendingSeek,
                Qt::QueuedConnection);
        m_player->setPlaybackRate(m_rate);
        m_player->setSourceDevice(m_source.get(), QUrl(QString::fromUtf8(name)));
    }
    setDurationValue(m_player ? std::max<qint64>(m_player->duration(), 0) / 1000.0 : 0.0);
    setCurrent(0);
}

void Player::toggle()
{
    if (!m_player)
        return;
    if (m_playing) {
        m_player->pause();
        setPlaying(false);
        m_timer->stop();
        return;
    }
    // After the end, playback starts over from the beginning.
    const bool atEnd = m_stalledAtEnd || m_player->mediaStatus() == QMediaPlayer::EndOfMedia;
    const double from = atEnd ? 0.0 : m_current;
    if (std::exchange(m_stalledAtEnd, false))
        m_player->setPosition(0);
    m_player->setPlaybackRate(m_rate);
    m_player->play();
    anchor(from);
    restartWatch(m_rate != 1.0f);
    setCurrent(from);
    setPlaying(true);
    m_timer->start();
}

void Player::anchor(double seconds)
{
    m_anchorSeconds = seconds;
    m_anchorClock.start();
}

double Player::clockPosition() const
{
    const double reported = m_player->position() / 1000.0;
    if (!m_anchorClock.isValid())
        return reported;
    const double estimated = m_anchorSeconds + double(m_rate) * (m_anchorClock.elapsed() / 1000.0);
    const double position = std::max(reported, estimated);
    return m_duration > 0 ? std::min(position, m_duration) : position;
}

double Player::playedPosition() const
{
    if (m_rate == 1.0f)
        return m_player->position() / 1000.0;
    // At another speed Qt 6.4's GStreamer backend's position lags behind
    // what is heard and may stall: go by the clock then.
    return clockPosition();
}

void Player::restartWatch(bool armed)
{
    m_watchStall = armed;
    m_lastReported = -1;
    m_stillTicks = 0;
    m_endRetried = false;
}

bool Player::rescueStall()
{
    if (!m_watchStall || m_pendingSeek || m_player->playbackState() != QMediaPlayer::PlayingState)
        return false;
    const qint64 reported = m_player->position();
    if (reported != m_lastReported) {
        m_lastReported = reported;
        m_stillTicks = 0;
        return false;
    }
    // Where the end should have come, a single still tick is enough.
    const double at = clockPosition();
    const bool pastEnd = m_duration > 0 && at >= m_duration;
    if (++m_stillTicks < (pastEnd ? 1 : kStallTicks))
        return false;
    if (pastEnd && (m_endRetried || reported >= clampedMilliseconds(m_duration))) {
        // Stuck at the very end: a seek there changes nothing, so end it here.
        m_player->pause();
        m_stalledAtEnd = true;
        setCurrent(m_duration);
        return true;
    }
    // After a speed change Qt 6.4's GStreamer pipeline now and then stops
    // in mid-play on a busy machine: it still says it plays, but neither the
    // position moves nor the end ever comes. A fresh seek from where playback
    // should stand starts it again.
    m_player->pause();
    m_player->setPosition(std::max(clampedMilliseconds(at), 0));
    m_player->play();
    anchor(at);
    restartWatch(true);
    m_endRetried = pastEnd;
    return false;
}

void Player::tick()
{
    if (!m_player)
        return;
    // Until a kept seek is made, the backend still reports the old place.
    if (!m_pendingSeek)
        setCurrent(playedPosition());
    const bool stalledAtEnd = rescueStall();
    if (stalledAtEnd || m_player->playbackState() != QMediaPlayer::PlayingState) {
        // The last position reported may fall short of the end by a frame.
        if (m_player->mediaStatus() == QMediaPlayer::EndOfMedia)
            setCurrent(m_duration);
        setPlaying(false);
        m_timer->stop();
    }
}

bool Player::lengthPending() const
{
    if (!m_player || m_duration > 0)
        return false; // the FFmpeg backend tells the length before the status
    const QMediaPlayer::MediaStatus status = m_player->mediaStatus();
    return status == QMediaPlayer::LoadingMedia || status == QMediaPlayer::NoMedia;
}

void Player::applyPendingSeek()
{
    if (!m_pendingSeek || lengthPending())
        return;
    seek(*std::exchange(m_pendingSeek, std::nullopt), false);
}

void Player::seek(double seconds, bool play)
{
    if (!m_player)
        return;
    if (lengthPending()) {
        // The backend would clamp to a length of 0: keep the place, show it,
        // and move there once the length is known.
        m_pendingSeek = std::isnan(seconds) ? 0.0 : std::max(seconds, 0.0);
        setCurrent(*m_pendingSeek);
        if (play && !m_playing)
            toggle();
        return;
    }
    m_pendingSeek.reset();
    m_stalledAtEnd = false;
    restartWatch(m_watchStall);
    const double target = std::isnan(seconds) ? 0.0 : std::max(std::min(seconds, m_duration), 0.0);
    m_player->setPosition(std::max(clampedMilliseconds(target), 0));
    anchor(target);
    setCurrent(target);
    if (play && !m_playing)
        toggle();
}

void Player::stop()
{
    // A pause keeps the position, as a stopped recording is expected to.
    if (m_player)
        m_player->pause();
    setPlaying(false);
    m_timer->stop();
}

void Player::setRate(float rate)
{
    if (m_rate == rate)
        return;
    if (m_player && m_playing && qgetenv("QT_MEDIA_BACKEND") == "gstreamer") {
        // A speed change in mid-play now and then stalls Qt 6.4's GStreamer
        // pipeline; paused, with a seek to where it stands, it never has.
        const double at = playedPosition();
        m_player->pause();
        m_player->setPlaybackRate(rate);
        m_player->setPosition(std::max(clampedMilliseconds(at), 0));
        m_player->play();
        anchor(at);
        restartWatch(true);
    } else if (m_player) {
        if (m_playing)
            anchor(playedPosition());
        m_player->setPlaybackRate(rate);
    }
    m_rate = rate;
    emit rateChanged();
}

void Player::setPlaying(bool playing)
{
    if (m_playing == playing)
        return;
    m_playing = playing;
    emit playingChanged();
}

void Player::setCurrent(double seconds)
{
    if (m_current == seconds)
        return;
    m_current = seconds;
    emit currentChanged();
}

void Player::setDurationValue(double seconds)
{
    if (m_duration == seconds)
        return;
    m_duration = seconds;
    emit durationChanged();
}

} // namespace vintrel
