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
#include <QTimer>

#include <cmath>

#include "Vintrel/platform/colorscheme.h"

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

void drawFocusRing(QPainter &painter, const QRectF &rect, qreal radius, const QPalette &palette)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(palette.color(QPalette::Active, QPalette::Highlight), 2));
    const QRectF inside = rect.adjusted(1, 1, -1, -1);
    painter.drawRoundedRect(inside, std::max<qreal>(0, radius - 1), std::max<qreal>(0, radius - 1));
    painter.restore();
}

QPalette darkPalette()
{
    QPalette p;
    const QColor window(0x2d, 0x2d, 0x2d), base(0x1f, 0x1f, 0x1f), text(0xee, 0xee, 0xee);
    const QColor button(0x3a, 0x3a, 0x3a), dimmed(0x8a, 0x8a, 0x8a);
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        const bool off = group == QPalette::Disabled;
        p.setColor(group, QPalette::Window, window);
        p.setColor(group, QPalette::WindowText, off ? dimmed : text);
        p.setColor(group, QPalette::Base, base);
        p.setColor(group, QPalette::AlternateBase, QColor(0x27, 0x27, 0x27));
        p.setColor(group, QPalette::Text, off ? dimmed : text);
        p.setColor(group, QPalette::Button, button);
        p.setColor(group, QPalette::ButtonText, off ? dimmed : text);
        p.setColor(group, QPalette::BrightText, Qt::white);
        p.setColor(group, QPalette::Light, QColor(0x4a, 0x4a, 0x4a));
        p.setColor(group, QPalette::Midlight, QColor(0x42, 0x42, 0x42));
        p.setColor(group, QPalette::Mid, QColor(0x55, 0x55, 0x55));
        p.setColor(group, QPalette::Dark, QColor(0x1a, 0x1a, 0x1a));
        p.setColor(group, QPalette::Shadow, QColor(0x0a, 0x0a, 0x0a));
        p.setColor(group, QPalette::Highlight, off ? QColor(0x4a, 0x4a, 0x4a) : QColor(0x35, 0x84, 0xe4));
        p.setColor(group, QPalette::HighlightedText, Qt::white);
        p.setColor(group, QPalette::Link, QColor(0x78, 0xae, 0xed));
        p.setColor(group, QPalette::LinkVisited, QColor(0xb0, 0x9c, 0xe8));
        p.setColor(group, QPalette::ToolTipBase, button);
        p.setColor(group, QPalette::ToolTipText, text);
    }
    return withReadablePlaceholder(p);
}

QPalette withReadablePlaceholder(QPalette palette)
{
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        // The text colour, 60 % over the field's base: plainly a hint, still read at 4.5:1.
        const QColor text = palette.color(group, QPalette::Text);
        const QColor base = palette.color(group, QPalette::Base);
        const auto mix = [](int a, int b) { return int(std::lround(a * 0.6 + b * 0.4)); };
        palette.setColor(group, QPalette::PlaceholderText,
                         QColor(mix(text.red(), base.red()), mix(text.green(), base.green()),
                                mix(text.blue(), base.blue())));
    }
    return palette;
}

namespace {
// Watches the application's palette: keeps placeholders readable in any palette
// it is given, and swaps in the dark one while the desktop asks for it.
class ColorSchemeFollower : public QObject {
public:
    ColorSchemeFollower() : m_scheme(new DesktopColorScheme(QDBusConnection::sessionBus(), this))
    {
        m_ownPalette = QGuiApplication::palette();
        m_shown = m_ownPalette;
        apply();
        connect(m_scheme, &DesktopColorScheme::schemeChanged, this, [this] { apply(); });
        qApp->installEventFilter(this);
        m_scheme->start();
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // A theme change from the desktop (KDE colours, a GTK theme) becomes the new own palette.
        if (event->type() == QEvent::ApplicationPaletteChange && watched == qApp) {
            QTimer::singleShot(0, this, [this] { reink(); });
            if (!m_applying) {
                m_ownPalette = QGuiApplication::palette();
                QTimer::singleShot(0, this, [this] { apply(); });
            }
        }
        return false;
    }

private:
    void apply()
    {
        const bool wantDark = m_scheme->scheme() == ColorScheme::Dark && !isDarkPalette(m_ownPalette);
        const QPalette wanted = wantDark ? darkPalette() : withReadablePlaceholder(m_ownPalette);
        if (wanted == QGuiApplication::palette())
            return;
        m_applying = true;
        QApplication::setPalette(wanted);
        m_applying = false;
    }

    // Labels given a colour of their own (secondary text, failures) keep it
    // through a palette change: the colours made from the old palette are
    // made again from the new one.
    void reink()
    {
        const QPalette now = QGuiApplication::palette();
        const QPalette before = m_shown;
        m_shown = now;
        if (isDarkPalette(before) == isDarkPalette(now))
            return;
        const QList<std::pair<QColor, QColor>> pairs {
            {secondaryText(before), secondaryText(now)},
            {failureText(before), failureText(now)},
            {before.color(QPalette::WindowText), now.color(QPalette::WindowText)},
        };
        for (QWidget *widget : QApplication::allWidgets()) {
            // A style sheet fixes the palette when it polishes the widget: polished again, it takes the new one.
            if (!widget->styleSheet().isEmpty()) {
                widget->style()->unpolish(widget);
                widget->setPalette(QPalette());
                widget->style()->polish(widget);
            }
            const QPalette own = widget->palette();
            bool changed = false;
            QPalette made = own;
            for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
                // The active group's bits come first in the mask, one per role.
                if (!(own.resolveMask() & (QPalette::ResolveMask(1) << int(role))))
                    continue;
                const QColor colour = own.color(QPalette::Active, role);
                for (const auto &[from, to] : pairs) {
                    if (colour == from) {
                        made.setColor(role, to);
                        changed = true;
                        break;
                    }
                }
            }
            if (changed)
                widget->setPalette(made);
        }
    }

    DesktopColorScheme *m_scheme;
    QPalette m_ownPalette;
    QPalette m_shown;
    bool m_applying = false;
};
} // namespace

void followDesktopColorScheme()
{
    static ColorSchemeFollower *follower = nullptr;
    if (!follower)
        follower = new ColorSchemeFollower;
}

QColor failureText(const QPalette &palette)
{
    return isDarkPalette(palette) ? QColor::fromRgb(255, 120, 110) : QColor::fromRgb(190, 20, 20);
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
        {QStringLiteral("sparkles"), {"view-list-bullet", QStyle::SP_FileDialogListView}},
        {QStringLiteral("clock"), {"document-open-recent", QStyle::SP_BrowserReload}},
        {QStringLiteral("video"), {"camera-video", QStyle::SP_ComputerIcon}},
        {QStringLiteral("person.2"), {"system-users", QStyle::SP_DirHomeIcon}},
        {QStringLiteral("person.2.wave.2"), {"system-users", QStyle::SP_DirHomeIcon}},
        {QStringLiteral("ellipsis.circle"), {"view-more-horizontal", QStyle::SP_ToolBarHorizontalExtensionButton}},
        {QStringLiteral("bubble.left.and.text.bubble.right"), {"chat-message-new", QStyle::SP_MessageBoxQuestion}},
        {QStringLiteral("square.and.arrow.up"), {"document-send", QStyle::SP_ArrowUp}},
        {QStringLiteral("square.and.arrow.down"), {"document-save", QStyle::SP_DialogSaveButton}},
        {QStringLiteral("magnifyingglass"), {"edit-find", QStyle::SP_FileDialogContentsView}},
        {QStringLiteral("gearshape"), {"emblem-system", QStyle::SP_FileDialogDetailedView}},
        {QStringLiteral("exclamationmark.triangle"), {"dialog-warning", QStyle::SP_MessageBoxWarning}},
        {QStringLiteral("info.circle"), {"dialog-information", QStyle::SP_MessageBoxInformation}},
        {QStringLiteral("questionmark.circle"), {"help-about", QStyle::SP_MessageBoxQuestion}},
        {QStringLiteral("arrow.clockwise"), {"view-refresh", QStyle::SP_BrowserReload}},
        {QStringLiteral("mic"), {"audio-input-microphone", QStyle::SP_MediaVolume}},
        {QStringLiteral("waveform"), {"microphone-sensitivity-high", QStyle::SP_MediaVolume}},
        {QStringLiteral("link"), {"insert-link", QStyle::SP_FileLinkIcon}},
        {QStringLiteral("speaker.wave.2"), {"audio-volume-high", QStyle::SP_MediaVolume}},
        {QStringLiteral("calendar"), {"x-office-calendar", QStyle::SP_FileDialogInfoView}},
        {QStringLiteral("rectangle.on.rectangle"), {"video-display", QStyle::SP_DesktopIcon}},
        {QStringLiteral("text.badge.checkmark"), {"tools-check-spelling", QStyle::SP_FileIcon}},
        {QStringLiteral("checkmark.circle"), {"object-select", QStyle::SP_DialogApplyButton}},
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
