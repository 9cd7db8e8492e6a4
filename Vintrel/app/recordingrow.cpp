/*
 * Paints sidebar rows by hand over the platform's own selection background. The constructor
 * settles fonts, icons and the two row heights once; sizeHint then just picks a height by
 * SectionRole, and paint places its lines with the same margins and font heights. A change to the
 * vertical layout therefore has to be made in both the constructor and paint.
 */
#include "recordingrow.h"

#include "Vintrel/app/core/sidebarmodel.h"
#include "Vintrel/detail/Components/theme.h"

#include <QApplication>
#include <QPainter>

namespace vintrel {

namespace {
// In pixels. Texts start at 4 + 18 + 10 = 32 from the row's left edge, and the 14-pixel icon sits
// in the middle of its 18-pixel column with 2 on either side.
constexpr int kMarginX = 4;
constexpr int kMarginY = 3;
constexpr int kIconWidth = 18;
constexpr int kIconSize = 14;
constexpr int kSpacing = 10;
constexpr int kLineSpacing = 2;
} // namespace

RecordingRowDelegate::RecordingRowDelegate(QObject *parent)
    : QStyledItemDelegate(parent),
      // Theme names stand in for the symbols where the theme has them.
      m_meetingIcon(systemIcon(QStringLiteral("person.2.wave.2"))), m_fileIcon(systemIcon(QStringLiteral("waveform")))
{
    m_titleFont = textStyleFont(TextStyle::Body);
    m_titleFont.setPixelSize(13);
    m_titleFont.setWeight(QFont::Medium);
    m_captionFont = textStyleFont(TextStyle::Caption);
    m_sectionFont = textStyleFont(TextStyle::Caption);
    m_sectionFont.setWeight(QFont::DemiBold);
    // Every row of a kind has one height: the list lays out 10,000 rows
    // without measuring a text.
    m_rowHeight = kMarginY + QFontMetrics(m_titleFont).height() + kLineSpacing + QFontMetrics(m_captionFont).height()
        + kMarginY;
    // The 10 extra pixels are air around the header; paint keeps 4 of them free above the text.
    m_sectionHeight = QFontMetrics(m_sectionFont).height() + 10;
}

QSize RecordingRowDelegate::sizeHint(const QStyleOptionViewItem &, const QModelIndex &index) const
{
    // Width 0 asks for no room of its own, so a long title does not widen the list. Texts are cut
    // to the real row width in paint.
    return {0, index.data(SidebarModel::SectionRole).toBool() ? m_sectionHeight : m_rowHeight};
}

void RecordingRowDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    QStyleOptionViewItem opt = option;
    // Fills opt from the model, including the text that the header branch draws.
    initStyleOption(&opt, index);
    const QWidget *widget = option.widget;
    QStyle *style = widget ? widget->style() : QApplication::style();
    painter->save();
    // Keeps the drawing inside this row. Clip, font and pen are undone by restore(), which both
    // ways out of this method must reach.
    painter->setClipRect(option.rect);
    if (index.data(SidebarModel::SectionRole).toBool()) {
        painter->setFont(m_sectionFont);
        // A header is not a row one can pick, but it is no disabled one either:
        // it is read in the colours of the active window.
        QPalette active = option.palette;
        active.setCurrentColorGroup(QPalette::Active);
        painter->setPen(secondaryText(active));
        const QRect text = option.rect.adjusted(kMarginX + 2, 4, -kMarginX, 0);
        painter->drawText(text, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                          QFontMetrics(m_sectionFont).elidedText(opt.text, Qt::ElideRight, text.width()));
        painter->restore();
        return;
    }

    // The selection and hover background of the platform style, without its text.
    opt.text.clear();
    // Text and icon are taken out together with their feature flags, so the style draws the
    // background alone and the row's own lines are not painted over a second copy.
    opt.icon = QIcon();
    opt.features &= ~QStyleOptionViewItem::HasDisplay;
    opt.features &= ~QStyleOptionViewItem::HasDecoration;
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);

    const bool selected = option.state & QStyle::State_Selected;
    // A selected row in a window without focus has its own highlight, and its text colour has to
    // come from the same group to stay readable on it.
    const QPalette::ColorGroup group = option.state & QStyle::State_Active ? QPalette::Active : QPalette::Inactive;
    const QColor primary = option.palette.color(group, selected ? QPalette::HighlightedText : QPalette::Text);
    QColor secondary = secondaryText(option.palette);
    if (selected) {
        // The usual caption grey is meant for the plain background; on the highlight the caption
        // takes the title's colour at 80% instead.
        secondary = primary;
        secondary.setAlphaF(0.8);
    }

    const QRect content = option.rect.adjusted(kMarginX, kMarginY, -kMarginX, -kMarginY);
    const QIcon &icon = index.data(SidebarModel::TracksRole).toBool() ? m_meetingIcon : m_fileIcon;
    // A theme without this icon leaves the column blank. The text does not move left, so titles
    // stay aligned.
    if (!icon.isNull()) {
        const QRect iconRect(content.left() + (kIconWidth - kIconSize) / 2, content.top() + 2, kIconSize, kIconSize);
        icon.paint(painter, iconRect, Qt::AlignCenter, selected ? QIcon::Selected : QIcon::Normal);
    }
    const int textLeft = content.left() + kIconWidth + kSpacing;
    // QRect::right() is the last pixel inside, hence the + 1. For a row 290 wide at x = 0 the
    // content runs from 4 to 285, the text starts at 32 and gets 254. A row narrower than its
    // margins gives 0, not a negative width.
    const int width = qMax(0, content.right() - textLeft + 1);
    const QFontMetrics titleMetrics(m_titleFont);
    const QFontMetrics captionMetrics(m_captionFont);
    // One line each: a long title is cut by the row's width, not wrapped.
    const QRect titleRect(textLeft, content.top(), width, titleMetrics.height());
    painter->setFont(m_titleFont);
    painter->setPen(primary);
    painter->drawText(titleRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                      titleMetrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, width));
    // bottom() is also the last pixel inside. With a title 16 high at y = 3 it is 18, so the
    // caption starts at 21, which is 3 + 16 + 2 as counted in m_rowHeight.
    const QRect captionRect(textLeft, titleRect.bottom() + 1 + kLineSpacing, width, captionMetrics.height());
    painter->setFont(m_captionFont);
    painter->setPen(secondary);
    painter->drawText(captionRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                      captionMetrics.elidedText(index.data(SidebarModel::CaptionRole).toString(), Qt::ElideRight,
                                                width));
    painter->restore();
}

} // namespace vintrel
