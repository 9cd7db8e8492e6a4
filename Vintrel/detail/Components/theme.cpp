#include "theme.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFontDatabase>
#include <QHash>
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

QIcon systemIcon(const QString &name)
{
    struct Mapping {
        const char *theme;
        QStyle::StandardPixmap standard;
    };
    static const QHash<QString, Mapping> table{
        {QStringLiteral("gobackward.15"), {"media-seek-backward", QStyle::SP_MediaSeekBackward}},
        {QStringLiteral("goforward.15"), {"media-seek-forward", QStyle::SP_MediaSeekForward}},
        {QStringLiteral("play.circle.fill"), {"media-playback-start", QStyle::SP_MediaPlay}},
        {QStringLiteral("pause.circle.fill"), {"media-playback-pause", QStyle::SP_MediaPause}},
        {QStringLiteral("stop.fill"), {"media-playback-stop", QStyle::SP_MediaStop}},
        {QStringLiteral("xmark"), {"window-close", QStyle::SP_DialogCloseButton}},
        {QStringLiteral("checkmark"), {"object-select", QStyle::SP_DialogApplyButton}},
        {QStringLiteral("trash"), {"user-trash", QStyle::SP_TrashIcon}},
        {QStringLiteral("folder"), {"folder", QStyle::SP_DirIcon}},
        {QStringLiteral("tray"), {"folder", QStyle::SP_DirIcon}},
        {QStringLiteral("doc.text"), {"text-x-generic", QStyle::SP_FileIcon}},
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
    const auto found = table.constFind(name);
    const QString themeName = found != table.cend() ? QString::fromLatin1(found->theme) : name;
    QIcon icon = QIcon::fromTheme(themeName);
    // Newer themes ship many names only in their symbolic form.
    if (icon.isNull() && found != table.cend())
        icon = QIcon::fromTheme(themeName + QStringLiteral("-symbolic"));
    if (icon.isNull() && found != table.cend() && qobject_cast<QApplication *>(QCoreApplication::instance()))
        icon = QApplication::style()->standardIcon(found->standard);
    return icon;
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
