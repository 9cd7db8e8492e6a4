#include "recordingsearch.h"

#include "Vintrel/shared/workpools.h"

#include <QFuture>
#include <QHash>
#include <QMutex>
#include <QSet>
#include <QtConcurrent>
#include <algorithm>
#include <atomic>

namespace vintrel {

namespace {

struct Texts {
    QString memo;       // lower-cased, "" when absent
    QString transcript; // lower-cased, "" when absent
};

QString lowered(std::optional<QString> text)
{
    if (!text)
        return QString();
    QString low = std::move(*text).toLower();
    // A decode from UTF-8 leaves room for one character per byte: Japanese
    // text would keep three times what it needs.
    low.squeeze();
    return low;
}

std::shared_ptr<const Texts> readTexts(const Recording &recording)
{
    auto texts = std::make_shared<Texts>();
    texts->memo = lowered(recording.memoText());
    texts->transcript = lowered(recording.transcriptText());
    return texts;
}

// The same test as matchesQuery: the title, folder, tags and memo joined with
// spaces, then the transcript; `needle` is lower-cased and not empty.
bool matchesTexts(const Recording &r, const Texts &texts, const QString &needle)
{
    const QString head = QStringList{r.title, r.group.value_or(QString()), r.tags ? r.tags->join(u' ') : QString()}
                             .join(u' ')
                             .toLower();
    if (head.contains(needle) || texts.memo.contains(needle))
        return true;
    // A match across the space between the tags and the memo.
    const qsizetype reach = needle.size() - 1;
    if (reach > 0 && (head.right(reach) + u' ' + texts.memo.left(reach)).contains(needle))
        return true;
    return texts.transcript.contains(needle);
}

constexpr qsizetype kChunk = 128;

} // namespace

// Shared with the workers, which may outlive the search object.
struct RecordingSearch::Store {
    QMutex mutex;
    QHash<QString, std::shared_ptr<const Texts>> texts;
    // Bumped for an id whose files changed: a read begun before is not kept.
    QHash<QString, quint64> epochs;
    std::atomic<quint64> generation{0};

    std::shared_ptr<const Texts> textsFor(const Recording &r)
    {
        quint64 epoch;
        {
            QMutexLocker lock(&mutex);
            if (auto found = texts.constFind(r.id); found != texts.constEnd())
                return *found;
            epoch = epochs.value(r.id);
        }
        std::shared_ptr<const Texts> loaded = readTexts(r);
        QMutexLocker lock(&mutex);
        if (epochs.value(r.id) == epoch && !texts.contains(r.id))
            texts.insert(r.id, loaded);
        return loaded;
    }
};

RecordingSearch::RecordingSearch(QObject *parent) : QObject(parent), m_store(std::make_shared<Store>()) {}

RecordingSearch::~RecordingSearch()
{
    // Running chunks see this and stop early.
    ++m_store->generation;
}

void RecordingSearch::setInput(const QList<Recording> &items, const QString &groupFilter, const QString &query)
{
    if (m_hasInput && items == m_items && groupFilter == m_group && query == m_query)
        return;
    m_hasInput = true;
    m_items = items;
    m_group = groupFilter;
    m_query = query;
    run();
}

void RecordingSearch::forgetTexts(const QString &id)
{
    {
        QMutexLocker lock(&m_store->mutex);
        m_store->texts.remove(id);
        m_store->epochs[id] += 1;
    }
    ++m_textsEpoch;
    if (m_hasInput && !m_query.isEmpty())
        run();
}

void RecordingSearch::preload(const QList<Recording> &items)
{
    ++m_preloading;
    std::shared_ptr<Store> store = m_store;
    QtConcurrent::run(pools::search(), [store, items] {
        for (const Recording &r : items) {
            {
                QMutexLocker lock(&store->mutex);
                if (store->texts.contains(r.id))
                    continue;
            }
            store->textsFor(r);
        }
    }).then(this, [this] {
        if (--m_preloading == 0)
            emit textsReady();
    });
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
    QList<Recording> kept;
    kept.reserve(m_items.size());
    for (const Recording &r : m_items)
        if (m_group.isEmpty() || (r.group && *r.group == m_group))
            kept << r;
    if (m_query.isEmpty()) {
        // No text to look into: answer at once, so the list never lags behind.
        std::stable_sort(kept.begin(), kept.end(),
                         [](const Recording &a, const Recording &b) { return a.date > b.date; });
        m_busy = false;
        m_results = kept;
        m_resultItems = m_items;
        m_resultGroup = m_group;
        m_resultNeedle.clear();
        emit resultsChanged();
        return;
    }
    const QString needle = m_query.toLower();
    // A longer query finds only what the shorter one found.
    if (m_resultItems == m_items && m_resultGroup == m_group && !m_resultNeedle.isEmpty()
        && m_resultTextsEpoch == m_textsEpoch && needle.contains(m_resultNeedle))
        kept = m_results;
    m_busy = true;

    QList<QList<Recording>> chunks;
    for (qsizetype i = 0; i < kept.size(); i += kChunk)
        chunks << kept.mid(i, kChunk);
    std::shared_ptr<Store> store = m_store;
    auto searchChunk = [store, needle, generation](const QList<Recording> &chunk) {
        QList<Recording> found;
        for (const Recording &r : chunk) {
            if (store->generation != generation)
                return QList<Recording>();
            if (matchesTexts(r, *store->textsFor(r), needle))
                found << r;
        }
        return found;
    };
    const QList<Recording> items = m_items;
    const QString group = m_group;
    const quint64 textsEpoch = m_textsEpoch;
    QtConcurrent::mapped(pools::search(), std::move(chunks), searchChunk)
        .then(this, [this, generation, items, group, needle, textsEpoch](QFuture<QList<Recording>> done) {
            if (generation != m_generation)
                return;
            const QList<QList<Recording>> parts = done.results();
            qsizetype total = 0;
            for (const QList<Recording> &part : parts)
                total += part.size();
            QList<Recording> found;
            found.reserve(total);
            for (const QList<Recording> &part : parts)
                found << part;
            std::stable_sort(found.begin(), found.end(),
                             [](const Recording &a, const Recording &b) { return a.date > b.date; });
            m_busy = false;
            m_results = found;
            m_resultItems = items;
            m_resultGroup = group;
            m_resultNeedle = needle;
            m_resultTextsEpoch = textsEpoch;
            emit resultsChanged();
        });
}

} // namespace vintrel
