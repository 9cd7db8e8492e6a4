#pragma once
// "Audio" files that are playlists (HLS, ffconcat, m3u) naming a FIFO
// outside the library, and a writer waiting on that FIFO: the writer's open
// returns only when some reader opens the FIFO, so every open is seen, however
// short. Nothing may ever open it.
#include <QByteArray>
#include <QString>
#include <atomic>
#include <thread>

namespace vintrel::test {

class FifoWitness {
public:
    // Makes the FIFO at `path` and starts waiting on it.
    explicit FifoWitness(const QString &path);
    ~FifoWitness();
    FifoWitness(const FifoWitness &) = delete;
    FifoWitness &operator=(const FifoWitness &) = delete;

    QString path() const { return m_path; }
    bool valid() const { return m_valid; }
    // How many times a reader opened the FIFO so far.
    int opens() const { return m_opens.load(); }

private:
    QString m_path;
    bool m_valid = false;
    std::atomic<int> m_opens{0};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

// The playlist kinds: "hls", "ffconcat", "m3u".
QByteArray playlistNaming(const QString &kind, const QString &segment);

// Writes a playlist of `kind` at `file` whose segment is `fifo`; ffconcat
// takes only plain relative names, so for it a link beside `file` leads
// to the FIFO.
bool writePlaylistBait(const QString &kind, const QString &file, const QString &fifo);

} // namespace vintrel::test
