#pragma once
// A PulseAudio daemon of the test's own (null sink "out", 440 Hz sine source
// "mic"), so that tests that switch and unplug devices disturb nobody else.
// start() points this process (PULSE_SERVER) and its children at it.
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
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

    // Runs pactl against this server; stdout in `output`.
    bool pactl(const QStringList &arguments, QString *output = nullptr) const;
    // Loads a module and returns its index (-1 on failure).
    int loadModule(const QString &name, const QStringList &arguments = {}) const;
    bool unloadModule(int index) const;
    // Index of the first loaded module whose arguments contain `text`.
    int moduleIndex(const QString &text) const;
    // Number of record streams (source outputs) the server has.
    int recordStreamCount() const;
    // How many record streams take their sound from the named source.
    int recordStreamsFrom(const QString &source) const;
    bool isRecordingFrom(const QString &source) const { return recordStreamsFrom(source) > 0; }
    // Plays a sound file into a sink (paplay) until it ends or stop(). The
    // player follows the default sink when it changes.
    QProcess *play(const QString &file, const QString &sink);
    QString serverAddress() const { return m_address; }

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QProcess> m_daemon;
    std::vector<std::unique_ptr<QProcess>> m_players;
    QString m_address;
};

// Writes a 16-bit WAV sine tone (amplitude 0.5) for paplay.
bool writeToneWav(const QString &path, double frequency, double seconds, int rate = 44100, int channels = 2);

} // namespace vintrel::test
