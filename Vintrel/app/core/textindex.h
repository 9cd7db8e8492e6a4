#pragma once
// The memos and transcripts the search looks into, kept on disk instead of in
// memory: years of meetings are far more text than a desktop app should hold.
// One SQLite file in the cache folder holds each recording's lower-cased memo
// and transcript, and a full-text index of every character and every pair of
// neighbouring characters in them. A query of one or two characters is
// answered by the index alone; a longer one by the recordings that hold all
// its pairs, each then read to check the query really stands there. The file
// is a cache: when it cannot be opened or read it is made anew, and when even
// that fails the caller keeps the texts in memory as before.
//
// Thread-safe: any number of threads read at once (each on a connection of
// its own); writes take turns.
#include <QHash>
#include <QList>
#include <QMutex>
#include <QString>
#include <QStringView>
#include <memory>
#include <optional>
#include <vector>

struct sqlite3;

namespace vintrel {

// haystack.contains(needle), quicker on Japanese text.
bool containsText(QStringView haystack, QStringView needle);

class TextIndex {
public:
    // Opens or makes the file; usable() tells whether that worked.
    explicit TextIndex(QString file);
    ~TextIndex();
    TextIndex(const TextIndex &) = delete;
    TextIndex &operator=(const TextIndex &) = delete;

    bool usable() const { return m_usable; }
    QString file() const { return m_file; }

    struct Stored {
        qint64 row = 0;
        QByteArray stamp;
    };
    // What the file holds: the row and stamp of each key.
    QHash<QString, Stored> stored();

    struct Entry {
        QString key;
        QByteArray stamp;
        QString memo;       // lower-cased
        QString transcript; // lower-cased
    };
    struct Written {
        quint64 serial = 0;     // the write's number, counted up from 1 per file
        QList<qint64> rows;     // one per entry, in order
    };
    // Puts each entry in place of what its key held. Nothing on failure.
    std::optional<Written> put(const QList<Entry> &entries);
    // Drops those keys and their texts.
    bool remove(const QStringList &keys);

    struct Hits {
        quint64 serial = 0;        // the last write the answer saw
        std::vector<qint64> rows;  // ascending
        bool exact = false;        // no check of the text needed
        bool has(qint64 row) const;
    };
    // The rows whose memo or transcript may hold `needle` (lower-cased, not
    // empty): all that do, and for a needle of three or more characters some
    // that only hold its pairs.
    std::optional<Hits> find(QStringView needle);
    // Whether the memo or the transcript of each row holds `needle`: 1 it
    // does, 0 not, -1 not known.
    std::vector<signed char> holdsEach(const std::vector<qint64> &rows, QStringView needle);
    // The first `count` characters of that row's memo.
    std::optional<QString> memoStart(qint64 row, qsizetype count);

private:
    struct Reader;
    bool open();
    bool openWriter();
    void closeAll();
    std::unique_ptr<Reader> takeReader();
    void giveBack(std::unique_ptr<Reader> reader);
    bool dropRow(qint64 row);

    QString m_file;
    bool m_usable = false;
    QMutex m_writeMutex;
    sqlite3 *m_writer = nullptr;
    QMutex m_readersMutex;
    std::vector<std::unique_ptr<Reader>> m_readers;
};

} // namespace vintrel
