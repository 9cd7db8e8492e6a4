#pragma once
// A sound server of the test's own (null sink "out", a 440 Hz microphone
// "mic"), so that tests that switch and unplug devices disturb nobody else.
// start() points this process (PULSE_SERVER) and its children at it. With
// VINTREL_SOUND=pipewire it is PipeWire + WirePlumber + pipewire-pulse, the
// server most desktops run; otherwise PulseAudio.
//
// The microphone is a plain source with a real device's timing: a 440 Hz
// sine (module-sine) plays into the null sink "micsink", whose monitor is
// remapped as "mic". (module-sine-source hands out 2 s blocks that its timing
// places 2 s in the past, which no microphone does.) Without an output sink
// there can be no "micsink" either (it would become the default output): the
// microphone is then module-sine-source. PipeWire's pulse server has no
// sine module: a player feeds "micsink" there, and it has no microphone
// without an output sink.
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>
#include <memory>
#include <vector>

namespace vintrel::test {

class PulseServer {
public:
    struct Options {
        bool sink = true;
        bool mic = true;
    };
    PulseServer() = default;
    ~PulseServer();

    bool start(Options options);
    bool start() { return start(Options{}); }
    void stop();
    // The server goes away as in a crash or a restart by its manager: every
    // daemon and player ends, and the next startAgain() brings up a new
    // server at the same address, with the devices of the last start().
    void shutDown();
    bool startAgain();
    // Whether start() brings up PipeWire (VINTREL_SOUND=pipewire).
    static bool pipewire();
    // "PulseAudio" or "PipeWire", for messages.
    static QString serverName();

    // Runs pactl against this server; stdout in `output`.
    bool pactl(const QStringList &arguments, QString *output = nullptr) const;
    // Loads a module and returns its index (-1 on failure).
    int loadModule(const QString &name, const QStringList &arguments = {}) const;
    bool unloadModule(int index) const;
    // Index of the first loaded module whose arguments contain `text`.
    int moduleIndex(const QString &text) const;
    // Loads a microphone like "mic" under another name (0: the server's rate)
    // and returns its module index (-1 on failure).
    int loadMicrophone(const QString &name, int rate = 0) const;
    // Number of record streams (source outputs) clients have; the server's
    // own (a remapped source's) are not counted.
    int recordStreamCount() const;
    // How many record streams take their sound from the named source.
    int recordStreamsFrom(const QString &source) const;
    bool isRecordingFrom(const QString &source) const { return recordStreamsFrom(source) > 0; }
    // Whether a client's playback stream plays into the named sink and the
    // sink runs (a moved player has arrived there and is heard).
    bool isPlayingInto(const QString &sink) const;
    // Listens to the sink's monitor until a `frequency` tone shows there
    // (amplitude above `threshold` in two 0.1 s stretches in a row), for
    // at most `timeoutMs`. A null sink hands a new or moved player's sound
    // to its monitor a while after the server reports the player running,
    // and the server says nothing of that. When this returns, the
    // listener's own record stream has left the server. Runs the event loop.
    bool hearsTone(const QString &sink, double frequency, int timeoutMs = 20000, double threshold = 0.3) const;
    // Plays a sound file into a sink (paplay) until it ends or stop(). The
    // player follows the default sink when it changes.
    // A small latency by default: a null sink renders as far ahead as its
    // players ask, and its monitor only carries what is rendered after a
    // recorder joins.
    QProcess *play(const QString &file, const QString &sink, int latencyMs = 20);
    // Ends the players of play() that still run: a long file left playing
    // into "out" would sound in the next test's tracks.
    void stopPlaying();
    QString serverAddress() const { return m_address; }

private:
    bool startDaemon(const QString &program, const QStringList &arguments, const QString &log);
    bool startPipeWire(const QString &root);
    bool launch();
    void stopProcesses();
    bool waitFor(const std::function<bool()> &ready, int ms) const;

    std::unique_ptr<QTemporaryDir> m_dir;
    Options m_options;
    QProcessEnvironment m_env;
    std::vector<std::unique_ptr<QProcess>> m_daemons; // stopped last to first
    std::vector<std::unique_ptr<QProcess>> m_players;
    std::vector<QProcess *> m_played; // those of play(), among m_players
    QString m_address;
};

// The server's events as they come (pactl subscribe), from construction on.
class ServerEvents {
public:
    ServerEvents();
    ~ServerEvents();
    // Whether it hears the server (the default output muted and unmuted, to
    // check, came through).
    bool listening() const { return m_listening; }
    // How many events so far contain `text` (e.g. "'new' on source-output").
    int count(const QByteArray &text);

private:
    QProcess m_process;
    QByteArray m_seen;
    bool m_listening = false;
};

// Writes a 16-bit WAV sine tone (amplitude 0.5) for paplay.
bool writeToneWav(const QString &path, double frequency, double seconds, int rate = 44100, int channels = 2);

} // namespace vintrel::test
