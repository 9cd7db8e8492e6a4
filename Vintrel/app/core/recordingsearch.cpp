#include "recordingsearch.h"

#include "Vintrel/app/core/recordinglist.h"
#include "Vintrel/app/core/textindex.h"
#include "Vintrel/shared/paths.h"
#include "Vintrel/shared/workpools.h"

#include <QFuture>
#include <QHash>
#include <QMutex>
#include <QTimer>
#include <QVarLengthArray>
#include <QtConcurrent>
#include <algorithm>
#include <atomic>
#include <charconv>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace vintrel {

namespace {

struct Texts {
    // In memory, or (row > 0) in the index on disk, written by write `serial`.
    QString memo;       // lower-cased, "" when absent
    QString transcript; // lower-cased, "" when absent
    qint64 row = 0;
    quint64 serial = 0;
    QString key;
    bool inMemory() const { return row == 0; }
    // The title, folder and tags joined with spaces, lower-cased, as they
    // were when the texts were read; used while the record still has them.
    QString head;
    QString title;
    std::optional<QString> group;
    std::optional<QStringList> tags;
};

QString lowered(std::optional<QString> text)
{
    if (!text)
        return QString();
    QString low = lowerCased(std::move(*text));
    // A decode from UTF-8 leaves room for one character per byte: Japanese
    // text would keep three times what it needs.
    low.squeeze();
    return low;
}

QString headOf(const Recording &r)
{
    return QStringList{r.title, r.group.value_or(QString()), r.tags ? r.tags->join(u' ') : QString()}
        .join(u' ')
        .toLower();
}

std::shared_ptr<Texts> headTexts(const Recording &recording)
{
    auto texts = std::make_shared<Texts>();
    texts->head = headOf(recording);
    texts->head.squeeze();
    texts->title = recording.title;
    texts->group = recording.group;
    texts->tags = recording.tags;
    return texts;
}

std::shared_ptr<Texts> readTexts(const Recording &recording)
{
    std::shared_ptr<Texts> texts = headTexts(recording);
    texts->memo = lowered(recording.memoText());
    texts->transcript = lowered(recording.transcriptText());
    return texts;
}

// What the index's copy of a recording's texts is checked against: the size,
// time and file of its memo and transcript. Looked up below the folder that
// holds the recordings (`folders`, opened once per piece): a start does this
// for every recording, and the full path's walk was most of its cost.
class Stamper {
public:
    ~Stamper()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    QByteArray stampOf(const Recording &recording)
    {
        const QString folder = recording.folderPath();
        const qsizetype slash = folder.lastIndexOf(u'/');
        if (folder.isEmpty() || slash <= 0)
            return QByteArrayLiteral("-;-;");
        const QByteArray parent = QFile::encodeName(folder.left(slash));
        if (parent != m_parent) {
            if (m_fd >= 0)
                ::close(m_fd);
            m_fd = ::open(parent.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            m_parent = parent;
        }
        const QByteArray base = m_fd >= 0 ? QFile::encodeName(folder.mid(slash + 1)) : QFile::encodeName(folder);
        char out[160];
        char *at = out;
        char *const end = out + sizeof out;
        for (const char *name : {"/memo.txt", "/transcript.txt"}) {
            struct stat st {};
            if (::fstatat(m_fd >= 0 ? m_fd : AT_FDCWD, (base + name).constData(), &st, 0) != 0) {
                *at++ = '-';
            } else {
                for (const long long value : {(long long)st.st_size, (long long)st.st_mtim.tv_sec,
                                              (long long)st.st_mtim.tv_nsec, (long long)st.st_ino}) {
                    at = std::to_chars(at, end, value).ptr;
                    *at++ = '.';
                }
                --at;
            }
            *at++ = ';';
        }
        return QByteArray(out, at - out);
    }

private:
    QByteArray m_parent;
    int m_fd = -1;
};

// The same test as matchesQuery: the title, folder, tags and memo joined with
// spaces, then the transcript; `needle` is lower-cased and not empty.
bool matchesTexts(const Recording &r, const Texts &texts, const QString &needle)
{
    const bool sameHead = r.title == texts.title && r.group == texts.group && r.tags == texts.tags;
    const QString head = sameHead ? texts.head : headOf(r);
    if (containsText(head, needle) || containsText(texts.memo, needle))
        return true;
    // A match across the space between the tags and the memo.
    const qsizetype reach = needle.size() - 1;
    if (reach > 0 && (head.right(reach) + u' ' + texts.memo.left(reach)).contains(needle))
        return true;
    return containsText(texts.transcript, needle);
}

bool newerFirst(const Recording &a, const Recording &b)
{
    return a.date > b.date;
}

constexpr qsizetype kChunk = 256;

// Whether one recording answers `needle` (lower-cased) in the folder `group`:
// 1 yes, 0 no, -1 not known before its texts are read.
int verdictOf(const Recording &r, const Texts *texts, const QString &group, const QString &needle)
{
    if (!group.isEmpty() && (!r.group || *r.group != group))
        return 0;
    if (needle.isEmpty())
        return 1;
    // Texts on disk are not read here, on the caller's thread.
    if (texts && texts->inMemory())
        return matchesTexts(r, *texts, needle) ? 1 : 0;
    return headOf(r).contains(needle) ? 1 : -1;
}

// Positions in list order, with `at` put in its place.
QList<qsizetype> withPlace(QList<qsizetype> hits, qsizetype at)
{
    hits.insert(std::lower_bound(hits.cbegin(), hits.cend(), at) - hits.cbegin(), at);
    return hits;
}

} // namespace

// A search made while texts are still being read: what it found so far and
// what it cannot tell yet, as indexes into its candidates (in list order).
struct RecordingSearch::Pass {
    struct Answer {
        QList<qsizetype> found;
        QList<qsizetype> pending;
    };
    quint64 generation = 0;
    QString needle;
    QList<Recording> items;
    quint64 itemsEpoch = 0;
    QString group;
    quint64 textsEpoch = 0;
    QList<qsizetype> candidates;
    QList<qsizetype> found;
    QList<qsizetype> pending;
    // An answer of this pass has been handed out already.
    bool shown = false;
    // The pending ones are known not to match on the record's own texts.
    bool headsLooked = false;
    // A look at the pending ones is running; more texts came in meanwhile.
    bool running = false;
    bool again = false;
    // A pass over one edited recording (at `edited` in items): the recent
    // answers it could not tell yet, without it, to be told once its texts are in.
    qsizetype edited = -1;
    QList<std::pair<QString, QList<qsizetype>>> unsettled;
    // What the worker told of the edited recording for each unsettled query.
    QList<int> settled;
};

// One look of a pass: the index's answer for its needle, asked once, by the
// first worker that needs it.
struct Round {
    // Few recordings to look into: each one's texts are checked, which costs
    // less than listing every recording that holds the needle's pairs.
    bool direct = true;
    std::once_flag once;
    std::optional<TextIndex::Hits> hits;
};

// Shared with the workers, which may outlive the search object.
struct RecordingSearch::Store {
    QMutex mutex;
    QHash<QString, std::shared_ptr<const Texts>> texts;
    // Bumped for an id whose files changed: a read begun before is not kept.
    QHash<QString, quint64> epochs;
    std::atomic<quint64> generation{0};
    std::atomic<qint64> looked{0};

    // The texts on disk, opened by the first worker that needs them.
    QString indexFile;
    std::once_flag indexOnce;
    std::unique_ptr<TextIndex> index;
    // What the index held when opened, and what was written since (mutex).
    QHash<QString, TextIndex::Stored> stored;

    TextIndex *openIndex()
    {
        std::call_once(indexOnce, [this] {
            auto opened = std::make_unique<TextIndex>(indexFile);
            if (!opened->usable())
                return;
            QHash<QString, TextIndex::Stored> held = opened->stored();
            QMutexLocker lock(&mutex);
            stored = std::move(held);
            index = std::move(opened);
        });
        return index.get();
    }

    std::shared_ptr<const Texts> textsFor(const Recording &r)
    {
        quint64 epoch;
        {
            QMutexLocker lock(&mutex);
            if (auto found = texts.constFind(r.id); found != texts.constEnd())
                return *found;
            epoch = epochs.value(r.id);
        }
        return keep(r, epoch, readTexts(r));
    }

    // Puts what was read in place unless the files changed meanwhile.
    std::shared_ptr<const Texts> keep(const Recording &r, quint64 epoch, std::shared_ptr<const Texts> loaded)
    {
        QMutexLocker lock(&mutex);
        keepLocked(r.id, epoch, loaded);
        return loaded;
    }

    void keepLocked(const QString &id, quint64 epoch, const std::shared_ptr<const Texts> &loaded)
    {
        if (epochs.value(id) != epoch)
            return;
        const auto held = texts.constFind(id);
        // Two loads of one recording: the index keeps only the later write.
        if (held == texts.constEnd()
            || (!loaded->inMemory() && !(*held)->inMemory() && loaded->serial > (*held)->serial))
            texts.insert(id, loaded);
    }

    // Reads the texts of items [from, to) not yet known: from the index when
    // its copy is as new as the files, else from the files into the index,
    // or into memory when there is no index.
    void load(const QList<Recording> &items, qsizetype from, qsizetype to)
    {
        TextIndex *disk = openIndex();
        struct Look {
            qsizetype at;
            quint64 epoch;
            QString key;
            std::optional<TextIndex::Stored> held;
            std::shared_ptr<Texts> texts;
        };
        std::vector<Look> looks;
        looks.reserve(size_t(to - from));
        // One lock per piece, not per recording: the pieces run side by side.
        {
            QMutexLocker lock(&mutex);
            for (qsizetype i = from; i < to; ++i) {
                const Recording &r = items.at(i);
                if (texts.contains(r.id))
                    continue;
                Look look{i, epochs.value(r.id), r.folderPath(), std::nullopt, nullptr};
                if (auto found = stored.constFind(look.key); found != stored.constEnd())
                    look.held = *found;
                looks.push_back(std::move(look));
            }
        }
        QList<TextIndex::Entry> entries;
        std::vector<size_t> written;
        Stamper stamper;
        for (size_t k = 0; k < looks.size(); ++k) {
            Look &look = looks[k];
            const Recording &r = items.at(look.at);
            if (!disk || look.key.isEmpty()) {
                look.texts = readTexts(r);
                continue;
            }
            const QByteArray stamp = stamper.stampOf(r);
            if (look.held && look.held->stamp == stamp) {
                look.texts = headTexts(r);
                look.texts->row = look.held->row;
                look.texts->key = look.key;
                continue;
            }
            entries << TextIndex::Entry{look.key, stamp, lowered(r.memoText()), lowered(r.transcriptText())};
            written.push_back(k);
        }
        const std::optional<TextIndex::Written> done =
            entries.isEmpty() ? std::nullopt : disk->put(entries);
        for (size_t w = 0; w < written.size(); ++w) {
            Look &look = looks[written[w]];
            look.texts = headTexts(items.at(look.at));
            if (done) {
                look.texts->row = done->rows.at(qsizetype(w));
                look.texts->serial = done->serial;
                look.texts->key = look.key;
            } else {
                look.texts->memo = std::move(entries[qsizetype(w)].memo);
                look.texts->transcript = std::move(entries[qsizetype(w)].transcript);
            }
        }
        QMutexLocker lock(&mutex);
        if (done)
            for (size_t w = 0; w < written.size(); ++w)
                stored.insert(looks[written[w]].key,
                              TextIndex::Stored{done->rows.at(qsizetype(w)), entries.at(qsizetype(w)).stamp});
        for (const Look &look : looks)
            keepLocked(items.at(look.at).id, look.epoch, look.texts);
    }

    void keepOnly(const QList<Recording> &items)
    {
        QSet<QString> kept;
        for (const Recording &r : items)
            kept.insert(r.folderPath());
        QStringList gone;
        {
            QMutexLocker lock(&mutex);
            for (auto it = stored.constBegin(); it != stored.constEnd(); ++it)
                if (!kept.contains(it.key()))
                    gone << it.key();
        }
        unindex(gone);
    }

    // Drops from the index what these keys held, and forgets that it did.
    void unindex(const QStringList &keys)
    {
        TextIndex *disk = openIndex();
        if (!disk || keys.isEmpty())
            return;
        {
            const QSet<QString> gone(keys.cbegin(), keys.cend());
            QMutexLocker lock(&mutex);
            for (auto it = texts.begin(); it != texts.end();) {
                if (!(*it)->inMemory() && gone.contains((*it)->key)) {
                    epochs[it.key()] += 1;
                    it = texts.erase(it);
                } else {
                    ++it;
                }
            }
            for (const QString &key : keys)
                stored.remove(key);
        }
        disk->remove(keys);
    }

    // Whether an indexed recording answers `needle`: 1 yes, 0 no, 2 when its
    // texts are to be checked, -1 when the index could not tell (then the
    // files are read).
    int indexedVerdict(const Recording &r, const Texts &t, const QString &needle, Round &round)
    {
        const bool sameHead = r.title == t.title && r.group == t.group && r.tags == t.tags;
        const QString head = sameHead ? t.head : headOf(r);
        if (containsText(head, needle))
            return 1;
        // Only a needle with a space can stand across the space between the
        // tags and the memo.
        const qsizetype reach = needle.size() - 1;
        if (reach > 0 && needle.contains(u' ')) {
            const std::optional<QString> memo = index->memoStart(t.row, reach);
            if (!memo)
                return -1;
            if ((head.right(reach) + u' ' + *memo).contains(needle))
                return 1;
        }
        if (round.direct)
            return 2;
        std::call_once(round.once, [&] { round.hits = index->find(needle); });
        if (round.hits && t.serial <= round.hits->serial) {
            if (!round.hits->has(t.row))
                return 0;
            if (round.hits->exact)
                return 1;
        }
        return 2;
    }

    // Whether the recording answers `needle` read from its files, once, into
    // memory: for when the index failed it.
    bool matchesRead(const Recording &r, const std::shared_ptr<const Texts> &failed, const QString &needle)
    {
        {
            QMutexLocker lock(&mutex);
            if (texts.value(r.id) == failed)
                texts.remove(r.id);
        }
        std::shared_ptr<const Texts> t = textsFor(r);
        if (!t->inMemory())
            t = readTexts(r);
        return matchesTexts(r, *t, needle);
    }

    // Whether the recording answers `needle`, its texts in memory or on disk.
    bool matches(const Recording &r, const std::shared_ptr<const Texts> &t, const QString &needle, Round &round)
    {
        if (t->inMemory())
            return matchesTexts(r, *t, needle);
        int verdict = indexedVerdict(r, *t, needle, round);
        if (verdict == 2)
            verdict = index->holdsEach({t->row}, needle).front();
        return verdict < 0 ? matchesRead(r, t, needle) : verdict == 1;
    }
};

RecordingSearch::RecordingSearch(QObject *parent)
    : QObject(parent), m_store(std::make_shared<Store>()), m_passSoon(new QTimer(this))
{
    m_store->indexFile = searchIndexFile();
    m_passSoon->setSingleShot(true);
    m_passSoon->setInterval(100);
    connect(m_passSoon, &QTimer::timeout, this, &RecordingSearch::searchPending);
}

RecordingSearch::~RecordingSearch()
{
    // Running chunks see this and stop early.
    ++m_store->generation;
}

void RecordingSearch::setInput(const QList<Recording> &items, const QString &groupFilter, const QString &query)
{
    const bool sameItems = m_hasInput && items == m_items;
    if (sameItems && groupFilter == m_group && query == m_query)
        return;
    if (!sameItems) {
        m_items = items;
        ++m_itemsEpoch;
        m_order.clear();
        // The library keeps its items newest first; anything else is put in
        // that order once here, not per keystroke.
        if (!std::is_sorted(m_items.cbegin(), m_items.cend(), newerFirst)) {
            m_order.resize(m_items.size());
            for (qsizetype i = 0; i < m_items.size(); ++i)
                m_order[i] = i;
            std::stable_sort(m_order.begin(), m_order.end(),
                             [this](qsizetype a, qsizetype b) { return newerFirst(m_items.at(a), m_items.at(b)); });
        }
    }
    m_hasInput = true;
    m_group = groupFilter;
    m_query = query;
    run();
}

QList<Recording> RecordingSearch::results() const
{
    QList<Recording> records;
    records.reserve(m_hits.size());
    for (qsizetype at : m_hits)
        records << m_resultItems.at(at);
    return records;
}

void RecordingSearch::forgetTexts(const QString &id)
{
    {
        QMutexLocker lock(&m_store->mutex);
        m_store->texts.remove(id);
        m_store->epochs[id] += 1;
    }
    if (!m_hasInput || mend(m_items, id))
        return;
    ++m_textsEpoch;
    if (!m_query.isEmpty())
        run();
}

void RecordingSearch::itemEdited(const QList<Recording> &items, const QString &id)
{
    if (std::none_of(items.cbegin(), items.cend(), [&](const Recording &r) { return r.id == id; })) {
        // Gone: its texts are not kept, in memory or on disk.
        {
            QMutexLocker lock(&m_store->mutex);
            m_store->texts.remove(id);
            m_store->epochs[id] += 1;
        }
        QStringList keys;
        for (const Recording &r : std::as_const(m_items))
            if (r.id == id)
                keys << r.folderPath();
        if (!keys.isEmpty())
            (void)QtConcurrent::run(pools::files(), [store = m_store, keys] { store->unindex(keys); });
    }
    if (!m_hasInput || mend(items, id))
        return;
    setInput(items, m_group, m_query);
}

bool RecordingSearch::mend(const QList<Recording> &items, const QString &id)
{
    // Only a whole answer over the last input, kept newest first, is mended.
    if (m_busy || m_pass || !m_order.isEmpty() || m_resultItemsEpoch != m_itemsEpoch || m_resultGroup != m_group
        || m_resultTextsEpoch != m_textsEpoch)
        return false;
    auto placeOf = [&id](const QList<Recording> &list) -> qsizetype {
        for (qsizetype i = 0; i < list.size(); ++i)
            if (list.at(i).id == id)
                return i;
        return -1;
    };
    const qsizetype oldAt = placeOf(m_items);
    const qsizetype newAt = placeOf(items);
    if (items.size() != m_items.size() + (newAt >= 0 ? 1 : 0) - (oldAt >= 0 ? 1 : 0))
        return false;
    if (newAt >= 0) {
        const double date = items.at(newAt).date;
        if ((newAt > 0 && items.at(newAt - 1).date < date)
            || (newAt + 1 < items.size() && items.at(newAt + 1).date > date))
            return false;
    }

    std::shared_ptr<const Texts> texts;
    if (newAt >= 0) {
        QMutexLocker lock(&m_store->mutex);
        texts = m_store->texts.value(id);
    }
    const Recording *record = newAt >= 0 ? &items.at(newAt) : nullptr;
    auto verdict = [&](const QString &needle) {
        return record ? verdictOf(*record, texts.get(), m_group, needle) : 0;
    };
    // An answer over the old items as one over the new, without the record.
    auto moved = [&](const QList<qsizetype> &hits) {
        QList<qsizetype> out;
        out.reserve(hits.size() + 1);
        for (qsizetype at : hits) {
            if (at == oldAt)
                continue;
            if (oldAt >= 0 && at > oldAt)
                --at;
            if (newAt >= 0 && at >= newAt)
                ++at;
            out << at;
        }
        return out;
    };

    const QString needle = m_query.toLower();
    const bool recentValid =
        m_recentItemsEpoch == m_itemsEpoch && m_recentGroup == m_group && m_recentTextsEpoch == m_textsEpoch;
    QList<std::pair<QString, QList<qsizetype>>> recent;
    QList<std::pair<QString, QList<qsizetype>>> unsettled;
    if (recentValid) {
        for (const auto &[text, hits] : std::as_const(m_recent)) {
            if (text == needle)
                continue; // answered below
            const int v = verdict(text);
            QList<qsizetype> without = moved(hits);
            if (v < 0)
                unsettled.append({text, std::move(without)});
            else
                recent.append({text, v == 1 ? withPlace(std::move(without), newAt) : std::move(without)});
        }
    }
    const bool sameItems = items.constData() == m_items.constData();
    if (!sameItems) {
        m_items = items;
        ++m_itemsEpoch;
    }
    m_recent = std::move(recent);
    m_recentItemsEpoch = m_itemsEpoch;
    m_recentGroup = m_group;
    m_recentTextsEpoch = m_textsEpoch;

    const int now = verdict(needle);
    if (now >= 0) {
        QList<qsizetype> hits = moved(m_hits);
        if (now == 1)
            hits = withPlace(std::move(hits), newAt);
        if (!needle.isEmpty())
            m_recent.append({needle, hits});
        const bool same = sameItems && hits == m_hits;
        m_hits = std::move(hits);
        m_resultItems = m_items;
        m_resultItemsEpoch = m_itemsEpoch;
        if (!same)
            emit resultsChanged();
        return true;
    }

    // Its texts are still to be read: the rest of the answer stands, and
    // that one recording is looked at on a worker. Until then the list shows
    // the answer as it was.
    const quint64 generation = ++m_generation;
    m_store->generation = generation;
    ++m_started;
    m_passSoon->stop();
    auto pass = newPass(generation, needle);
    pass->candidates = withPlace(moved(m_hits), newAt);
    pass->edited = newAt;
    pass->unsettled = std::move(unsettled);
    const qsizetype place =
        std::lower_bound(pass->candidates.cbegin(), pass->candidates.cend(), newAt) - pass->candidates.cbegin();
    pass->found.reserve(pass->candidates.size() - 1);
    for (qsizetype i = 0; i < pass->candidates.size(); ++i)
        if (i != place)
            pass->found << i;
    pass->pending = {place};
    pass->headsLooked = true;
    pass->shown = true;
    m_pass = std::move(pass);
    m_busy = true;
    searchPending();
    return true;
}

void RecordingSearch::preload(const QList<Recording> &items, bool whole)
{
    // In small pieces at low priority on the file pool: the texts of years of
    // meetings are read by several threads, and a view's own small read or a
    // search never waits long behind them.
    constexpr qsizetype kPiece = 64;
    const qsizetype pieces = qMax<qsizetype>(1, (items.size() + kPiece - 1) / kPiece);
    m_preloading += int(pieces);
    std::shared_ptr<Store> store = m_store;
    auto left = std::make_shared<std::atomic<qsizetype>>(pieces);
    for (qsizetype p = 0; p < pieces; ++p) {
        QtConcurrent::task([store, items, p, left, whole] {
            store->load(items, p * kPiece, qMin(items.size(), (p + 1) * kPiece));
            // The whole library: the index forgets recordings gone meanwhile.
            if (--*left == 0 && whole)
                store->keepOnly(items);
        })
            .onThreadPool(*pools::files())
            .withPriority(-1)
            .spawn()
            .then(this, [this] {
                const bool all = --m_preloading == 0;
                textsArrived();
                if (all)
                    emit textsReady();
            });
    }
}

void RecordingSearch::setDirectLimit(qsizetype count)
{
    m_directLimit = count;
}

void RecordingSearch::setIndexFile(const QString &file)
{
    m_store->indexFile = file;
}

qint64 RecordingSearch::looked() const
{
    return m_store->looked;
}

bool RecordingSearch::textsLoaded() const
{
    return m_preloading == 0;
}

void RecordingSearch::run()
{
    const quint64 generation = ++m_generation;
    m_store->generation = generation;
    ++m_started;
    m_pass.reset();
    m_passSoon->stop();
    const QString needle = m_query.toLower();
    // Answers of recent queries over the same items, folder and texts.
    if (m_recentItemsEpoch != m_itemsEpoch || m_recentGroup != m_group || m_recentTextsEpoch != m_textsEpoch) {
        m_recent.clear();
        m_recentItemsEpoch = m_itemsEpoch;
        m_recentGroup = m_group;
        m_recentTextsEpoch = m_textsEpoch;
    }
    const std::pair<QString, QList<qsizetype>> *narrowest = nullptr;
    for (const auto &recent : std::as_const(m_recent))
        if (!needle.isEmpty() && needle.contains(recent.first)
            && (!narrowest || recent.second.size() < narrowest->second.size()))
            narrowest = &recent;
    if (narrowest && narrowest->first == needle) {
        // Asked again (a Backspace): the answer is known.
        m_busy = false;
        m_hits = narrowest->second;
        m_resultItems = m_items;
        m_resultItemsEpoch = m_itemsEpoch;
        m_resultGroup = m_group;
        m_resultTextsEpoch = m_textsEpoch;
        emit resultsChanged();
        return;
    }
    QList<qsizetype> candidates;
    // A longer query finds only what a shorter one found.
    if (narrowest) {
        candidates = narrowest->second;
    } else {
        const qsizetype count = m_items.size();
        candidates.reserve(count);
        for (qsizetype i = 0; i < count; ++i) {
            const qsizetype at = m_order.isEmpty() ? i : m_order.at(i);
            const Recording &r = m_items.at(at);
            if (m_group.isEmpty() || (r.group && *r.group == m_group))
                candidates << at;
        }
    }
    if (needle.isEmpty()) {
        // No text to look into: answer at once, so the list never lags behind.
        m_busy = false;
        m_hits = std::move(candidates);
        m_resultItems = m_items;
        m_resultItemsEpoch = m_itemsEpoch;
        m_resultGroup = m_group;
        m_resultTextsEpoch = m_textsEpoch;
        emit resultsChanged();
        return;
    }
    m_busy = true;
    auto pass = newPass(generation, needle);
    pass->pending.resize(candidates.size());
    for (qsizetype i = 0; i < candidates.size(); ++i)
        pass->pending[i] = i;
    pass->candidates = std::move(candidates);
    m_pass = std::move(pass);
    searchPending();
}

std::shared_ptr<RecordingSearch::Pass> RecordingSearch::newPass(quint64 generation, const QString &needle) const
{
    auto pass = std::make_shared<Pass>();
    pass->generation = generation;
    pass->needle = needle;
    pass->items = m_items;
    pass->itemsEpoch = m_itemsEpoch;
    pass->group = m_group;
    pass->textsEpoch = m_textsEpoch;
    return pass;
}

void RecordingSearch::searchPending()
{
    if (!m_pass)
        return;
    const std::shared_ptr<Pass> pass = m_pass;
    if (pass->running) {
        pass->again = true;
        return;
    }
    pass->running = true;
    pass->again = false;
    // Once nothing is being read any more, a text still missing is read here.
    const bool readMissing = m_preloading == 0;
    QList<QList<qsizetype>> chunks;
    chunks.reserve(pass->pending.size() / kChunk + 1);
    for (qsizetype i = 0; i < pass->pending.size(); i += kChunk)
        chunks << pass->pending.mid(i, kChunk);
    std::shared_ptr<Store> store = m_store;
    const quint64 generation = pass->generation;
    const bool headsLooked = pass->headsLooked;
    auto round = std::make_shared<Round>();
    round->direct = pass->pending.size() <= m_directLimit;
    auto searchChunk = [store, pass, generation, readMissing, headsLooked, round](const QList<qsizetype> &chunk) {
        const QList<Recording> &items = pass->items;
        const QList<qsizetype> &candidates = pass->candidates;
        const QString &needle = pass->needle;
        Pass::Answer answer;
        // One lock per chunk, not per recording: the workers share the store.
        QVarLengthArray<std::shared_ptr<const Texts>, kChunk> texts(chunk.size());
        {
            QMutexLocker lock(&store->mutex);
            for (qsizetype i = 0; i < chunk.size(); ++i)
                texts[i] = store->texts.value(items.at(candidates.at(chunk.at(i))).id);
        }
        // 1 found, 0 not, 2 its texts on disk to check, 3 not read yet.
        QVarLengthArray<signed char, kChunk> verdicts(chunk.size());
        std::vector<qint64> checkRows;
        std::vector<qsizetype> checkAt;
        for (qsizetype i = 0; i < chunk.size(); ++i) {
            if (store->generation != generation)
                return Pass::Answer();
            const Recording &r = items.at(candidates.at(chunk.at(i)));
            std::shared_ptr<const Texts> t = texts[i];
            if (!t && !readMissing) {
                // Not read yet: the record's own texts may tell already.
                verdicts[i] = !headsLooked && headOf(r).contains(needle) ? 1 : 3;
                continue;
            }
            if (!t)
                t = store->textsFor(r);
            if (t->inMemory()) {
                verdicts[i] = matchesTexts(r, *t, needle) ? 1 : 0;
                continue;
            }
            const int verdict = store->indexedVerdict(r, *t, needle, *round);
            if (verdict == 2) {
                checkRows.push_back(t->row);
                checkAt.push_back(i);
            }
            verdicts[i] = static_cast<signed char>(verdict < 0 ? int(store->matchesRead(r, t, needle)) : verdict);
        }
        // The texts to check, read in one go.
        if (!checkRows.empty()) {
            const std::vector<signed char> held = store->index->holdsEach(checkRows, needle);
            for (size_t k = 0; k < checkAt.size(); ++k) {
                const qsizetype i = checkAt[k];
                verdicts[i] = held[k] >= 0 ? held[k]
                                           : static_cast<signed char>(store->matchesRead(
                                                 items.at(candidates.at(chunk.at(i))), texts[i], needle));
            }
        }
        for (qsizetype i = 0; i < chunk.size(); ++i) {
            if (verdicts[i] == 1)
                answer.found << chunk.at(i);
            else if (verdicts[i] == 3)
                answer.pending << chunk.at(i);
            if (verdicts[i] != 3 && candidates.at(chunk.at(i)) == pass->edited) {
                // Only this chunk holds it: the answers kept for the shorter
                // queries are told here, off the caller's thread.
                const Recording &r = items.at(candidates.at(chunk.at(i)));
                const std::shared_ptr<const Texts> t = texts[i] ? texts[i] : store->textsFor(r);
                pass->settled.clear();
                for (const auto &[text, without] : std::as_const(pass->unsettled)) {
                    Round own;
                    const bool inGroup = pass->group.isEmpty() || (r.group && *r.group == pass->group);
                    pass->settled << int(inGroup && (text.isEmpty() || store->matches(r, t, text, own)));
                }
            }
        }
        store->looked += chunk.size();
        return answer;
    };
    QtConcurrent::mapped(pools::search(), std::move(chunks), searchChunk)
        .then(this, [this, pass](QFuture<Pass::Answer> done) {
            pass->running = false;
            if (pass != m_pass)
                return;
            // The chunks come back in order, each in candidate order.
            const QList<Pass::Answer> parts = done.results();
            QList<qsizetype> found;
            QList<qsizetype> pending;
            for (const Pass::Answer &part : parts) {
                found << part.found;
                pending << part.pending;
            }
            const bool more = !found.isEmpty();
            if (more) {
                QList<qsizetype> merged;
                merged.reserve(pass->found.size() + found.size());
                std::merge(pass->found.cbegin(), pass->found.cend(), found.cbegin(), found.cend(),
                           std::back_inserter(merged));
                pass->found = std::move(merged);
            }
            pass->pending = std::move(pending);
            pass->headsLooked = true;
            const bool whole = pass->pending.isEmpty();
            if (!whole && !more && pass->shown) {
                // Nothing new to show: look again when more texts are in.
                if (pass->again || m_preloading == 0)
                    searchPending();
                return;
            }
            QList<qsizetype> hits;
            hits.reserve(pass->found.size());
            for (qsizetype at : std::as_const(pass->found))
                hits << pass->candidates.at(at);
            m_busy = !whole;
            if (whole) {
                m_pass.reset();
                if (m_recentItemsEpoch == pass->itemsEpoch && m_recentGroup == pass->group
                    && m_recentTextsEpoch == pass->textsEpoch) {
                    settle(*pass);
                    m_recent.append({pass->needle, hits});
                    if (m_recent.size() > 32)
                        m_recent.removeFirst();
                }
            }
            pass->shown = true;
            m_hits = std::move(hits);
            m_resultItems = pass->items;
            m_resultItemsEpoch = pass->itemsEpoch;
            m_resultGroup = pass->group;
            m_resultTextsEpoch = pass->textsEpoch;
            emit resultsChanged();
            if (!whole && (pass->again || m_preloading == 0))
                searchPending();
        });
}

void RecordingSearch::settle(const Pass &pass)
{
    if (pass.edited < 0 || pass.unsettled.isEmpty() || pass.settled.size() != pass.unsettled.size())
        return;
    for (qsizetype i = 0; i < pass.unsettled.size(); ++i) {
        const auto &[text, without] = pass.unsettled.at(i);
        m_recent.append({text, pass.settled.at(i) == 1 ? withPlace(without, pass.edited) : without});
    }
}

void RecordingSearch::textsArrived()
{
    if (!m_pass)
        return;
    // All read: the answer is made whole now. Until then a look every so
    // often, so the list grows without redrawing for every few texts.
    if (m_preloading == 0) {
        m_passSoon->stop();
        searchPending();
    } else if (!m_passSoon->isActive()) {
        m_passSoon->start();
    }
}

} // namespace vintrel
