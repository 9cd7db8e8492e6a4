#pragma once
// The history of questions over all recordings: a JSON array of
// {"q", "a", "at"} objects, newest first, kept in a file of its own
// (askhistory.json in the app's data folder). Long answers make it large, so
// it stays out of the settings file, which every setting rewrites whole.
#include <QByteArray>
#include <QDateTime>
#include <QFuture>
#include <QList>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>

namespace vintrel {

struct AskQA {
    QString q;
    QString a;
    QDateTime at;

    bool operator==(const AskQA &other) const { return q == other.q && a == other.a && at == other.at; }
};

inline constexpr int kAskHistoryKept = 50;
inline constexpr int kAskHistoryListed = 20;

// The stored history; a missing, empty or damaged value gives the empty list.
QList<AskQA> decodeAskHistory(const QByteArray &json);
// Compact JSON with "at" as seconds since 2001.
QByteArray encodeAskHistory(const QList<AskQA> &history);
// The entry in front of the history, cut to the newest kAskHistoryKept.
QList<AskQA> prependAskHistory(const QList<AskQA> &history, const AskQA &entry);

// One history file. It is read off the UI thread when the store is made and
// written off it after every change, whole and atomically, the newest
// history winning when changes come faster than the disk. Until the file is
// read, the changes made meanwhile are kept and applied to it once it arrives.
class AskHistoryStore : public QObject {
    Q_OBJECT
public:
    // The program's store. A history still in the setting "askHistory" (where
    // earlier versions kept it) moves into the file the first time, and the
    // setting is removed once the file holds it.
    static AskHistoryStore &shared();
    // A store of the file at `path`; `moveFromSettings` as for shared().
    explicit AskHistoryStore(const QString &path, bool moveFromSettings = false, QObject *parent = nullptr);
    ~AskHistoryStore() override;

    QString path() const { return m_path; }
    // The file has been read (history() is then what it holds, with the changes since).
    bool loaded() const { return m_loaded; }
    // Newest first; the empty list when the file is missing, unreadable or damaged.
    QList<AskQA> history() const { return m_history; }
    // The entry goes in front; the newest kAskHistoryKept are kept.
    void record(const AskQA &entry);
    // The whole history at once.
    void replace(const QList<AskQA> &history);
    // Blocks until the file holds the history as it is now (quitting, tests).
    void waitForWrites();

signals:
    // history() changed (the file was read, or an entry came).
    void changed();

private:
    struct Writer;
    void apply(const std::function<QList<AskQA>(const QList<AskQA> &)> &change);
    void loadedFromDisk(const QList<AskQA> &history, bool moved);
    void save();

    QString m_path;
    bool m_loaded = false;
    QList<AskQA> m_history;
    // Changes made before the file was read, applied to it in order once it is.
    QList<std::function<QList<AskQA>(const QList<AskQA> &)>> m_early;
    std::shared_ptr<Writer> m_writer;
};

// The program's history as known now.
QList<AskQA> storedAskHistory();
// Adds an answer to the program's history as it is at this moment (not as it
// was when the question started, so that answers arriving in any order all stay).
void recordAskAnswer(const QString &question, const QString &answer, const QDateTime &at);

// The tool a question goes to: "codex" without Claude Code, "claude" without
// Codex, else the stored choice.
QString resolvedAskEngine(bool claudeFound, bool codexFound, const QString &stored);

} // namespace vintrel
