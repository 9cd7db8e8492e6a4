#pragma once
// Paints the sidebar's rows: a recording (the kind of recording, its title,
// and a caption with date, length and folder) or a date-section header. The
// texts come from SidebarModel.
#include <QIcon>
#include <QStyledItemDelegate>

namespace vintrel {

class RecordingRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit RecordingRowDelegate(QObject *parent = nullptr);

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

private:
    QFont m_titleFont;
    QFont m_captionFont;
    QFont m_sectionFont;
    QIcon m_meetingIcon;
    QIcon m_fileIcon;
    int m_rowHeight;
    int m_sectionHeight;
};

} // namespace vintrel
