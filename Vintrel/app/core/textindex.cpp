/*
 * Keeps memo and transcript texts in an SQLite file, with an FTS5 index of their single characters
 * and neighbouring pairs, so that short needles are found without word boundaries. put() writes
 * texts and tokens in one transaction. find() turns a needle into the same kind of tokens and
 * returns row numbers, which are exact up to two characters and only candidates beyond that;
 * holdsEach() checks candidates against the stored text. Writes share one connection under
 * m_writeMutex, while reads borrow connections from a pool. When the file cannot be opened, calls
 * give empty or failed results.
 */
#include "textindex.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSet>
#include <algorithm>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vintrel {

Q_LOGGING_CATEGORY(lcTextIndex, "vintrel.textindex")

namespace {

// Raised whenever what the file holds changes shape: an older file is made anew.
constexpr int kVersion = 2;

// Runs one or several statements that need no results; it stops at the first that fails, logs the
// message and returns false. Earlier statements of the same string stay done unless a transaction
// is rolled back.
bool exec(sqlite3 *db, const char *sql)
{
    char *error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) == SQLITE_OK)
        return true;
    qCWarning(lcTextIndex, "%s", error ? error : "?");
    sqlite3_free(error);
    return false;
}

// Owns one prepared statement and finalizes it at the end of the scope, hence no copies. A failed
// prepare leaves stmt null, so test the object before binding or stepping.
struct Statement {
    sqlite3_stmt *stmt = nullptr;
    Statement(sqlite3 *db, const char *sql)
    {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK)
            qCWarning(lcTextIndex, "%s", sqlite3_errmsg(db));
    }
    ~Statement() { sqlite3_finalize(stmt); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;
    explicit operator bool() const { return stmt != nullptr; }
    // Makes the statement ready for another run. Resetting alone would keep the old bindings.
    void reset()
    {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
    }
};

// Parameter positions count from 1. SQLite takes its own copy, so a temporary may be passed.
void bindText(sqlite3_stmt *stmt, int at, const QByteArray &utf8)
{
    sqlite3_bind_text(stmt, at, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
}

// The text is not copied: it must stay alive and unchanged until the statement has been stepped
// and reset or finalized.
void bindUtf16Blob(sqlite3_stmt *stmt, int at, QStringView text)
{
    // An empty view may have a null pointer, which would bind NULL and break the NOT NULL columns;
    // a blob of length zero does not.
    if (text.isEmpty())
        sqlite3_bind_zeroblob(stmt, at, 0);
    else
        sqlite3_bind_blob64(stmt, at, text.utf16(), sqlite3_uint64(text.size()) * 2, SQLITE_STATIC);
}

// The view points into SQLite's memory and ends with the next step, reset or finalize of the
// statement. Columns count from 0. An empty blob gives an empty view.
QStringView blobText(sqlite3_stmt *stmt, int column)
{
    const void *data = sqlite3_column_blob(stmt, column);
    const int bytes = sqlite3_column_bytes(stmt, column);
    if (!data || bytes < 2)
        return {};
    return QStringView(static_cast<const char16_t *>(data), bytes / 2);
}

// The distinct characters and pairs of neighbouring characters of texts, each
// pair inside one text only. A small open-addressed set, cleared per use: a
// transcript of hours has tens of thousands of them.
class GramSet {
public:
    // Codes a single character with bit 32 set and a pair as two 16-bit halves, so the two kinds
    // cannot collide. "ab" adds three codes: a, b and the pair ab.
    void add(QStringView text)
    {
        const char16_t *u = text.utf16();
        const qsizetype n = text.size();
        // A text of n characters adds at most n singles and n - 1 pairs, so the table cannot fill
        // up during the loop.
        reserve(m_size + 2 * n);
        for (qsizetype i = 0; i < n; ++i) {
            insert((quint64(1) << 32) | u[i]);
            if (i + 1 < n)
                insert((quint64(u[i]) << 16) | u[i + 1]);
        }
    }
    // Writes the set as hex words with spaces between, four digits for a single and eight for a
    // pair: "ab" gives 0061, 0062 and 00610062, in slot order. matchOf() must spell its tokens the
    // same way.
    QByteArray tokens() const
    {
        static const char hex[] = "0123456789abcdef";
        QByteArray out;
        // Eight digits and a space at most for each code.
        out.reserve(m_size * 9);
        for (quint64 code : m_slots) {
            if (code == kEmpty)
                continue;
            if (!out.isEmpty())
                out += ' ';
            const int digits = (code >> 32) ? 4 : 8;
            for (int d = digits - 1; d >= 0; --d)
                out += hex[(code >> (4 * d)) & 0xF];
        }
        return out;
    }

private:
    // Real codes stay below 2^33, so this value is free to mark an unused slot.
    static constexpr quint64 kEmpty = ~quint64(0);
    // Keeps at least two slots per wanted code, which leaves free slots for insert() to stop at.
    // The capacity is a power of two because insert() masks instead of dividing; for 100 wanted
    // codes it grows from 64 to 256.
    void reserve(qsizetype want)
    {
        if (qsizetype(m_slots.size()) >= 2 * want && !m_slots.empty())
            return;
        size_t capacity = 64;
        while (capacity < size_t(2 * want))
            capacity <<= 1;
        std::vector<quint64> old = std::move(m_slots);
        m_slots.assign(capacity, kEmpty);
        // insert() counts the codes again as they move to their new slots.
        m_size = 0;
        for (quint64 code : old)
            if (code != kEmpty)
                insert(code);
    }
    // Probes forward from the hashed slot, wrapping at the end, until it meets the code or a free
    // slot. It needs a table that has a free slot, so reserve() comes first.
    void insert(quint64 code)
    {
        const size_t mask = m_slots.size() - 1;
        size_t at = size_t((code * 0x9E3779B97F4A7C15ull) >> 20) & mask;
        while (m_slots[at] != kEmpty) {
            if (m_slots[at] == code)
                return;
            at = (at + 1) & mask;
        }
        m_slots[at] = code;
        ++m_size;
    }
    std::vector<quint64> m_slots;
    qsizetype m_size = 0;
};

// Adding the texts one after the other keeps the memo's last character from pairing with the
// transcript's first. put() and dropRow() both come through here, so equal texts give equal
// tokens.
QByteArray tokensOf(QStringView memo, QStringView transcript)
{
    GramSet set;
    set.add(memo);
    set.add(transcript);
    return set.tokens();
}

// Pads to four digits, as tokens() does: "a" becomes 0061. An unpadded 61 would match nothing.
QByteArray hex4(char16_t u)
{
    return QByteArray::number(uint(u), 16).rightJustified(4, '0');
}

// The MATCH text for a needle: its one character, its one pair, or all its
// pairs. Only hex digits, so nothing of the needle reaches the query syntax.
QByteArray matchOf(QStringView needle)
{
    if (needle.size() == 1)
        return '"' + hex4(needle.front().unicode()) + '"';
    // A repeated pair adds nothing to the condition: "aaaa" asks for 00610061 once.
    QSet<QByteArray> seen;
    QByteArray out;
    for (qsizetype i = 0; i + 1 < needle.size(); ++i) {
        const QByteArray pair = hex4(needle[i].unicode()) + hex4(needle[i + 1].unicode());
        if (seen.contains(pair))
            continue;
        seen.insert(pair);
        if (!out.isEmpty())
            out += " AND ";
        out += '"' + pair + '"';
    }
    return out;
}

// Extended result codes carry the primary code in their low byte: 267 & 0xFF is 11,
// SQLITE_CORRUPT.
bool isCorrupt(int code)
{
    code &= 0xFF;
    return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

} // namespace

// The scan looks for one character of the needle with the vector search of a
// single character, and compares the rest only where it stands. It takes the
// first character that is not kana or a space or mark (kanji, katakana and
// letters are rarer in speech than the particles), which a text holds far less
// often than a short needle's whole skip table lets a general search step over.
bool containsText(QStringView haystack, QStringView needle)
{
    const qsizetype m = needle.size();
    if (m == 0)
        return true;
    if (m == 1)
        return haystack.contains(needle.front());
    auto common = [](char16_t c) {
        return (c >= 0x3040 && c <= 0x309F) || c == u' ' || (c >= 0x3000 && c <= 0x303F) || c == 0x30FC;
    };
    qsizetype pivot = 0;
    while (pivot < m && common(needle[pivot].unicode()))
        ++pivot;
    // A needle made up of common characters alone is searched by its first one.
    if (pivot == m)
        pivot = 0;
    const QChar mark = needle[pivot];
    // The last place where the pivot still has room for the rest of the needle. With 10
    // characters, a needle of 3 and pivot 1, that is 8, and the match would cover 7 to 9. Starting
    // the search at the pivot's own offset leaves room for the characters before it.
    const qsizetype last = haystack.size() - (m - pivot);
    for (qsizetype at = haystack.indexOf(mark, pivot); at >= 0 && at <= last; at = haystack.indexOf(mark, at + 1))
        if (haystack.sliced(at - pivot, m) == needle)
            return true;
    return false;
}

// One read connection. It is opened without SQLite's own locking, so one thread at a time may use
// it; whoever holds the unique_ptr is that thread.
struct TextIndex::Reader {
    sqlite3 *db = nullptr;
    ~Reader() { sqlite3_close_v2(db); }
};

// Needs the rows in ascending order, which find() sees to.
bool TextIndex::Hits::has(qint64 row) const
{
    return std::binary_search(rows.cbegin(), rows.cend(), row);
}

// Opens the file, and on failure deletes it with its journal files and tries once more with a new
// one. An empty name opens nothing.
TextIndex::TextIndex(QString file) : m_file(std::move(file))
{
    if (m_file.isEmpty())
        return;
    m_usable = open();
    if (!m_usable) {
        // Unreadable or from another version: it is only a cache.
        closeAll();
        for (const char *suffix : {"", "-wal", "-shm"})
            QFile::remove(m_file + QLatin1String(suffix));
        // The second try starts from no file, so a wrong version or damaged content cannot fail it
        // again.
        m_usable = open();
        if (!m_usable) {
            closeAll();
            qCWarning(lcTextIndex, "the search index could not be made at %s; texts stay in memory",
                      qUtf8Printable(m_file));
        }
    }
}

TextIndex::~TextIndex()
{
    closeAll();
}

// Closes the idle readers and the writer. The two mutexes are taken one after the other, never
// together. Closing a null writer does nothing, so a second call does no harm.
void TextIndex::closeAll()
{
    {
        QMutexLocker lock(&m_readersMutex);
        m_readers.clear();
    }
    QMutexLocker lock(&m_writeMutex);
    sqlite3_close_v2(m_writer);
    m_writer = nullptr;
}

// Prepares the folder and the file's mode, then hands over to openWriter(). The file has to exist
// by then, since SQLite is not given the flag to create it.
bool TextIndex::open()
{
    const QString folder = QFileInfo(m_file).absolutePath();
    if (!QDir().mkpath(folder))
        return false;
    // Meeting texts: readable by the user alone. The journal files SQLite
    // makes next to it take the same mode.
    ::chmod(QFile::encodeName(folder).constData(), 0700);
    // A symbolic link as the last part of the path makes this fail. The mode given here counts
    // only for a new file; an existing one is narrowed below.
    const int fd = ::open(QFile::encodeName(m_file).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    // Asks the open descriptor, not the path, so the answer is about the very file that was
    // opened.
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (regular && (st.st_mode & 0077))
        ::fchmod(fd, 0600);
    ::close(fd);
    return regular && openWriter();
}

// Opens the write connection and makes the tables in an empty file, or checks the version of a
// filled one. False also covers another version, which leads the constructor to make the file
// anew. A handle left in m_writer after a failure is closed by closeAll().
bool TextIndex::openWriter()
{
    QMutexLocker lock(&m_writeMutex);
    if (sqlite3_open_v2(QFile::encodeName(m_file).constData(), &m_writer,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr)
        != SQLITE_OK)
        return false;
    // Waits up to ten seconds for another connection's lock before giving up.
    sqlite3_busy_timeout(m_writer, 10000);
    // The write-ahead log lets readers go on while a write is under way. secure_delete overwrites
    // deleted content with zeros, so removed texts do not linger in free pages.
    if (!exec(m_writer, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA secure_delete=ON;"
                        "PRAGMA cache_size=-2048; PRAGMA mmap_size=0;"))
        return false;
    // Looked at and made in one write: two openers of a new file must not
    // both make it, nor one of them find the other's half-made one unusable.
    if (!exec(m_writer, "BEGIN IMMEDIATE"))
        return false;
    bool ok = false;
    {
        Statement tables(m_writer, "SELECT count(*) FROM sqlite_master");
        const bool empty = tables && sqlite3_step(tables.stmt) == SQLITE_ROW && sqlite3_column_int(tables.stmt, 0) == 0;
        if (empty) {
            // AUTOINCREMENT keeps the number of a deleted row from going to another text, so an
            // old number finds nothing rather than the wrong text. The grams table has content=''
            // and stores no token text, so taking a row out needs its tokens again; detail=none
            // keeps no positions, so it can tell that pairs occur but not that they adjoin.
            const QByteArray schema = "CREATE TABLE meta(k TEXT PRIMARY KEY, v INTEGER NOT NULL);"
                                      // The keys and stamps apart from the texts: a start reads
                                      // them all, and should not page through every text to do so.
                                      "CREATE TABLE docs(row INTEGER PRIMARY KEY AUTOINCREMENT, key TEXT NOT NULL UNIQUE,"
                                      " stamp TEXT NOT NULL);"
                                      "CREATE TABLE texts(row INTEGER PRIMARY KEY, memo BLOB NOT NULL, transcript BLOB NOT NULL);"
                                      "CREATE VIRTUAL TABLE grams USING fts5(g, content='', detail=none, tokenize='ascii');"
                                      "INSERT INTO meta VALUES('serial', 0), ('version', "
                                      + QByteArray::number(kVersion) + ");";
            ok = exec(m_writer, schema.constData());
        } else if (tables.stmt) {
            Statement read(m_writer, "SELECT v FROM meta WHERE k='version'");
            ok = read && sqlite3_step(read.stmt) == SQLITE_ROW && sqlite3_column_int(read.stmt, 0) == kVersion;
        }
    }
    if (ok && exec(m_writer, "COMMIT"))
        return true;
    exec(m_writer, "ROLLBACK");
    return false;
}

// Hands out an idle connection or opens a new one, outside the lock so that others need not wait.
// Null means it could not be opened. Give it back with giveBack() once its statements and blob
// handles are closed.
std::unique_ptr<TextIndex::Reader> TextIndex::takeReader()
{
    {
        QMutexLocker lock(&m_readersMutex);
        if (!m_readers.empty()) {
            std::unique_ptr<Reader> reader = std::move(m_readers.back());
            m_readers.pop_back();
            return reader;
        }
    }
    auto reader = std::make_unique<Reader>();
    if (sqlite3_open_v2(QFile::encodeName(m_file).constData(), &reader->db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr)
        != SQLITE_OK)
        return nullptr;
    sqlite3_busy_timeout(reader->db, 10000);
    // Pages come from the system's file cache, not the process's memory.
    if (!exec(reader->db, "PRAGMA query_only=1; PRAGMA cache_size=-512; PRAGMA mmap_size=0;"))
        return nullptr;
    return reader;
}

// Keeps up to 16 idle connections; one beyond that is closed when its pointer goes. Null is
// accepted.
void TextIndex::giveBack(std::unique_ptr<Reader> reader)
{
    if (!reader)
        return;
    QMutexLocker lock(&m_readersMutex);
    if (m_readers.size() < 16)
        m_readers.push_back(std::move(reader));
}

// Maps each key to its row number and stamp without touching the texts. A failure to get a reader
// gives the same empty result as an empty index.
QHash<QString, TextIndex::Stored> TextIndex::stored()
{
    QHash<QString, Stored> out;
    if (!m_usable)
        return out;
    std::unique_ptr<Reader> reader = takeReader();
    if (!reader)
        return out;
    {
        // Read at every start for every recording: sized once, not grown.
        Statement count(reader->db, "SELECT count(*) FROM docs");
        if (count && sqlite3_step(count.stmt) == SQLITE_ROW)
            out.reserve(sqlite3_column_int64(count.stmt, 0));
        Statement all(reader->db, "SELECT row, key, stamp FROM docs");
        while (all && sqlite3_step(all.stmt) == SQLITE_ROW) {
            // Views into the current row, gone with the next step; both are turned into owned
            // copies below.
            const auto bytes = [&](int column) {
                return QByteArrayView(reinterpret_cast<const char *>(sqlite3_column_text(all.stmt, column)),
                                      sqlite3_column_bytes(all.stmt, column));
            };
            out.emplace(QString::fromUtf8(bytes(1)), Stored{sqlite3_column_int64(all.stmt, 0), bytes(2).toByteArray()});
        }
    }
    giveBack(std::move(reader));
    return out;
}

// Takes one row out of all three tables. The caller holds m_writeMutex and has a transaction open,
// and must roll back on false, since some of the deletes may already have run.
bool TextIndex::dropRow(qint64 row)
{
    Statement texts(m_writer, "SELECT memo, transcript FROM texts WHERE row=?1");
    if (!texts)
        return false;
    sqlite3_bind_int64(texts.stmt, 1, row);
    if (sqlite3_step(texts.stmt) != SQLITE_ROW)
        return true;
    // The index can only forget tokens it is told, so they are worked out again from the stored
    // texts. They must equal those put() indexed: a change to the way tokens are made needs a new
    // kVersion.
    const QByteArray tokens = tokensOf(blobText(texts.stmt, 0), blobText(texts.stmt, 1));
    Statement unindex(m_writer, "INSERT INTO grams(grams, rowid, g) VALUES('delete', ?1, ?2)");
    Statement drop(m_writer, "DELETE FROM docs WHERE row=?1");
    Statement dropTexts(m_writer, "DELETE FROM texts WHERE row=?1");
    if (!unindex || !drop || !dropTexts)
        return false;
    sqlite3_bind_int64(unindex.stmt, 1, row);
    bindText(unindex.stmt, 2, tokens);
    sqlite3_bind_int64(drop.stmt, 1, row);
    sqlite3_bind_int64(dropTexts.stmt, 1, row);
    return sqlite3_step(unindex.stmt) == SQLITE_DONE && sqlite3_step(drop.stmt) == SQLITE_DONE
        && sqlite3_step(dropTexts.stmt) == SQLITE_DONE;
}

// Stores a batch whole or not at all, replacing entries whose key is already there. The result has
// one row number per entry, in the same order, and the serial of this batch; nullopt means nothing
// was stored.
std::optional<TextIndex::Written> TextIndex::put(const QList<Entry> &entries)
{
    if (!m_usable)
        return std::nullopt;
    // The tokens are worked out before the turn to write is taken.
    QList<QByteArray> tokens;
    tokens.reserve(entries.size());
    for (const Entry &e : entries)
        tokens << tokensOf(e.memo, e.transcript);
    QMutexLocker lock(&m_writeMutex);
    if (!m_writer || !exec(m_writer, "BEGIN IMMEDIATE"))
        return std::nullopt;
    Written written;
    bool ok = true;
    {
        Statement find(m_writer, "SELECT row FROM docs WHERE key=?1");
        Statement add(m_writer, "INSERT INTO docs(key, stamp) VALUES(?1, ?2)");
        Statement addTexts(m_writer, "INSERT INTO texts(row, memo, transcript) VALUES(?1, ?2, ?3)");
        Statement index(m_writer, "INSERT INTO grams(rowid, g) VALUES(?1, ?2)");
        Statement serial(m_writer, "UPDATE meta SET v=v+1 WHERE k='serial' RETURNING v");
        ok = find && add && addTexts && index && serial;
        for (qsizetype i = 0; ok && i < entries.size(); ++i) {
            const Entry &e = entries.at(i);
            const QByteArray key = e.key.toUtf8();
            // Ends the previous round's read and clears its key.
            find.reset();
            bindText(find.stmt, 1, key);
            // The old row goes first because keys are unique. A key that comes twice in a batch
            // thus keeps its later entry.
            if (sqlite3_step(find.stmt) == SQLITE_ROW)
                ok = dropRow(sqlite3_column_int64(find.stmt, 0));
            find.reset();
            add.reset();
            bindText(add.stmt, 1, key);
            bindText(add.stmt, 2, e.stamp);
            ok = ok && sqlite3_step(add.stmt) == SQLITE_DONE;
            // Read before the next insert, which would change it. texts and grams use the same
            // number, which is what ties the three tables together.
            const qint64 row = sqlite3_last_insert_rowid(m_writer);
            addTexts.reset();
            sqlite3_bind_int64(addTexts.stmt, 1, row);
            // Bound without a copy; the entry outlives the step below.
            bindUtf16Blob(addTexts.stmt, 2, e.memo);
            bindUtf16Blob(addTexts.stmt, 3, e.transcript);
            ok = ok && sqlite3_step(addTexts.stmt) == SQLITE_DONE;
            index.reset();
            sqlite3_bind_int64(index.stmt, 1, row);
            bindText(index.stmt, 2, tokens.at(i));
            ok = ok && sqlite3_step(index.stmt) == SQLITE_DONE;
            written.rows << row;
        }
        // Raised once per batch, inside the same transaction. If put() returns serial 5, a find()
        // that reports 4 looked at the file before this batch, and one that reports 5 or more
        // looked after it.
        if (ok && sqlite3_step(serial.stmt) == SQLITE_ROW)
            written.serial = quint64(sqlite3_column_int64(serial.stmt, 0));
        else
            ok = false;
        // Steps on to the end, so that the UPDATE has finished before the commit.
        while (ok && sqlite3_step(serial.stmt) == SQLITE_ROW) {
        }
    }
    if (!ok) {
        qCWarning(lcTextIndex, "writing the search index failed: %s", sqlite3_errmsg(m_writer));
        exec(m_writer, "ROLLBACK");
        return std::nullopt;
    }
    if (!exec(m_writer, "COMMIT")) {
        exec(m_writer, "ROLLBACK");
        return std::nullopt;
    }
    return written;
}

// Removes the keys in one transaction, all or none; unknown keys are passed over. The serial stays
// as it is.
bool TextIndex::remove(const QStringList &keys)
{
    if (!m_usable || keys.isEmpty())
        return m_usable;
    QMutexLocker lock(&m_writeMutex);
    if (!m_writer || !exec(m_writer, "BEGIN IMMEDIATE"))
        return false;
    bool ok = true;
    {
        Statement find(m_writer, "SELECT row FROM docs WHERE key=?1");
        ok = bool(find);
        for (const QString &key : keys) {
            if (!ok)
                break;
            find.reset();
            bindText(find.stmt, 1, key.toUtf8());
            if (sqlite3_step(find.stmt) == SQLITE_ROW) {
                const qint64 row = sqlite3_column_int64(find.stmt, 0);
                // Ends the read on docs before dropRow() deletes from it.
                find.reset();
                ok = dropRow(row);
            }
        }
    }
    if (ok && exec(m_writer, "COMMIT"))
        return true;
    exec(m_writer, "ROLLBACK");
    return false;
}

// Looks the needle up in the index alone. nullopt means no answer could be had, which is not the
// same as a result without rows.
std::optional<TextIndex::Hits> TextIndex::find(QStringView needle)
{
    if (!m_usable || needle.isEmpty())
        return std::nullopt;
    std::unique_ptr<Reader> reader = takeReader();
    if (!reader)
        return std::nullopt;
    Hits hits;
    // One or two characters are a single token, so the index answers in full. For "abc" it only
    // knows that ab and bc both occur, and "ab bc" has both without holding "abc"; such rows still
    // need holdsEach().
    hits.exact = needle.size() <= 2;
    bool ok = exec(reader->db, "BEGIN");
    if (ok) {
        // The serial and the rows from one snapshot of the file.
        Statement serial(reader->db, "SELECT v FROM meta WHERE k='serial'");
        ok = serial && sqlite3_step(serial.stmt) == SQLITE_ROW;
        if (ok)
            hits.serial = quint64(sqlite3_column_int64(serial.stmt, 0));
        Statement match(reader->db, "SELECT rowid FROM grams WHERE grams MATCH ?1");
        ok = ok && match;
        if (ok) {
            bindText(match.stmt, 1, matchOf(needle));
            int step;
            while ((step = sqlite3_step(match.stmt)) == SQLITE_ROW)
                hits.rows.push_back(sqlite3_column_int64(match.stmt, 0));
            // Rows gathered before an error are dropped with it, so a partial list is not
            // returned.
            ok = step == SQLITE_DONE;
            if (!ok && isCorrupt(step))
                qCWarning(lcTextIndex, "the search index is damaged: %s", sqlite3_errmsg(reader->db));
        }
    }
    // Ends the snapshot after a failure too, so the connection does not go back to the pool with a
    // transaction open.
    exec(reader->db, "COMMIT");
    giveBack(std::move(reader));
    if (!ok)
        return std::nullopt;
    // Hits::has() searches by halves and needs this order; the check spares a sort when the rows
    // already come that way.
    if (!std::is_sorted(hits.rows.cbegin(), hits.rows.cend()))
        std::sort(hits.rows.begin(), hits.rows.end());
    return hits;
}

namespace {

// Whether the blob's UTF-16 text holds the needle, read in pieces so that a
// match near the start reads no further.
std::optional<bool> blobHolds(sqlite3_blob *blob, QStringView needle, std::vector<char16_t> &buffer)
{
    // Sizes here count UTF-16 units, and SQLite's count bytes, hence the factors of 2.
    const qsizetype total = sqlite3_blob_bytes(blob) / 2;
    constexpr qsizetype kMostPiece = 64 * 1024;
    // The end of each piece is put in front of the next, so a match across the border is seen.
    // With "abc" the overlap is 2: if it stands at 1534 to 1536, the first piece ends at 1535 and
    // the second look begins at 1534.
    const qsizetype overlap = needle.size() - 1;
    buffer.resize(size_t(kMostPiece + overlap));
    qsizetype kept = 0;
    // A first small piece (a page or so), then larger ones: a common phrase
    // stands near the start, and a text that lacks it is read whole anyway.
    qsizetype piece = 1536;
    // Pieces grow from 1536 to 6144, 24576 and then 65536 units, where they stay.
    for (qsizetype at = 0; at < total; piece = qMin(piece * 4, kMostPiece)) {
        const qsizetype count = qMin(piece, total - at);
        if (sqlite3_blob_read(blob, buffer.data() + kept, int(count * 2), int(at * 2)) != SQLITE_OK)
            return std::nullopt;
        const QStringView text(buffer.data(), kept + count);
        if (containsText(text, needle))
            return true;
        at += count;
        // A text shorter than the overlap is kept whole.
        kept = qMin(overlap, text.size());
        std::copy(buffer.data() + text.size() - kept, buffer.data() + text.size(), buffer.data());
    }
    return false;
}

} // namespace

// Checks the stored texts of the given rows. Each answer stands at its row's place: 1 for held, 0
// for not held, -1 when the row could not be read, for example because it has been removed since
// find().
std::vector<signed char> TextIndex::holdsEach(const std::vector<qint64> &rows, QStringView needle)
{
    std::vector<signed char> answers(rows.size(), -1);
    if (!m_usable || rows.empty())
        return answers;
    std::unique_ptr<Reader> reader = takeReader();
    if (!reader)
        return answers;
    // Kept per thread, so calls reuse the memory and do not share it.
    thread_local std::vector<char16_t> buffer;
    // One handle per column, moved from row to row: opening one costs far
    // more than reading a short text.
    sqlite3_blob *blobs[2] = {nullptr, nullptr};
    const char *columns[2] = {"memo", "transcript"};
    for (size_t i = 0; i < rows.size(); ++i) {
        std::optional<bool> answer;
        for (int c = 0; c < 2; ++c) {
            bool at = false;
            if (blobs[c])
                at = sqlite3_blob_reopen(blobs[c], rows[i]) == SQLITE_OK;
            if (!at) {
                // A failed handle can only be closed.
                sqlite3_blob_close(blobs[c]);
                blobs[c] = nullptr;
                at = sqlite3_blob_open(reader->db, "main", "texts", columns[c], rows[i], 0, &blobs[c]) == SQLITE_OK;
                if (!at) {
                    sqlite3_blob_close(blobs[c]);
                    blobs[c] = nullptr;
                }
            }
            // Memo first, then transcript. A match settles the row, and so does a failed read:
            // with an unreadable memo the answer is -1, not a 0 drawn from the transcript alone.
            answer = at ? blobHolds(blobs[c], needle, buffer) : std::nullopt;
            if (!answer || *answer)
                break;
        }
        answers[i] = answer ? (*answer ? 1 : 0) : -1;
    }
    // An open handle keeps a read going, which would hold back the journal.
    sqlite3_blob_close(blobs[0]);
    sqlite3_blob_close(blobs[1]);
    giveBack(std::move(reader));
    return answers;
}

// Reads at most count UTF-16 units from the start of a memo, without loading the rest. nullopt
// means the row is missing or could not be read.
std::optional<QString> TextIndex::memoStart(qint64 row, qsizetype count)
{
    if (!m_usable)
        return std::nullopt;
    std::unique_ptr<Reader> reader = takeReader();
    if (!reader)
        return std::nullopt;
    std::optional<QString> out;
    sqlite3_blob *blob = nullptr;
    if (sqlite3_blob_open(reader->db, "main", "texts", "memo", row, 0, &blob) == SQLITE_OK) {
        // A shorter memo gives what it has: with a count of 200 and a blob of 60 bytes, 30 units
        // are read.
        QString text(qMin<qsizetype>(count, sqlite3_blob_bytes(blob) / 2), Qt::Uninitialized);
        if (sqlite3_blob_read(blob, text.data(), int(text.size() * 2), 0) == SQLITE_OK)
            out = std::move(text);
    }
    sqlite3_blob_close(blob);
    giveBack(std::move(reader));
    return out;
}

} // namespace vintrel
