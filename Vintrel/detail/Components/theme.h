#pragma once
// Values and small helpers every window shares: the recording red, the faint
// fill behind chips and cards, the Japanese locale, fonts of the text styles,
// icons by the names the views use, and the label of menus and settings tabs.
#include <QColor>
#include <QFont>
#include <QIcon>
#include <QLocale>
#include <QPalette>
#include <QPixmap>
#include <QString>
#include <QStringList>

class QAction;
class QPainter;
class QMenu;

namespace vintrel {

// sRGB 224, 15, 14.
QColor recordingRed();
// The foreground colour at opacity 0.05: follows light and dark palettes.
QColor subtleFill(const QPalette &palette);
// Secondary text: the foreground colour, dimmed.
QColor secondaryText(const QPalette &palette);
// Text that tells of a failure: a red that reads at 4.5:1 or more on the
// palette's window colour, light or dark.
QColor failureText(const QPalette &palette);
// The keyboard focus ring around a control drawn by hand: a line in the
// palette's highlight colour just inside `rect`, rounded by `radius`.
void drawFocusRing(QPainter &painter, const QRectF &rect, qreal radius, const QPalette &palette);
// The dark palette used when the desktop asks for dark windows and Qt's own
// theme did not give one.
QPalette darkPalette();
// The palette with placeholder text that reads at 4.5:1 or more on its base.
QPalette withReadablePlaceholder(QPalette palette);
// Keeps the application's palette in step with the desktop's colour-scheme
// preference (the settings portal), and its placeholder text readable.
void followDesktopColorScheme();
// Whether the palette is a dark one.
bool isDarkPalette(const QPalette &palette);
// "ja_JP", for every date written for the user.
const QLocale &japaneseLocale();

enum class TextStyle { Body, Caption, Callout, Headline };
// The application font in the size and weight of a text style.
QFont textStyleFont(TextStyle style);
// The same with digits of one width (times that tick).
QFont monospacedDigitsFont(TextStyle style);

// An icon by the symbol name the views use ("trash", "xmark", "play.circle.fill", ...),
// from the icon theme, else the style's standard icon; a null icon when neither has one.
// Row delegates and views alike take their symbols from here.
QIcon systemIcon(const QString &name);
// The named symbol as a picture of `size` pixels (device pixels scaled by
// `ratio`) in one colour, as secondary text shows it.
QPixmap symbolPixmap(const QString &name, int size, const QColor &ink, qreal ratio = 1.0);
// The same from the icon themes alone (the desktop's, then the fallback theme).
QIcon themeIcon(const QString &name);
// Every symbol name systemIcon knows.
QStringList systemIconNames();
// Makes Adwaita the theme that names missing from the desktop's theme come from.
void useIconFallbackTheme();

struct Label {
    QString text;
    QIcon icon;
};
// The label of a menu entry or a settings tab: the title and the named icon.
Label makeLabel(const QString &title, const QString &systemImage);

// A titled section of a menu. Qt sizes a menu by its items and leaves section
// titles out, so the menu is widened to show the title whole.
QAction *addMenuSection(QMenu *menu, const QString &title);

} // namespace vintrel
