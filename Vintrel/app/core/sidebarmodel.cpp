#include "sidebarmodel.h"

#include "recordinglist.h"

#include <QHash>

namespace vintrel {

namespace {
QString sectionKey(const QString &label)
{
    return QChar(0) + label;
}
} // namespace

SidebarModel::SidebarModel(QObject *parent) : QAbstractListModel(parent) {}

SidebarModel::~SidebarModel()
{
    qDeleteAll(m_rows);
}

QList<SidebarModel::Row *> SidebarModel::buildRows(const QList<Recording> &sorted, const QDateTime &now) const
{
    // The same sections as dateSections, worked out once per calendar day.
    QHash<QDate, QString> labels;
    QList<QString> order;
    QHash<QString, QList<const Recording *>> members;
    const QDateTime current = now.toLocalTime();
    for (const Recording &r : sorted) {
        const QDateTime local = r.dateTime().toLocalTime();
        QString label;
        // Only the last seven days depend on the time of day.
        const qint64 days = local.date().daysTo(current.date());
        if (days > 8 || days < 0) {
            auto found = labels.constFind(local.date());
            if (found == labels.constEnd())
                found = labels.insert(local.date(), sectionLabel(local, now));
            label = *found;
        } else {
            label = sectionLabel(local, now);
        }
        auto found = members.find(label);
        if (found == members.end()) {
            order << label;
            found = members.insert(label, {});
        }
        found->append(&r);
    }
    QList<Row *> rows;
    rows.reserve(sorted.size() + order.size());
    for (const QString &label : order) {
        rows.append(new Row{sectionKey(label), label, Recording(), true});
        for (const Recording *r : members.value(label))
            rows.append(new Row{r->id, QString(), *r, false});
    }
    return rows;
}

void SidebarModel::setRecordings(const QList<Recording> &sorted, const QDateTime &now)
{
    const bool newDay = !m_now.isValid() || m_now.toLocalTime().date() != now.toLocalTime().date();
    m_now = now;
    apply(buildRows(sorted, now));
    // The date texts of the rows that stayed depend on the day.
    if (newDay && !m_rows.isEmpty())
        emit dataChanged(index(0), index(int(m_rows.size()) - 1), {Qt::DisplayRole, CaptionRole});
}

void SidebarModel::apply(QList<Row *> rows)
{
    // Rows that go, and rows whose place among the others changed (they come
    // back below as new ones), removed in runs from the end.
    QHash<QString, qsizetype> newPlace;
    newPlace.reserve(rows.size());
    for (qsizetype i = 0; i < rows.size(); ++i)
        newPlace.insert(rows.at(i)->key, i);
    QList<bool> keep(m_rows.size(), false);
    qsizetype last = -1;
    for (qsizetype i = 0; i < m_rows.size(); ++i) {
        const auto found = newPlace.constFind(m_rows.at(i)->key);
        if (found != newPlace.constEnd() && *found > last) {
            keep[i] = true;
            last = *found;
        }
    }
    for (qsizetype end = m_rows.size() - 1; end >= 0;) {
        if (keep.at(end)) {
            --end;
            continue;
        }
        qsizetype begin = end;
        while (begin > 0 && !keep.at(begin - 1))
            --begin;
        beginRemoveRows(QModelIndex(), int(begin), int(end));
        for (qsizetype i = begin; i <= end; ++i)
            delete m_rows.at(i);
        m_rows.remove(begin, end - begin + 1);
        endRemoveRows();
        end = begin - 1;
    }

    // What stayed is now in the new order: insert the newcomers in runs and
    // report the rows whose content changed.
    qsizetype at = 0;
    qsizetype changedFrom = -1;
    auto flushChanged = [&](qsizetype end) {
        if (changedFrom >= 0)
            emit dataChanged(index(int(changedFrom)), index(int(end)));
        changedFrom = -1;
    };
    for (qsizetype j = 0; j < rows.size();) {
        if (at < m_rows.size() && m_rows.at(at)->key == rows.at(j)->key) {
            if (!(m_rows.at(at)->rec == rows.at(j)->rec)) {
                std::swap(m_rows[at], rows[j]);
                if (changedFrom < 0)
                    changedFrom = at;
            } else {
                flushChanged(at - 1);
            }
            delete rows.at(j);
            ++at;
            ++j;
            continue;
        }
        flushChanged(at - 1);
        qsizetype runEnd = j;
        while (runEnd < rows.size() && !(at < m_rows.size() && m_rows.at(at)->key == rows.at(runEnd)->key))
            ++runEnd;
        beginInsertRows(QModelIndex(), int(at), int(at + (runEnd - j) - 1));
        m_rows.insert(at, runEnd - j, nullptr);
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
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant SidebarModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const Row &row = *m_rows.at(index.row());
    if (row.section) {
        switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole:
            return row.label;
        case SectionRole:
            return true;
        case IdRole:
            return QString();
        default:
            return {};
        }
    }
    switch (role) {
    case Qt::DisplayRole:
        return rowTitle(row.rec);
    case CaptionRole:
        return rowCaption(row.rec, m_now);
    case Qt::ToolTipRole:
        return rowTitle(row.rec) + u'\n' + rowCaption(row.rec, m_now);
    case Qt::AccessibleTextRole:
        return rowTitle(row.rec) + QStringLiteral("、") + rowCaption(row.rec, m_now);
    case IdRole:
        return row.rec.id;
    case SectionRole:
        return false;
    case IconNameRole:
        return row.rec.tracks ? QStringLiteral("person.2.wave.2") : QStringLiteral("waveform");
    case TracksRole:
        return bool(row.rec.tracks);
    default:
        return {};
    }
}

Qt::ItemFlags SidebarModel::flags(const QModelIndex &index) const
{
    if (!index.isValid() || index.row() >= m_rows.size() || m_rows.at(index.row())->section)
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

int SidebarModel::rowOf(const QString &id) const
{
    if (id.isEmpty())
        return -1;
    for (qsizetype i = 0; i < m_rows.size(); ++i)
        if (!m_rows.at(i)->section && m_rows.at(i)->key == id)
            return int(i);
    return -1;
}

QString SidebarModel::idAt(int row) const
{
    if (row < 0 || row >= m_rows.size() || m_rows.at(row)->section)
        return QString();
    return m_rows.at(row)->rec.id;
}

bool SidebarModel::isSection(int row) const
{
    return row >= 0 && row < m_rows.size() && m_rows.at(row)->section;
}

QStringList SidebarModel::ids() const
{
    QStringList ids;
    for (const Row *row : m_rows)
        if (!row->section)
            ids << row->rec.id;
    return ids;
}

QStringList SidebarModel::sectionLabels() const
{
    QStringList labels;
    for (const Row *row : m_rows)
        if (row->section)
            labels << row->label;
    return labels;
}

} // namespace vintrel
