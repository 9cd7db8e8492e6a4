#pragma once
// Places widgets left to right at their ideal size and wraps to a new row
// when the next one would pass the right edge (tags, chips).
#include <QLayout>
#include <QList>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <limits>

namespace vintrel {

// The size the items take under a width; rows are `spacing` apart and so are
// neighbours. Without a width limit everything stands on one row.
QSizeF flowSize(const QList<QSizeF> &sizes, qreal spacing,
                qreal maxWidth = std::numeric_limits<qreal>::infinity());
// The top-left corner of each item inside `bounds`. The first item of a row
// never wraps, so one wider than the bounds stands alone and runs past the edge.
QList<QPointF> flowPositions(const QList<QSizeF> &sizes, qreal spacing, const QRectF &bounds);

class FlowLayout : public QLayout {
public:
    explicit FlowLayout(qreal spacing = 6, QWidget *parent = nullptr);
    ~FlowLayout() override;

    qreal flowSpacing() const { return m_spacing; }
    void setFlowSpacing(qreal spacing);

    void addItem(QLayoutItem *item) override;
    int count() const override;
    QLayoutItem *itemAt(int index) const override;
    QLayoutItem *takeAt(int index) override;
    Qt::Orientations expandingDirections() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    void setGeometry(const QRect &rect) override;

private:
    QList<QSizeF> idealSizes() const;

    QList<QLayoutItem *> m_items;
    qreal m_spacing;
};

} // namespace vintrel
