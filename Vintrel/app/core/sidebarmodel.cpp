/*
 * Shows recordings as one flat Qt list in which a header row stands before the recordings of its
 * section. A new listing is first laid out in full by buildRows, then apply turns the current rows
 * into it by removals, insertions and change reports, matching rows by key. Recording rows hold
 * pointers into the list kept in m_items, so that list and the rows must be replaced together, as
 * setListing does. The lookups and data() read the finished rows, with captions worked out against
 * the time of the last listing.
 */
#include "sidebarmodel.h"

#include "recordinglist.h"

#include <QHash>

namespace vintrel {

namespace {
QString sectionKey(const QString &label)
{
    // The leading null character keeps a header's key apart from a recording id with the same
    // text, since apply matches headers and recordings by key alone. Readers of a header's text
    // strip it again with mid(1).
    return QChar(0) + label;
}

// Beyond this many separate runs of rows coming and going, the view is
// better told once that everything changed than run by run.
constexpr int kMostRuns = 200;
} // namespace

SidebarModel::SidebarModel(QObject *parent) : QAbstractListModel(parent) {}

SidebarModel::~SidebarModel() = default;

QList<SidebarModel::Row> SidebarModel::buildRows(const QList<Recording> &items, const QList<qsizetype> &rows,
                                                 const QDateTime &now) const
{
    // The same sections as dateSections; newest first, a section's rows stand
    // together, so a label is looked for only among those met so far.
    SectionLabeler labeler(now);
    // The hash has no order of its own, so this keeps the labels in the order they were first met.
    // Four recordings labelled X, X, Y, X give six rows: header X with three recordings, then
    // header Y with one. No label gets a second header, which would repeat a key.
    QList<QString> order;
    QHash<QString, QList<const Recording *>> members;
    QString lastLabel;
    QList<const Recording *> *lastMembers = nullptr;
    for (qsizetype at : rows) {
        const Recording &r = items.at(at);
        const QString label = labeler.label(r);
        if (!lastMembers || label != lastLabel) {
            auto found = members.find(label);
            if (found == members.end()) {
                order << label;
                found = members.insert(label, {});
            }
            lastLabel = label;
            // An insert into the hash can move its values, so this pointer is taken anew after
            // every lookup or insert and used only until the next one.
            lastMembers = &*found;
        }
        lastMembers->append(&r);
    }
    QList<Row> built;
    built.reserve(rows.size() + order.size());
    for (const QString &label : order) {
        built.append(Row{sectionKey(label), nullptr});
        for (const Recording *r : members.value(label))
            built.append(Row{r->id, r});
    }
    return built;
}

void SidebarModel::setRecordings(const QList<Recording> &sorted, const QDateTime &now)
{
    QList<qsizetype> rows(sorted.size());
    for (qsizetype i = 0; i < sorted.size(); ++i)
        rows[i] = i;
    setListing(sorted, rows, now);
}

void SidebarModel::setListing(const QList<Recording> &items, const QList<qsizetype> &rows, const QDateTime &now)
{
    const bool newDay = !m_now.isValid() || m_now.toLocalTime().date() != now.toLocalTime().date();
    // Set before apply, because views may ask for captions while it is still signalling.
    m_now = now;
    // The rows of the old list point into it until apply has moved them all.
    const QList<Recording> old = m_items;
    // Both lists share their data with their source instead of copying records. buildRows must be
    // given m_items through a const reference: the pointers it stores stay good only while m_items
    // is neither detached nor replaced.
    m_items = items;
    apply(buildRows(m_items, rows, now));
    // The date texts of the rows that stayed depend on the day.
    if (newDay && !m_rows.isEmpty())
        emit dataChanged(index(0), index(int(m_rows.size()) - 1), {Qt::DisplayRole, CaptionRole});
}

void SidebarModel::apply(QList<Row> rows)
{
    // What did not move at either end is compared row by row only.
    qsizetype head = 0;
    const qsizetype most = qMin(m_rows.size(), rows.size());
    while (head < most && m_rows.at(head).key == rows.at(head).key)
        ++head;
    // Bounded by what the head left over, so that no row counts as both. With two equal lists the
    // head takes everything and the tail stays 0.
    qsizetype tail = 0;
    while (tail < most - head && m_rows.at(m_rows.size() - 1 - tail).key == rows.at(rows.size() - 1 - tail).key)
        ++tail;

    // In between: rows that go, and rows whose place among the others
    // changed (they come back below as new ones).
    const qsizetype oldEnd = m_rows.size() - tail;
    const qsizetype newEnd = rows.size() - tail;
    // Stays empty when either middle part is empty. Every old row in between then counts as gone,
    // which is right for a pure removal.
    QHash<QString, qsizetype> newPlace;
    if (head < oldEnd && head < newEnd) {
        newPlace.reserve(newEnd - head);
        for (qsizetype i = head; i < newEnd; ++i)
            newPlace.insert(rows.at(i).key, i);
    }
    QList<bool> keep(m_rows.size(), true);
    qsizetype last = -1;
    int runs = 0;
    for (qsizetype i = head; i < oldEnd; ++i) {
        const auto found = newPlace.constFind(m_rows.at(i).key);
        // An old row stays only if its new place lies after that of the last row kept, so the kept
        // rows are already in the new order. Going from A B C D to A C B D, the middle is B C: B
        // has new place 2 and stays, C has place 1 and goes, to be inserted again before B. That
        // makes two runs, one removal and one insertion.
        keep[i] = found != newPlace.constEnd() && *found > last;
        if (keep.at(i))
            last = *found;
        else if (i == head || keep.at(i - 1))
            ++runs;
    }
    {
        // Runs of newcomers: new rows between kept ones.
        qsizetype kept = head;
        bool inRun = false;
        for (qsizetype j = head; j < newEnd; ++j) {
            while (kept < oldEnd && !keep.at(kept))
                ++kept;
            const bool stays = kept < oldEnd && m_rows.at(kept).key == rows.at(j).key;
            if (stays)
                ++kept;
            else if (!inRun)
                ++runs;
            inRun = !stays;
        }
    }
    // Decided before the first row is touched, so a reset never follows half-reported changes. A
    // reset costs views their selection and persistent indexes, which the run-by-run way preserves
    // for rows that stay.
    if (runs > kMostRuns) {
        beginResetModel();
        m_rows = std::move(rows);
        endResetModel();
        return;
    }

    // Works from the back, so a removal shifts only rows already dealt with, and the positions in
    // keep still match m_rows for those ahead.
    for (qsizetype end = oldEnd - 1; end >= head;) {
        if (keep.at(end)) {
            --end;
            continue;
        }
        qsizetype begin = end;
        while (begin > head && !keep.at(begin - 1))
            --begin;
        beginRemoveRows(QModelIndex(), int(begin), int(end));
        m_rows.remove(begin, end - begin + 1);
        endRemoveRows();
        end = begin - 1;
    }

    // What stayed is now in the new order: insert the newcomers in runs and
    // report the rows whose content changed.
    qsizetype at = 0;
    qsizetype changedFrom = -1;
    // Reports neighbouring changed rows as one range and does nothing when none is open. It is
    // also called before an insertion, so a range never reaches across new rows.
    auto flushChanged = [&](qsizetype end) {
        if (changedFrom >= 0)
            emit dataChanged(index(int(changedFrom)), index(int(end)));
        changedFrom = -1;
    };
    for (qsizetype j = 0; j < rows.size();) {
        if (at < m_rows.size() && m_rows.at(at).key == rows.at(j).key) {
            Row &row = m_rows[at];
            const Recording *now = rows.at(j).rec;
            // The comparison reads the old record, so it must come before the pointer is replaced.
            // Equal pointers skip it, and headers, which have no record, never count as changed.
            const bool changed = row.rec != now && row.rec && now && !(*row.rec == *now);
            // Every row moves to the new list, changed or not.
            row.rec = now;
            if (changed) {
                if (changedFrom < 0)
                    changedFrom = at;
            } else {
                flushChanged(at - 1);
            }
            ++at;
            ++j;
            continue;
        }
        flushChanged(at - 1);
        qsizetype runEnd = j;
        // The run ends at the next row that stayed, or at the end of the list. With at = 1, j = 1
        // and runEnd = 3, the new rows become 1 and 2, and the row that was at 1 moves to 3.
        while (runEnd < rows.size() && !(at < m_rows.size() && m_rows.at(at).key == rows.at(runEnd).key))
            ++runEnd;
        beginInsertRows(QModelIndex(), int(at), int(at + (runEnd - j) - 1));
        m_rows.insert(at, runEnd - j, Row());
        for (qsizetype k = j; k < runEnd; ++k)
            m_rows[at + (k - j)] = rows.at(k);
        endInsertRows();
        at += runEnd - j;
        j = runEnd;
    }
    flushChanged(at - 1);
}

int SidebarModel::rowCount(const QModelIndex &parent) const
{
    // A flat list: only the invisible root has children.
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant SidebarModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const Row &row = m_rows.at(index.row());
    if (row.section()) {
        switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole:
            return row.key.mid(1);
        case SectionRole:
            return true;
        case IdRole:
            return QString();
        default:
            return {};
        }
    }
    const Recording &rec = *row.rec;
    switch (role) {
    case Qt::DisplayRole:
        return rowTitle(rec);
    case CaptionRole:
        return rowCaption(rec, m_now);
    case Qt::ToolTipRole:
        return rowTitle(rec) + u'\n' + rowCaption(rec, m_now);
    case Qt::AccessibleTextRole:
        return rowTitle(rec) + QStringLiteral("、") + rowCaption(rec, m_now);
    case IdRole:
        return rec.id;
    case SectionRole:
        return false;
    case IconNameRole:
        return rec.tracks ? QStringLiteral("person.2.wave.2") : QStringLiteral("waveform");
    case TracksRole:
        return bool(rec.tracks);
    default:
        return {};
    }
}

Qt::ItemFlags SidebarModel::flags(const QModelIndex &index) const
{
    // Headers get no flags at all, so they can be neither selected nor made active.
    if (!index.isValid() || index.row() >= m_rows.size() || m_rows.at(index.row()).section())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

int SidebarModel::rowOf(const QString &id) const
{
    // idAt answers an empty id for a header or a row out of range, so handing that answer back
    // here finds nothing.
    if (id.isEmpty())
        return -1;
    for (qsizetype i = 0; i < m_rows.size(); ++i)
        if (!m_rows.at(i).section() && m_rows.at(i).key == id)
            return int(i);
    return -1;
}

QString SidebarModel::idAt(int row) const
{
    if (row < 0 || row >= m_rows.size() || m_rows.at(row).section())
        return QString();
    return m_rows.at(row).key;
}

bool SidebarModel::isSection(int row) const
{
    return row >= 0 && row < m_rows.size() && m_rows.at(row).section();
}

QStringList SidebarModel::ids() const
{
    QStringList ids;
    for (const Row &row : m_rows)
        if (!row.section())
            ids << row.key;
    return ids;
}

QStringList SidebarModel::sectionLabels() const
{
    QStringList labels;
    for (const Row &row : m_rows)
        if (row.section())
            labels << row.key.mid(1);
    return labels;
}

} // namespace vintrel
