#include "theme.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHash>
#include <QIconEngine>
#include <QPainter>
#include <QMenu>
#include <QStyle>

namespace vintrel {

QColor recordingRed()
{
    return QColor::fromRgb(224, 15, 14);
}

QColor subtleFill(const QPalette &palette)
{
    QColor c = palette.color(QPalette::WindowText);
    c.setAlphaF(0.05f);
    return c;
}

QColor secondaryText(const QPalette &palette)
{
    QColor c = palette.color(QPalette::WindowText);
    c.setAlphaF(0.55f);
    return c;
}

bool isDarkPalette(const QPalette &palette)
{
    return palette.color(QPalette::Window).lightness() < 128;
}

const QLocale &japaneseLocale()
{
    static const QLocale locale(QLocale::Japanese, QLocale::Japan);
    return locale;
}

QFont textStyleFont(TextStyle style)
{
    QFont font = QApplication::font();
    switch (style) {
    case TextStyle::Body:
        font.setPixelSize(13);
        break;
    case TextStyle::Caption:
        font.setPixelSize(10);
        break;
    case TextStyle::Callout:
        font.setPixelSize(12);
        break;
    case TextStyle::Headline:
        font.setPixelSize(13);
        font.setWeight(QFont::DemiBold);
        break;
    }
    return font;
}

QFont monospacedDigitsFont(TextStyle style)
{
    // Qt 6.4 cannot ask for tabular figures; a fixed-pitch face keeps ticking times still.
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    const QFont sized = textStyleFont(style);
    font.setPixelSize(sized.pixelSize());
    font.setWeight(sized.weight());
    return font;
}

namespace {

// Freedesktop names for the symbols the views use: what the desktop's theme
// calls them, with a standard icon of the style as the last resort.
struct Mapping {
    const char *theme;
    QStyle::StandardPixmap standard;
};

const QHash<QString, Mapping> &symbolTable()
{
    static const QHash<QString, Mapping> table{
        {QStringLiteral("gobackward.15"), {"media-seek-backward", QStyle::SP_MediaSeekBackward}},
        {QStringLiteral("goforward.15"), {"media-seek-forward", QStyle::SP_MediaSeekForward}},
        {QStringLiteral("play.circle.fill"), {"media-playback-start", QStyle::SP_MediaPlay}},
        {QStringLiteral("pause.circle.fill"), {"media-playback-pause", QStyle::SP_MediaPause}},
        {QStringLiteral("stop.fill"), {"media-playback-stop", QStyle::SP_MediaStop}},
        {QStringLiteral("record.circle"), {"media-record", QStyle::SP_DialogNoButton}},
        {QStringLiteral("xmark"), {"window-close", QStyle::SP_DialogCloseButton}},
        {QStringLiteral("checkmark"), {"object-select", QStyle::SP_DialogApplyButton}},
        {QStringLiteral("trash"), {"user-trash", QStyle::SP_TrashIcon}},
        {QStringLiteral("folder"), {"folder", QStyle::SP_DirIcon}},
        {QStringLiteral("tray"), {"folder", QStyle::SP_DirIcon}},
        {QStringLiteral("doc.text"), {"text-x-generic", QStyle::SP_FileIcon}},
        {QStringLiteral("doc.on.doc"), {"edit-copy", QStyle::SP_FileIcon}},
        {QStringLiteral("arrow.down.doc"), {"document-save", QStyle::SP_DialogSaveButton}},
        {QStringLiteral("text.alignleft"), {"format-justify-left", QStyle::SP_FileDialogDetailedView}},
        {QStringLiteral("sparkles"), {"starred", QStyle::SP_DialogApplyButton}},
        {QStringLiteral("clock"), {"document-open-recent", QStyle::SP_BrowserReload}},
        {QStringLiteral("video"), {"camera-video", QStyle::SP_ComputerIcon}},
        {QStringLiteral("person.2"), {"system-users", QStyle::SP_DirHomeIcon}},
        {QStringLiteral("person.2.wave.2"), {"system-users", QStyle::SP_DirHomeIcon}},
        {QStringLiteral("ellipsis.circle"), {"view-more-horizontal", QStyle::SP_ToolBarHorizontalExtensionButton}},
        {QStringLiteral("bubble.left.and.text.bubble.right"), {"chat-message-new", QStyle::SP_MessageBoxQuestion}},
        {QStringLiteral("square.and.arrow.up"), {"document-send", QStyle::SP_ArrowUp}},
        {QStringLiteral("square.and.arrow.down"), {"document-save", QStyle::SP_DialogSaveButton}},
        {QStringLiteral("magnifyingglass"), {"edit-find", QStyle::SP_FileDialogContentsView}},
        {QStringLiteral("gearshape"), {"preferences-system", QStyle::SP_FileDialogDetailedView}},
        {QStringLiteral("exclamationmark.triangle"), {"dialog-warning", QStyle::SP_MessageBoxWarning}},
        {QStringLiteral("info.circle"), {"dialog-information", QStyle::SP_MessageBoxInformation}},
        {QStringLiteral("questionmark.circle"), {"help-about", QStyle::SP_MessageBoxQuestion}},
        {QStringLiteral("arrow.clockwise"), {"view-refresh", QStyle::SP_BrowserReload}},
        {QStringLiteral("mic"), {"audio-input-microphone", QStyle::SP_MediaVolume}},
        {QStringLiteral("waveform"), {"audio-x-generic", QStyle::SP_MediaVolume}},
        {QStringLiteral("link"), {"insert-link", QStyle::SP_FileLinkIcon}},
        {QStringLiteral("speaker.wave.2"), {"audio-volume-high", QStyle::SP_MediaVolume}},
        {QStringLiteral("calendar"), {"x-office-calendar", QStyle::SP_FileDialogInfoView}},
        {QStringLiteral("rectangle.on.rectangle"), {"video-display", QStyle::SP_DesktopIcon}},
        {QStringLiteral("text.badge.checkmark"), {"tools-check-spelling", QStyle::SP_FileIcon}},
        {QStringLiteral("checkmark.circle"), {"emblem-default", QStyle::SP_DialogApplyButton}},
        {QStringLiteral("checkmark.circle.fill"), {"emblem-default", QStyle::SP_DialogApplyButton}},
        {QStringLiteral("paperplane"), {"mail-send", QStyle::SP_ArrowForward}},
        {QStringLiteral("gearshape.2"), {"preferences-other", QStyle::SP_FileDialogListView}},
        {QStringLiteral("plus"), {"list-add", QStyle::SP_FileDialogNewFolder}},
        {QStringLiteral("minus"), {"list-remove", QStyle::SP_TitleBarMinButton}},
    };
    return table;
}

// A symbolic icon is one flat shape: drawn in the palette's text colour, it
// shows on dark palettes as on light ones.
class InkIconEngine : public QIconEngine {
public:
    explicit InkIconEngine(QIcon shape) : m_shape(std::move(shape)) {}

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override
    {
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        QPixmap drawn = pixmap(rect.size() * ratio, mode, state);
        drawn.setDevicePixelRatio(ratio);
        painter->drawPixmap(rect, drawn);
    }

    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        QPixmap shape = m_shape.pixmap(size, QIcon::Normal, state);
        if (shape.isNull())
            return shape;
        const QPalette palette = QGuiApplication::palette();
        QColor ink = palette.color(QPalette::Active, QPalette::WindowText);
        if (mode == QIcon::Disabled)
            ink = palette.color(QPalette::Disabled, QPalette::WindowText);
        else if (mode == QIcon::Selected)
            ink = palette.color(QPalette::Active, QPalette::HighlightedText);
        QPainter painter(&shape);
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(shape.rect(), ink);
        return shape;
    }

    QSize actualSize(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        return m_shape.actualSize(size, mode, state);
    }

    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override
    {
        return m_shape.availableSizes(mode, state);
    }

    QString iconName() override { return m_shape.name(); }
    QIconEngine *clone() const override { return new InkIconEngine(m_shape); }
    QString key() const override { return QStringLiteral("InkIconEngine"); }

private:
    QIcon m_shape;
};

} // namespace

void useIconFallbackTheme()
{
    // Adwaita (Debian's adwaita-icon-theme) has every name above; a desktop
    // without a full theme of its own (a bare window manager) gets it behind hicolor.
    if (QIcon::fallbackThemeName() != QLatin1String("Adwaita"))
        QIcon::setFallbackThemeName(QStringLiteral("Adwaita"));
}

QStringList systemIconNames()
{
    QStringList names = symbolTable().keys();
    names.sort();
    return names;
}

QIcon themeIcon(const QString &name)
{
    static const bool fallbackSet = (useIconFallbackTheme(), true);
    Q_UNUSED(fallbackSet);
    const auto &table = symbolTable();
    const auto found = table.constFind(name);
    if (found == table.cend())
        return QIcon::fromTheme(name);
    const QString themeName = QString::fromLatin1(found->theme);
    // The flat, one-colour form first: it matches the rest of the window.
    const QIcon symbolic = QIcon::fromTheme(themeName + QStringLiteral("-symbolic"));
    if (!symbolic.isNull())
        return QIcon(new InkIconEngine(symbolic));
    return QIcon::fromTheme(themeName);
}

QIcon systemIcon(const QString &name)
{
    QIcon icon = themeIcon(name);
    const auto found = symbolTable().constFind(name);
    if (found == symbolTable().cend())
        qWarning("Vintrel: no symbol named %s", qPrintable(name));
    if (icon.isNull() && found != symbolTable().cend() && qobject_cast<QApplication *>(QCoreApplication::instance()))
        icon = QApplication::style()->standardIcon(found->standard);
    return icon;
}

QPixmap symbolPixmap(const QString &name, int size, const QColor &ink, qreal ratio)
{
    QPixmap picture = systemIcon(name).pixmap(QSize(size, size), ratio);
    if (picture.isNull())
        return picture;
    QPainter painter(&picture);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(picture.rect(), ink);
    return picture;
}

Label makeLabel(const QString &title, const QString &systemImage)
{
    return Label{QCoreApplication::translate("Vintrel", title.toUtf8().constData()), systemIcon(systemImage)};
}

QAction *addMenuSection(QMenu *menu, const QString &title)
{
    QAction *section = menu->addSection(title);
    const int needed = menu->fontMetrics().horizontalAdvance(title) + 48;
    menu->setMinimumWidth(qMax(menu->minimumWidth(), needed));
    return section;
}

} // namespace vintrel
