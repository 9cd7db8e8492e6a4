#pragma once
// The sidebar's filter and search. The texts a search looks into beyond the
// record (memo and transcript) are read once per recording on a worker and
// kept on disk in the search index (TextIndex), lower-cased, or in memory
// when there is no index; a keystroke searches them on the search pool, and
// the answer of an older search that finishes late is dropped. While the
// texts are still being read, a search answers at once with what it can
// already tell (the record's own texts, the texts read so far) and adds the
// rest as the texts arrive; it stays busy until the answer is whole.
// The answer is a list of positions in the items handed in: no record is
// copied per keystroke. Main thread.
#include "Vintrel/recording/recording.h"

#include <QList>
#include <QObject>
#include <QString>
#include <memory>

class QTimer;

namespace vintrel {

class RecordingSearch : public QObject {
    Q_OBJECT
public:
    explicit RecordingSearch(QObject *parent = nullptr);
    ~RecordingSearch() override;

    // Starts a search when anything differs from the last input. Without a
    // query the answer is there on return (a pass over positions, no text).
    void setInput(const QList<Recording> &items, const QString &groupFilter, const QString &query);

    // The memo or transcript of that recording was rewritten: read it again,
    // and look again at that recording alone when a query is standing.
    void forgetTexts(const QString &id);
    // `items` is the last input with only the record `id` added, changed,
    // moved or removed: a standing answer is mended for that one record
    // instead of searching everything again.
    void itemEdited(const QList<Recording> &items, const QString &id);
    // Reads the texts of every recording of `items` not yet read, on a
    // worker, so the first keystroke finds them. `whole`: items is the whole
    // library, and the index forgets every recording not in it.
    void preload(const QList<Recording> &items, bool whole = false);
    // Where the index is kept (before the first preload); "" keeps the
    // texts in memory.
    void setIndexFile(const QString &file);
    // Up to how many recordings a search checks each one's texts on disk
    // instead of asking the index which hold the needle (tests lower it).
    void setDirectLimit(qsizetype count);
    // Whether every recording handed to preload has its texts read.
    bool textsLoaded() const;

    // The items the newest finished search answers, and the positions in
    // them of what it found, newest first.
    const QList<Recording> &resultItems() const { return m_resultItems; }
    const QList<qsizetype> &hits() const { return m_hits; }
    // The same answer as records (tests, small lists).
    QList<Recording> results() const;
    // The newest input's query.
    QString query() const { return m_query; }
    // Whether a search for the newest input is still running.
    bool busy() const { return m_busy; }
    // Searches started so far (tests count them).
    int started() const { return m_started; }
    // Recordings the workers have looked into so far (tests count them).
    qint64 looked() const;

signals:
    void resultsChanged();
    // A preload has finished.
    void textsReady();

private:
    struct Store;
    struct Pass;
    void run();
    // A search of the newest input, its candidates still to be set.
    std::shared_ptr<Pass> newPass(quint64 generation, const QString &needle) const;
    // Searches again what the pass could not yet tell (texts not read then).
    void searchPending();
    void textsArrived();
    // itemEdited when it can be done; false leaves everything as it was.
    bool mend(const QList<Recording> &items, const QString &id);
    // The recent answers a pass over one edited recording has made known.
    void settle(const Pass &pass);

    std::shared_ptr<Store> m_store;
    QList<Recording> m_items;
    // Positions of m_items newest first (empty when m_items is in that order).
    QList<qsizetype> m_order;
    quint64 m_itemsEpoch = 0;
    QString m_group;
    QString m_query;
    bool m_hasInput = false;
    quint64 m_generation = 0;
    bool m_busy = false;
    int m_started = 0;
    int m_preloading = 0;
    qsizetype m_directLimit = 256;
    QList<qsizetype> m_hits;
    // The newest search with a text still to look into, and when it looks
    // again at the texts that arrived meanwhile.
    std::shared_ptr<Pass> m_pass;
    QTimer *m_passSoon = nullptr;
    // What m_hits answers.
    QList<Recording> m_resultItems;
    quint64 m_resultItemsEpoch = 0;
    QString m_resultGroup;
    quint64 m_textsEpoch = 0;
    quint64 m_resultTextsEpoch = 0;
    // Recent queries (lower-cased) and their answers over the same items,
    // folder and texts: a Backspace is answered at once, and a longer query
    // looks only among the answers of the narrowest one it contains.
    QList<std::pair<QString, QList<qsizetype>>> m_recent;
    quint64 m_recentItemsEpoch = 0;
    QString m_recentGroup;
    quint64 m_recentTextsEpoch = 0;
};

} // namespace vintrel
