#pragma once
// The rows of the sidebar list: a header per date section and a row per
// recording under it. A new list is applied as the rows that came, went or
// changed, never as a reset, so a view keeps its selection and scroll place.
// No widgets.
#include "Vintrel/recording/recording.h"

#include <QAbstractListModel>
#include <QDateTime>
#include <QList>

namespace vintrel {

class SidebarModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        IdRole = Qt::UserRole + 1, // the recording's id; "" on a section header
        SectionRole,               // true on a section header
        CaptionRole,               // date text, length and folder
        IconNameRole,              // "waveform" or "person.2.wave.2"
        TracksRole,                // true for a two-track meeting recording
    };

    explicit SidebarModel(QObject *parent = nullptr);
    ~SidebarModel() override;

    // `sorted` newest first; `now` decides the sections and the date texts.
    void setRecordings(const QList<Recording> &sorted, const QDateTime &now);
    // The same for the records at `rows` of `items` (newest first): the model
    // keeps the list (shared, not copied) and positions in it.
    void setListing(const QList<Recording> &items, const QList<qsizetype> &rows, const QDateTime &now);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

    // The row of that recording, or -1.
    int rowOf(const QString &id) const;
    QString idAt(int row) const;
    bool isSection(int row) const;
    QStringList ids() const;
    QStringList sectionLabels() const;

private:
    struct Row {
        QString key; // the id, or NUL and the label for a header
        // Into m_items (kept alive there); null for a header.
        const Recording *rec = nullptr;
        bool section() const { return !rec; }
    };
    QList<Row> buildRows(const QList<Recording> &items, const QList<qsizetype> &rows, const QDateTime &now) const;
    void apply(QList<Row> rows);

    // The list the rows point into, shared with whoever handed it in.
    QList<Recording> m_items;
    QList<Row> m_rows;
    QDateTime m_now;
};

} // namespace vintrel
