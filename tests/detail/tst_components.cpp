/*
 * Checks the small widgets and shared values that the detail pane is built from: flow layout,
 * level meter, tab strip, chips, capsule buttons, colours and symbols. The arithmetic is tested
 * through data tables on plain functions, and the widget tests then confirm that the drawn or laid
 * out result follows the same numbers. Where geometry, focus or clicks matter, the widget is shown
 * and its window awaited first, because layouts and focus take effect only then.
 */
#include "Vintrel/detail/Components/buttonstyles.h"
#include "Vintrel/detail/Components/chip.h"
#include "Vintrel/detail/Components/emptycard.h"
#include "Vintrel/detail/Components/flowlayout.h"
#include "Vintrel/detail/Components/levelmeter.h"
#include "Vintrel/detail/Components/tabstrip.h"
#include "Vintrel/detail/Components/theme.h"
#include "support/testenv.h"
#include "support/uichecks.h"
#include "support/viewshots.h"

#include <QApplication>
#include <QGridLayout>
#include <QImage>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <cmath>
#include <limits>

using namespace vintrel;

namespace {
QList<QSizeF> repeat(int n, QSizeF size)
{
    return QList<QSizeF>(n, size);
}
// Stands for "no limit on the width", which puts everything on one row.
constexpr qreal kNoWidth = std::numeric_limits<qreal>::infinity();
} // namespace

class TestComponents : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { test::useFreshHome(); }

    void flow_data()
    {
        QTest::addColumn<QList<QSizeF>>("sizes");
        QTest::addColumn<qreal>("spacing");
        QTest::addColumn<qreal>("width");
        QTest::addColumn<QList<QPointF>>("positions");
        QTest::addColumn<QSizeF>("size");
        // Two boxes need 40 + 6 + 40 = 86 and fit into 100. The third would need 132, so it wraps
        // to y = 20 + 6 = 26, and the whole is 86 by 46.
        QTest::newRow("three of 40x20 in 100") << repeat(3, {40, 20}) << qreal(6) << qreal(100)
                                               << QList<QPointF>{{0, 0}, {46, 0}, {0, 26}} << QSizeF(86, 46);
        QTest::newRow("no width: one row") << repeat(3, {40, 20}) << qreal(6) << kNoWidth
                                           << QList<QPointF>{{0, 0}, {46, 0}, {92, 0}} << QSizeF(132, 20);
        // A box wider than the limit is still placed, at the start of the row, but the reported
        // width stops at the limit: 100, not 150.
        QTest::newRow("wider than the width") << repeat(1, {150, 20}) << qreal(6) << qreal(100) << QList<QPointF>{{0, 0}}
                                              << QSizeF(100, 20);
        // The wide box gets a row of its own at y = 26, and the next one follows at 26 + 30 + 6 =
        // 62, which makes the height 62 + 10 = 72.
        QTest::newRow("wide one alone on its row")
            << QList<QSizeF>{{40, 20}, {150, 30}, {40, 10}} << qreal(6) << qreal(100)
            << QList<QPointF>{{0, 0}, {0, 26}, {0, 62}} << QSizeF(100, 72);
        // 50 + 0 + 50 equals the width exactly, and this still counts as fitting.
        QTest::newRow("exact fit stays on the row") << repeat(2, {50, 10}) << qreal(0) << qreal(100)
                                                    << QList<QPointF>{{0, 0}, {50, 0}} << QSizeF(100, 10);
        // One unit of spacing makes it 101, so the second box moves to y = 10 + 1 = 11.
        QTest::newRow("one point over wraps") << repeat(2, {50, 10}) << qreal(1) << qreal(100)
                                              << QList<QPointF>{{0, 0}, {0, 11}} << QSizeF(50, 21);
        // The first row is as tall as its tallest box, 25, so the next row starts at 25 + 4 = 29,
        // not at 14.
        QTest::newRow("row height is the tallest") << QList<QSizeF>{{30, 10}, {30, 25}, {30, 5}} << qreal(4) << qreal(70)
                                                   << QList<QPointF>{{0, 0}, {34, 0}, {0, 29}} << QSizeF(64, 34);
        QTest::newRow("nothing") << QList<QSizeF>{} << qreal(6) << qreal(100) << QList<QPointF>{} << QSizeF(0, 0);
    }
    void flow()
    {
        QFETCH(QList<QSizeF>, sizes);
        QFETCH(qreal, spacing);
        QFETCH(qreal, width);
        QFETCH(QList<QPointF>, positions);
        QFETCH(QSizeF, size);
        QCOMPARE(flowSize(sizes, spacing, width), size);
        // Placement starts at the bounds' corner.
        const qreal boundsWidth = std::isinf(width) ? 1e9 : width;
        QCOMPARE(flowPositions(sizes, spacing, QRectF(0, 0, boundsWidth, 500)), positions);
        QList<QPointF> shifted;
        for (const QPointF &p : positions)
            shifted << p + QPointF(10, 7);
        // Moving the bounds by (10, 7) must move every position by the same amount and change no
        // row break.
        QCOMPARE(flowPositions(sizes, spacing, QRectF(10, 7, boundsWidth, 500)), shifted);
    }

    void flowLayoutPlacesWidgets()
    {
        QWidget host;
        // The host owns the layout and the boxes, so none of them is deleted here.
        auto *layout = new FlowLayout(6, &host);
        QList<QWidget *> boxes;
        for (int i = 0; i < 3; ++i) {
            auto *box = new QWidget(&host);
            box->setFixedSize(40, 20);
            layout->addWidget(box);
            boxes << box;
        }
        // At width 100 there are two rows: 20 + 6 + 20. The size hint below knows no width and so
        // describes a single row, 3 × 40 + 2 × 6 = 132.
        QCOMPARE(layout->heightForWidth(100), 46);
        QCOMPARE(layout->sizeHint(), QSize(132, 20));
        host.resize(100, 46);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        QCOMPARE(boxes[0]->geometry(), QRect(0, 0, 40, 20));
        QCOMPARE(boxes[1]->geometry(), QRect(46, 0, 40, 20));
        QCOMPARE(boxes[2]->geometry(), QRect(0, 26, 40, 20));
        host.resize(200, 46);
        // At 200 the third box fits into the first row again, at 2 × 46 = 92. The new layout
        // arrives through the event loop, hence the retry.
        QTRY_COMPARE(boxes[2]->geometry(), QRect(92, 0, 40, 20));
    }

    // The number of lit bars is the level times 24, rounded up and held between 0 and 24. Hot bars
    // are the lit ones from index 20 on.
    void levelBars_data()
    {
        QTest::addColumn<float>("level");
        QTest::addColumn<int>("lit");
        QTest::addColumn<int>("hot");
        QTest::newRow("0") << 0.0f << 0 << 0;
        // Rounding up means that even the faintest sound lights one bar.
        QTest::newRow("just above 0") << 0.001f << 1 << 0;
        // The product should be exactly 1, and a rounding error must not push it up to a second
        // bar.
        QTest::newRow("exactly 1/24") << 1.0f / 24.0f << 1 << 0;
        QTest::newRow("0.5") << 0.5f << 12 << 0;
        // 0.85 × 24 = 20.4 gives 21 lit bars, indexes 0 to 20, and the last of them is the first
        // hot one.
        QTest::newRow("0.85") << 0.85f << 21 << 1;
        QTest::newRow("1") << 1.0f << 24 << 4;
        QTest::newRow("above 1") << 3.0f << 24 << 4;
        QTest::newRow("negative") << -1.0f << 0 << 0;
        // NaN fails every comparison, so a simple clamp could let it through; it has to count as
        // silence.
        QTest::newRow("nan") << std::numeric_limits<float>::quiet_NaN() << 0 << 0;
    }
    void levelBars()
    {
        QFETCH(float, level);
        QFETCH(int, lit);
        QFETCH(int, hot);
        // The test slot has the same name and hides the function inside the class, so the
        // namespace must be spelled out. capsuleColors() below needs the same.
        const auto bars = vintrel::levelBars(level);
        int litCount = 0, hotCount = 0;
        for (int i = 0; i < kLevelBars; ++i) {
            const LevelBar bar = bars[size_t(i)];
            // Lit bars come first, and only the last four can be hot.
            QCOMPARE(bar != LevelBar::Unlit, i < lit);
            // Follows from the rule above: hot means both lit and at index 20 or higher.
            QCOMPARE(bar == LevelBar::Hot, i < lit && i >= 20);
            litCount += bar != LevelBar::Unlit;
            hotCount += bar == LevelBar::Hot;
        }
        QCOMPARE(litCount, lit);
        QCOMPARE(hotCount, hot);
    }

    void levelMeterDraws()
    {
        LevelMeter meter;
        meter.setPalette(QPalette(Qt::black, Qt::white)); // dark text on white
        // 24 bars of width 5 with 23 gaps of 3: 120 + 69 = 189 wide, and 18 high.
        QCOMPARE(meter.sizeHint(), QSize(24 * 5 + 23 * 3, 18));
        meter.resize(meter.sizeHint());
        meter.setLevel(0.85f);
        // The shown level may reach the set one only after a while, so the picture must not be
        // taken before they agree.
        QTRY_COMPARE_WITH_TIMEOUT(meter.shownLevel(), 0.85f, 1000);
        const QImage image = meter.grab().toImage();
        // Bars repeat every 5 + 3 = 8 pixels. Adding 2 hits the middle of a bar, and 9 is half the
        // height, so bar 20 is read at x = 162.
        auto barColour = [&](int i) { return image.pixelColor(i * 8 + 2, 9); };
        QVERIFY(barColour(0).lightness() < 100);         // lit: the text colour at 0.75
        QCOMPARE(barColour(20).red(), 224);              // lit and hot: the recording red
        QCOMPARE(barColour(20).green(), 15);
        QVERIFY(barColour(21).lightness() > 200);        // unlit: a faint tint
        // Equal red and green mean a grey tint: an unlit bar in the hot range shows no trace of
        // red.
        QVERIFY(barColour(21).red() == barColour(21).green());
    }

    void tabStrip()
    {
        TabStrip strip({{0, QStringLiteral("要約")}, {1, QStringLiteral("文字起こし")}, {2, QStringLiteral("メモ")}});
        // Set before the strip is shown, to check that the first display already marks the right
        // button.
        strip.setTab(1);
        strip.resize(400, 40);
        strip.show();
        QVERIFY(QTest::qWaitForWindowExposed(&strip));
        QList<bool> selected;
        for (TabStripButton *b : strip.buttons())
            selected << b->selected();
        QCOMPARE(selected, (QList<bool>{false, true, false}));

        // Created after setTab(1), so that it counts the click alone.
        QSignalSpy changed(&strip, &TabStrip::tabChanged);
        QTest::mouseClick(strip.buttons()[2], Qt::LeftButton);
        QCOMPARE(strip.tab(), 2);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.first().first().toInt(), 2);
        QVERIFY(strip.buttons()[2]->selected());
        QVERIFY(!strip.buttons()[1]->selected());
        // Left to right in the given order, the titles 24 apart (each button
        // keeps 4 at its sides for the focus ring).
        QCOMPARE(strip.buttons()[1]->x() + 4, strip.buttons()[0]->geometry().right() + 1 - 4 + 24);
        // Reached by Tab, and showing it.
        QVERIFY(strip.buttons()[0]->focusPolicy() & Qt::TabFocus);
        QVERIFY(test::showsFocus(strip.buttons()[0]));
        // Space must work like a click: the button at index 0 carries the tab id 0.
        QTest::keyClick(strip.buttons()[0], Qt::Key_Space);
        QCOMPARE(strip.tab(), 0);
        QCOMPARE(strip.sizePolicy().verticalPolicy(), QSizePolicy::Fixed); // the divider hugs the titles

        // An id that no button carries is accepted and leaves all buttons unselected.
        strip.setTab(7);
        for (TabStripButton *b : strip.buttons())
            QVERIFY(!b->selected());
    }

    void chip()
    {
        // A tag is the user's own text. A label left to detect the format would take this for HTML
        // and show it bold, without the angle brackets.
        Chip plain(QStringLiteral("<b>営業</b>"));
        QVERIFY(!plain.removeButton());
        QVERIFY(!plain.iconLabel());
        const QList<QLabel *> labels = plain.findChildren<QLabel *>();
        // Just the text label: without an icon name, not even an empty icon label is made.
        QCOMPARE(labels.size(), 1);
        QCOMPARE(labels[0]->textFormat(), Qt::PlainText);
        QCOMPARE(labels[0]->text(), QStringLiteral("<b>営業</b>"));

        int removed = 0;
        // Passing a callback is what gives the chip its remove button; the plain chip above has
        // none.
        Chip removable(QStringLiteral("議事"), QStringLiteral("folder"), [&] { ++removed; });
        QVERIFY(removable.iconLabel());
        QVERIFY(removable.removeButton());
        QCOMPARE(removable.removeButton()->toolTip(), QStringLiteral("外す"));
        // A screen reader says which one goes.
        QCOMPARE(removable.removeButton()->accessibleName(), QStringLiteral("「議事」を外す"));
        removable.show();
        QVERIFY(QTest::qWaitForWindowExposed(&removable));
        QVERIFY(test::showsFocus(removable.removeButton()));
        QTest::mouseClick(removable.removeButton(), Qt::LeftButton);
        QCOMPARE(removed, 1);

        // A Latin tag stands as tall as a Japanese one, so a row of them is level.
        Chip latin(QStringLiteral("#budget"), QString(), [] {});
        Chip japanese(QStringLiteral("#予算"), QString(), [] {});
        QCOMPARE(latin.sizeHint().height(), japanese.sizeHint().height());
    }

    // The record button's time keeps its width while the digits change.
    void recordButtonDigits()
    {
        // Both texts have the same number of characters but different digits. In a font with
        // proportional digits their widths could differ, and the button would jitter as the time
        // runs.
        RecordButton button(QStringLiteral("止める  1:11"));
        button.setMonospacedDigits(true);
        const int ones = button.sizeHint().width();
        button.setText(QStringLiteral("止める  0:08"));
        QCOMPARE(button.sizeHint().width(), ones);
        button.show();
        QVERIFY(QTest::qWaitForWindowExposed(&button));
        test::saveScreenshot(button, QStringLiteral("record-button-time"));
    }

    void emptyCard()
    {
        // Created without a parent; the card takes it into its widget tree and so deletes it with
        // itself.
        auto *actions = new QPushButton(QStringLiteral("録音する"));
        EmptyCard card(QStringLiteral("waveform"), QStringLiteral("まだ録音がありません"),
                       QStringLiteral("録音を始めると、ここに文字起こしと要約が出ます。"), actions);
        QCOMPARE(card.titleLabel()->text(), QStringLiteral("まだ録音がありません"));
        QVERIFY(card.messageLabel()->wordWrap());
        QVERIFY(card.messageLabel()->alignment() & Qt::AlignHCenter);
        QVERIFY(card.isAncestorOf(actions));
        card.resize(360, 260);
        card.show();
        QVERIFY(QTest::qWaitForWindowExposed(&card));
        // Insets of 40 above and 24 at the sides.
        QVERIFY(card.titleLabel()->y() > 40);
        QVERIFY(card.messageLabel()->x() >= 24);
        // The position is mapped to the card because the actions may sit inside a nested widget,
        // where their own y would mean something else.
        QVERIFY(actions->mapTo(&card, QPoint(0, 0)).y() > card.messageLabel()->geometry().bottom());
    }

    void capsuleColors_data()
    {
        QTest::addColumn<int>("style");
        QTest::addColumn<bool>("dark");
        QTest::addColumn<bool>("pressed");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QColor>("text");
        QTest::addColumn<QColor>("fill");
        auto alpha = [](QColor c, float a) {
            c.setAlphaF(a);
            return c;
        };
        const QColor red(224, 15, 14), ink = QColor::fromRgbF(0.1f, 0.1f, 0.1f);
        QTest::newRow("record") << int(ButtonStyle::Record) << false << false << true << QColor(Qt::white) << red;
        // The record style ignores dark mode: the same red and white as in the light row, with the
        // fill at 0.8 while pressed.
        QTest::newRow("record pressed") << int(ButtonStyle::RecordLarge) << true << true << true << QColor(Qt::white)
                                        << alpha(red, 0.8f);
        QTest::newRow("ink light") << int(ButtonStyle::Ink) << false << false << true << QColor(Qt::white) << ink;
        // The ink style swaps in dark mode: black text on white instead of white text on near
        // black.
        QTest::newRow("ink dark") << int(ButtonStyle::Ink) << true << false << true << QColor(Qt::black) << QColor(Qt::white);
        // Pressed and disabled change only the opacity of the fill, to 0.75 and 0.4; the text
        // colour stays as it was.
        QTest::newRow("ink pressed") << int(ButtonStyle::Ink) << false << true << true << QColor(Qt::white) << alpha(ink, 0.75f);
        QTest::newRow("ink disabled") << int(ButtonStyle::Ink) << true << false << false << QColor(Qt::black)
                                      << alpha(QColor(Qt::white), 0.4f);
    }
    void capsuleColors()
    {
        QFETCH(int, style);
        QFETCH(bool, dark);
        QFETCH(bool, pressed);
        QFETCH(bool, enabled);
        QFETCH(QColor, text);
        QFETCH(QColor, fill);
        const CapsuleColors colors = vintrel::capsuleColors(ButtonStyle(style), dark, pressed, enabled);
        QCOMPARE(colors.text, text);
        // rgb() leaves out the alpha, so the opacity is compared on its own, with a tolerance
        // because QColor stores it as a rounded integer.
        QCOMPARE(colors.fill.rgb(), fill.rgb());
        QVERIFY(std::abs(colors.fill.alphaF() - fill.alphaF()) < 0.01);
    }

    void capsuleButtons()
    {
        RecordButton small(QStringLiteral("録音"));
        RecordButton large(QStringLiteral("録音"), true);
        const QFontMetrics metrics(small.font());
        // Measured with the button's own font, so the expected sizes hold for whatever font is
        // installed. The padding adds 28 by 12 in all to the small button, and 44 by 18 to the
        // large one.
        const QSize label(metrics.horizontalAdvance(QStringLiteral("録音")), metrics.height());
        QCOMPARE(small.sizeHint(), label + QSize(28, 12));
        QCOMPARE(large.sizeHint(), label + QSize(44, 18));
        QCOMPARE(large.sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);

        // Only the capsule takes clicks: not the corner outside its curve.
        QSignalSpy clicked(&large, &QPushButton::clicked);
        large.resize(large.sizeHint());
        large.show();
        QVERIFY(QTest::qWaitForWindowExposed(&large));
        // This point is inside the widget's rectangle but outside the rounded end.
        QTest::mouseClick(&large, Qt::LeftButton, {}, QPoint(1, 1));
        QCOMPARE(clicked.count(), 0);
        QTest::mouseClick(&large, Qt::LeftButton, {}, large.rect().center());
        QCOMPARE(clicked.count(), 1);
        const QImage image = large.grab().toImage();
        // Near the top edge and above the text, where the plain fill must show.
        QCOMPARE(image.pixelColor(large.width() / 2, 2).rgb(), QColor(224, 15, 14).rgb());
        // Drawn by hand, it still shows the keyboard focus.
        QVERIFY(test::showsFocus(&large));

        // The style is chosen at run time.
        InkButton button(QStringLiteral("要約する"));
        QCOMPARE(button.font().weight(), QFont::DemiBold);
        button.setButtonStyle(ButtonStyle::Platform);
        QCOMPARE(button.buttonStyle(), ButtonStyle::Platform);
        QPushButton platform(QStringLiteral("要約する"));
        // With the platform style the capsule's padding has to go, so the height equals that of an
        // ordinary push button.
        QCOMPARE(button.sizeHint().height(), platform.sizeHint().height());
    }

    void sharedValues()
    {
        QCOMPARE(recordingRed(), QColor(224, 15, 14));
        QPalette light(Qt::black, Qt::white);
        // The fill is the text colour at 5 % opacity. The colour and the alpha are checked apart
        // because rgb() drops the alpha.
        QCOMPARE(subtleFill(light).rgb(), QColor(Qt::black).rgb());
        QVERIFY(std::abs(subtleFill(light).alphaF() - 0.05) < 0.01);
        QVERIFY(!isDarkPalette(light));
        QVERIFY(isDarkPalette(QPalette(Qt::white, Qt::black)));
        QCOMPARE(japaneseLocale().name(), QStringLiteral("ja_JP"));
        // Both calls must return the same object, not two equal ones.
        QCOMPARE(&japaneseLocale(), &japaneseLocale());
        const Label label = makeLabel(QStringLiteral("一般"), QStringLiteral("gearshape"));
        QCOMPARE(label.text, QStringLiteral("一般"));
        QVERIFY(!label.icon.isNull());
        // Has to come before the call that warns. It also makes the test fail if the warning does
        // not appear.
        QTest::ignoreMessage(QtWarningMsg, "Vintrel: no symbol named no.such.symbol");
        QVERIFY(systemIcon(QStringLiteral("no.such.symbol")).isNull());
    }

    // Under a bare window manager the desktop has no theme of its own: every
    // symbol the views name still comes from an icon theme, not the style's
    // few standard pictures, and shows as a visible shape.
    void everySymbolHasAThemeIcon_data()
    {
        QTest::addColumn<QString>("name");
        // One row for each symbol, so a failure names the symbol and the others are still checked.
        for (const QString &name : systemIconNames())
            QTest::newRow(qPrintable(name)) << name;
    }
    void everySymbolHasAThemeIcon()
    {
        QFETCH(QString, name);
        const QIcon icon = themeIcon(name);
        QVERIFY2(!icon.isNull(), qPrintable(name));
        // A null icon has the cache key 0, so this only asks that systemIcon() finds something
        // too.
        QCOMPARE(systemIcon(name).cacheKey() != 0, true);
        const QImage image = icon.pixmap(24, 24).toImage().convertToFormat(QImage::Format_ARGB32);
        int inked = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                inked += qAlpha(image.pixel(x, y)) > 128;
        // An icon can be valid and still draw nothing. At least 12 of the 24 × 24 pixels must be
        // more than half opaque.
        QVERIFY2(inked >= 12, qPrintable(QStringLiteral("%1: %2 pixels").arg(name).arg(inked)));
    }

    // Flat symbols take the palette's text colour: dark text on a light
    // window, light on a dark one.
    void symbolsFollowThePalette()
    {
        // The palette belongs to the whole application, so it is put back below for whatever runs
        // next.
        const QPalette before = QGuiApplication::palette();
        // Takes the colour of the first fully opaque pixel, since the soft edges of a shape are
        // not a dependable sample.
        auto inkOf = [](const QIcon &icon) {
            const QImage image = icon.pixmap(24, 24).toImage().convertToFormat(QImage::Format_ARGB32);
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    if (qAlpha(image.pixel(x, y)) == 255)
                        return QColor(image.pixel(x, y));
            return QColor();
        };
        QApplication::setPalette(QPalette(Qt::white, QColor(30, 30, 30)));
        QCOMPARE(inkOf(systemIcon(QStringLiteral("doc.on.doc"))).rgb(), QColor(Qt::white).rgb());
        QApplication::setPalette(QPalette(Qt::black, Qt::white));
        // The icon is asked for again after the palette has changed; the check is about new icons,
        // not about one already handed out.
        QCOMPARE(inkOf(systemIcon(QStringLiteral("doc.on.doc"))).rgb(), QColor(Qt::black).rgb());
        QApplication::setPalette(before);

        // All of them on one sheet, to look at.
        QWidget sheet;
        auto *grid = new QGridLayout(&sheet);
        const QStringList names = systemIconNames();
        for (int i = 0; i < names.size(); ++i) {
            auto *picture = new QLabel;
            picture->setPixmap(systemIcon(names.at(i)).pixmap(20, 20));
            // Three symbols to a row, each using two columns for picture and name: number 4 lands
            // in row 1, columns 2 and 3.
            grid->addWidget(picture, i / 3, (i % 3) * 2);
            grid->addWidget(new QLabel(names.at(i)), i / 3, (i % 3) * 2 + 1);
        }
        sheet.show();
        QVERIFY(QTest::qWaitForWindowExposed(&sheet));
        test::saveScreenshot(sheet, QStringLiteral("symbols"));
    }
};

QTEST_MAIN(TestComponents)
#include "tst_components.moc"
