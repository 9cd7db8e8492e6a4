// The widget-free readers behind the transcript and Markdown views and the
// add-tag field.
#include "Vintrel/detail/core/markdownlines.h"
#include "Vintrel/detail/core/recordingfiles.h"
#include "Vintrel/detail/core/transcriptturns.h"

#include <QTest>

using namespace vintrel;

using Turns = QList<TranscriptTurn>;
using Kind = MarkdownLineKind;
// QTest::addColumn and QFETCH carry their cells as QVariant, so these types need a meta type. A
// QList of a declared type gets one by itself, which is why Turns and the run lists have no line
// here.
Q_DECLARE_METATYPE(TranscriptTurn)
Q_DECLARE_METATYPE(MarkdownLine)
Q_DECLARE_METATYPE(InlineRun)

namespace {
// The text is taken exactly as given, so a row can ask for a leading space in it.
TranscriptTurn spoken(double sec, const QString &who, const QString &text)
{
    return {sec, who, text};
}
// The name is nullopt and not an empty string: the line had a time, but nothing in it reads as a
// speaker.
TranscriptTurn timed(double sec, const QString &text)
{
    return {sec, std::nullopt, text};
}
// For lines without a readable time. The reader cuts those into sentences, so one line can give
// several of these.
TranscriptTurn plain(const QString &text)
{
    return {std::nullopt, std::nullopt, text};
}
// Fields not set here keep the defaults of MarkdownLine, so an expected row also says that the
// reader left level, checked and marker alone.
MarkdownLine row(Kind kind, const QString &text, int indent = 0)
{
    MarkdownLine line;
    line.kind = kind;
    line.text = text;
    line.indent = indent;
    return line;
}
MarkdownLine heading(int level, const QString &text)
{
    MarkdownLine line = row(Kind::Heading, text);
    line.level = level;
    return line;
}
// Checkboxes and numbered items start at indent 0 and move in by 16. Bullets start at 2, so their
// rows pass the indent to row() themselves.
MarkdownLine checkbox(bool checked, const QString &text, int indent = 0)
{
    MarkdownLine line = row(Kind::Checkbox, text, indent);
    line.checked = checked;
    return line;
}
// The marker is the number as written, with its "." or ")", and not a parsed value.
MarkdownLine numbered(const QString &marker, const QString &text, int indent = 0)
{
    MarkdownLine line = row(Kind::Numbered, text, indent);
    line.marker = marker;
    return line;
}
InlineRun text(const QString &t)
{
    InlineRun r;
    r.text = t;
    return r;
}
// Relies on InlineRun declaring text, strong, emphasis, code, strike and link in this order. The
// four flags are all bool, so swapping two of them in the struct would still compile and quietly
// change what the rows expect.
InlineRun styled(const QString &t, bool strong, bool emphasis, bool code = false, bool strike = false)
{
    return InlineRun{t, strong, emphasis, code, strike, {}};
}
InlineRun linkRun(const QString &t, const QString &url)
{
    InlineRun r = text(t);
    r.link = url;
    return r;
}
} // namespace

namespace QTest {
// QCOMPARE uses this to print both sides when they differ and frees the result with delete[],
// hence the qstrdup copy. The single arg() call fills all three places in one pass, so a "%1"
// inside a transcript is not taken for a place. A missing time or name prints as "-".
template <>
char *toString(const TranscriptTurn &t)
{
    return qstrdup(QStringLiteral("(%1, %2, \"%3\")")
                       .arg(t.sec ? QString::number(*t.sec) : QStringLiteral("-"), t.who.value_or(QStringLiteral("-")),
                            t.text)
                       .toUtf8()
                       .constData());
}
// The kind prints as its enum number. Marker and text go in with one arg() call, so a percent sign
// and digit in the marker cannot swallow the text.
template <>
char *toString(const MarkdownLine &l)
{
    return qstrdup(QStringLiteral("(kind %1, level %2, checked %3, marker \"%4\", \"%5\", indent %6)")
                       .arg(int(l.kind))
                       .arg(l.level)
                       .arg(l.checked)
                       .arg(l.marker, l.text)
                       .arg(l.indent)
                       .toUtf8()
                       .constData());
}
// The flags print as 0 or 1: strong inside emphasis reads b1 i1 c0 s0.
template <>
char *toString(const InlineRun &r)
{
    return qstrdup(QStringLiteral("(\"%1\" b%2 i%3 c%4 s%5 link \"%6\")")
                       .arg(r.text)
                       .arg(r.strong)
                       .arg(r.emphasis)
                       .arg(r.code)
                       .arg(r.strike)
                       .arg(r.link)
                       .toUtf8()
                       .constData());
}
} // namespace QTest

// A slot whose name ends in _data fills a table, and the slot of the same name runs once per row.
// QFETCH finds a column by its name and checks its type, so both must match the addColumn calls.
// Only splitting() has no table.
class TestDetailParsers : public QObject {
    Q_OBJECT
private slots:
    void turns_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<Turns>("turns");
        // The time becomes whole seconds: 3 * 60 + 7 = 187. The colon after the name belongs to
        // neither the name nor the text.
        QTest::newRow("speaker, full-width colon") << "[03:07] 自分：こんにちは" << Turns{spoken(187, "自分", "こんにちは")};
        // Only the colon is taken away. What follows it is not trimmed, so the space stays in the
        // text.
        QTest::newRow("speaker, ASCII colon keeps the space")
            << "[00:05] 相手: はい" << Turns{spoken(5, "相手", " はい")};
        QTest::newRow("no space before the name") << "[00:05]相手：はい" << Turns{spoken(5, "相手", "はい")};
        // Minutes have no upper bound of 59 or of two digits: 100 * 60 + 5 = 6005.
        QTest::newRow("three-digit minutes") << "[100:05] 自分：x" << Turns{spoken(6005, "自分", "x")};
        QTest::newRow("full-width digits") << "[０３:０７] 自分：x" << Turns{spoken(187, "自分", "x")};
        // A speaker name may hold up to 20 units. This row sits on the limit and the next one just
        // past it, where the would-be name and its colon stay in the text.
        QTest::newRow("20-character name") << "[00:01] " + QString(20, u'名') + "：x"
                                           << Turns{spoken(1, QString(20, u'名'), "x")};
        QTest::newRow("21-character name is a timed line")
            << "[00:01] " + QString(21, u'名') + "：x" << Turns{timed(1, QString(21, u'名') + "：x")};
        // The limit counts UTF-16 units: a character outside the BMP takes two.
        QTest::newRow("20 units with a surrogate pair") << "[00:01] 𠮷" + QString(18, u'か') + "：x"
                                                        << Turns{spoken(1, "𠮷" + QString(18, u'か'), "x")};
        // The pair takes 2 units and the 19 others make 21, one too many; with 18 in the row above
        // it was exactly 20.
        QTest::newRow("21 units with a surrogate pair is a timed line")
            << "[00:01] 𠮷" + QString(19, u'か') + "：x" << Turns{timed(1, "𠮷" + QString(19, u'か') + "：x")};
        QTest::newRow("name with a space is a timed line") << "[00:01] 山田 太郎：x" << Turns{timed(1, "山田 太郎：x")};
        QTest::newRow("timed paragraph") << "[01:00] 今日は晴れ" << Turns{timed(60, "今日は晴れ")};
        // The reader cannot tell a topic from a name: a short word without spaces before a colon
        // is a speaker.
        QTest::newRow("timed text with a colon word reads as a speaker")
            << "[01:00] 議題：予算" << Turns{spoken(60, "議題", "予算")};
        // Seconds need two digits, so this line has no time and goes to the sentence splitter.
        // That ends each piece with "。", also the last one, which had none.
        QTest::newRow("one-digit seconds fall back to sentences")
            << "[1:5] あ。い" << Turns{plain("[1:5] あ。い。")};
        // A time counts only at the very start of the line. The blanks are trimmed later, when the
        // line is treated as sentences.
        QTest::newRow("indented time is not a time")
            << "  [00:05] 自分：x" << Turns{plain("[00:05] 自分：x。")};
        // Sentences are joined three to a paragraph. Only "。" splits, so the question mark stays
        // inside the last piece and "。" is put after it.
        QTest::newRow("seven sentences make 3 + 3 + 1")
            << "一。二。三。四。五。六。七？" << Turns{plain("一。二。三。"), plain("四。五。六。"), plain("七？。")};
        // Splitting gives " 一 ", " " and "二". The middle piece is empty after trimming and must
        // not count towards the three of a paragraph.
        QTest::newRow("pieces trimmed, empty ones dropped")
            << " 一 。 。二" << Turns{plain("一。二。")};
        QTest::newRow("blank lines give nothing") << "\n \t\n\u3000\n" << Turns{};
        // The last line has no time and becomes a turn of its own, not a continuation of what 相手
        // said.
        QTest::newRow("lines never merge")
            << "[00:01] 自分：a\n\n[00:02] 相手：b\nc" << Turns{spoken(1, "自分", "a"), spoken(2, "相手", "b"), plain("c。")};
        QTest::newRow("a final carriage return is not text") << "[00:01] 自分：a\r" << Turns{spoken(1, "自分", "a")};
    }
    void turns()
    {
        QFETCH(QString, text);
        QFETCH(Turns, turns);
        QCOMPARE(transcriptTurns(text), turns);
    }

    void lines_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<MarkdownLine>("row");
        QTest::newRow("# ") << "# 題" << heading(1, "題");
        QTest::newRow("## ") << "## 決めたこと" << heading(2, "決めたこと");
        QTest::newRow("### ") << "### 小見出し" << heading(3, "小見出し");
        // Headings stop at three number signs and need a space after them; otherwise the signs
        // stay in the text.
        QTest::newRow("#### x is a paragraph") << "#### x" << row(Kind::Paragraph, "#### x");
        QTest::newRow("#x is a paragraph") << "#x" << row(Kind::Paragraph, "#x");
        QTest::newRow("heading ignores the indent") << "    ## h" << heading(2, "h");
        QTest::newRow("- [ ] ") << "- [ ] 資料" << checkbox(false, "資料");
        QTest::newRow("- [x] ") << "- [x] 済み" << checkbox(true, "済み");
        // Two leading spaces are one step of 16. A capital X ticks the box as well.
        QTest::newRow("- [X] ") << "  - [X] 済み" << checkbox(true, "済み", 16);
        QTest::newRow("- bullet") << "- 項目" << row(Kind::Bullet, "項目", 2);
        QTest::newRow("* bullet") << "* 項目" << row(Kind::Bullet, "項目", 2);
        QTest::newRow("・ bullet") << "・項目" << row(Kind::Bullet, "項目", 2);
        // A bullet's indent is 2 + 16 for each full pair of leading spaces: two or three spaces
        // give 18, four give 34.
        QTest::newRow("two spaces: 18") << "  - a" << row(Kind::Bullet, "a", 18);
        QTest::newRow("three spaces: 18") << "   - a" << row(Kind::Bullet, "a", 18);
        QTest::newRow("four spaces: 34") << "    - a" << row(Kind::Bullet, "a", 34);
        // The tab is skipped as blank but is not a pair of spaces, so the bullet stays at 2.
        QTest::newRow("a tab does not indent") << "\t- a" << row(Kind::Bullet, "a", 2);
        QTest::newRow("+ item is a paragraph") << "+ item" << row(Kind::Paragraph, "+ item");
        QTest::newRow("*** is a paragraph") << "***" << row(Kind::Paragraph, "***");
        QTest::newRow("> q is a paragraph") << "> q" << row(Kind::Paragraph, "> q");
        QTest::newRow("10. numbered") << "10. 十" << numbered("10.", "十");
        QTest::newRow("3) numbered") << "  3) 三" << numbered("3)", "三", 16);
        QTest::newRow("full-width digits numbered") << "１. 一" << numbered("１.", "一");
        QTest::newRow("1.x is a paragraph") << "1.x" << row(Kind::Paragraph, "1.x");
        // A divider is exactly three dashes. A fourth makes a paragraph, and spaces between them
        // make a bullet whose text is the rest.
        QTest::newRow("---") << "---" << row(Kind::Divider, QString());
        QTest::newRow("---- is a paragraph") << "----" << row(Kind::Paragraph, "----");
        QTest::newRow("- - - is a bullet") << "- - -" << row(Kind::Bullet, "- -", 2);
        QTest::newRow("---\\r is a paragraph") << "---\r" << row(Kind::Paragraph, "---\r");
        QTest::newRow("empty") << "" << row(Kind::Spacer, QString());
        QTest::newRow("blanks only") << " \t " << row(Kind::Spacer, QString());
    }
    void lines()
    {
        QFETCH(QString, line);
        QFETCH(MarkdownLine, row);
        QCOMPARE(markdownLine(line), row);
    }

    // Splitting is at "\n" only and keeps empty pieces: an empty text is one line, and "a\n" is
    // two, the last a spacer. A "\r" stays at the end of its line, so "---\r" is no divider.
    void splitting()
    {
        QCOMPARE(markdownLines(QString()).size(), 1);
        QCOMPARE(markdownLines("a\n").size(), 2);
        QCOMPARE(markdownLines("a\n").last().kind, Kind::Spacer);
        const auto rows = markdownLines("# h\r\n---\r\nb");
        QCOMPARE(rows.size(), 3);
        QCOMPARE(rows.at(0), heading(1, "h\r"));
        QCOMPARE(rows.at(1).kind, Kind::Paragraph);
    }

    // Runs come out flat: nesting shows as several flags on one run, not as a tree.
    void inlines_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QList<InlineRun>>("runs");
        QTest::newRow("plain") << "ただの文" << QList<InlineRun>{text("ただの文")};
        QTest::newRow("strong") << "a **太字** b"
                                << QList<InlineRun>{text("a "), styled("太字", true, false), text(" b")};
        QTest::newRow("emphasis") << "*斜体*" << QList<InlineRun>{styled("斜体", false, true)};
        QTest::newRow("strong and emphasis") << "***両方***" << QList<InlineRun>{styled("両方", true, true)};
        // One outer emphasis is cut into three runs at the strong part, and each of them carries
        // the emphasis flag.
        QTest::newRow("emphasis around strong")
            << "*a **b** c*"
            << QList<InlineRun>{styled("a ", false, true), styled("b", true, true), styled(" c", false, true)};
        QTest::newRow("underscores inside a word stay")
            << "snake_case_name" << QList<InlineRun>{text("snake_case_name")};
        QTest::newRow("spaced stars stay") << "2 * 3 * 4" << QList<InlineRun>{text("2 * 3 * 4")};
        QTest::newRow("unclosed stays") << "**open" << QList<InlineRun>{text("**open")};
        // Nothing inside backquotes is read as a marker, so the stars stay in the code text.
        QTest::newRow("code") << "run `a *b*`"
                              << QList<InlineRun>{text("run "), styled("a *b*", false, false, true)};
        QTest::newRow("strike") << "~~消~~" << QList<InlineRun>{styled("消", false, false, false, true)};
        QTest::newRow("link") << "[資料](https://example.com/a)"
                              << QList<InlineRun>{linkRun("資料", "https://example.com/a")};
        QTest::newRow("autolink") << "<https://example.com>"
                                  << QList<InlineRun>{linkRun("https://example.com", "https://example.com")};
        QTest::newRow("raw HTML is text") << "<b>x</b><script>" << QList<InlineRun>{text("<b>x</b><script>")};
        QTest::newRow("escapes") << "\\*not\\*" << QList<InlineRun>{text("*not*")};
        // Two spaces at the end of a line are a hard break in common Markdown; here they are plain
        // text.
        QTest::newRow("whitespace kept") << "a   b  " << QList<InlineRun>{text("a   b  ")};
        QTest::newRow("brackets without a link") << "[a] (b)" << QList<InlineRun>{text("[a] (b)")};
        // Markers that never close stay as they are, and ones that do still work after them.
        QTest::newRow("unmatched markers") << "*a *b _c [d <e ~~f `g" << QList<InlineRun>{text("*a *b _c [d <e ~~f `g")};
        QTest::newRow("a link after an open bracket")
            << "[a [b](https://x.jp) c" << QList<InlineRun>{text("[a "), linkRun("b", "https://x.jp"), text(" c")};
        QTest::newRow("strong after open underscores")
            << "_a _b **c**" << QList<InlineRun>{text("_a _b "), styled("c", true, false)};
        QTest::newRow("a link after an unclosed title")
            << "[a](b (c [d](https://x.jp)" << QList<InlineRun>{text("[a](b (c "), linkRun("d", "https://x.jp")};
        QTest::newRow("an autolink after a lone angle")
            << "<a <https://x.jp>" << QList<InlineRun>{text("<a "), linkRun("https://x.jp", "https://x.jp")};
        // The first star pairs with the last one, and the star between them stays as text.
        QTest::newRow("emphasis reaching past an unmatched star") << "*a *b*" << QList<InlineRun>{styled("a *b", false, true)};
        // A whole line of them, as a long AI answer can hold.
        for (const char *unit : {"*a ", "_a ", "[a ", "<a", "[a](b (", "~~a "}) {
            // "[a](b (" alone makes 28000 characters here. The whole line must come back as one
            // plain run, so neighbouring pieces of text are joined.
            const QString line = QString::fromUtf8(unit).repeated(4000);
            QTest::newRow(qPrintable(QStringLiteral("4000 times %1").arg(QString::fromUtf8(unit))))
                << line << QList<InlineRun>{text(line)};
        }
        // The stars left open must neither use up the closing "**" nor split the text before it.
        QTest::newRow("4000 open stars, then strong")
            << QStringLiteral("*a ").repeated(4000) + QStringLiteral("**b**")
            << QList<InlineRun>{text(QStringLiteral("*a ").repeated(4000)), styled("b", true, false)};
    }
    void inlines()
    {
        QFETCH(QString, source);
        QFETCH(QList<InlineRun>, runs);
        QCOMPARE(inlineRuns(source), runs);
    }

    // "contains" must be in the HTML and "absent" must not; an empty "absent" means there is
    // nothing to rule out.
    void html_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("contains");
        QTest::addColumn<QString>("absent");
        QTest::newRow("markup is escaped") << "<img src=x onerror=y> & \"q\"" << "&lt;img src=x onerror=y&gt; &amp; &quot;q&quot;"
                                           << "<img";
        QTest::newRow("https link is an anchor") << "[a](https://example.com/?q=1&r=2)"
                                                 << "<a href=\"https://example.com/?q=1&amp;r=2\">a</a>" << "";
        // A link with a scheme that may not be opened keeps its label but gets no anchor.
        QTest::newRow("javascript link is text") << "[a](javascript:alert(1))" << ">a<" << "<a ";
        QTest::newRow("file link is text") << "[a](file:///etc/passwd)" << ">a<" << "<a ";
        QTest::newRow("quote in a URL cannot close the attribute")
            << "[a](https://e.com/\"onmouseover=x)" << "a</span>" << "<a ";
        QTest::newRow("bold") << "**b**" << "<b>b</b>" << "";
    }
    // Goes through inlineRuns() and inlineRunsHtml() together, so a row fails if either the
    // parsing or the escaping changes.
    void html()
    {
        QFETCH(QString, source);
        QFETCH(QString, contains);
        QFETCH(QString, absent);
        const QString html = inlineRunsHtml(inlineRuns(source));
        QVERIFY2(html.contains(contains), qPrintable(html));
        // contains() finds an empty string in any text, so the check has to be skipped for rows
        // without a forbidden text.
        if (!absent.isEmpty())
            QVERIFY2(!html.contains(absent), qPrintable(html));
    }

    // Only http and https with a host may be opened. QUrl lowers the scheme, so "HTTP" passes too.
    void openable_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("ok");
        QTest::newRow("https") << "https://example.com/x" << true;
        QTest::newRow("HTTP") << "HTTP://example.com" << true;
        QTest::newRow("mailto") << "mailto:a@b.c" << false;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("javascript") << "javascript:alert(1)" << false;
        QTest::newRow("relative") << "/x" << false;
        // The third slash already starts the path, so the host is empty.
        QTest::newRow("no host") << "https:///x" << false;
    }
    void openable()
    {
        QFETCH(QString, url);
        QFETCH(bool, ok);
        QCOMPARE(isOpenableLink(QUrl(url)), ok);
    }

    // Blanks at the ends go first, then number signs of both widths at the ends, and nothing is
    // trimmed after that. So "# x" gives " x", and "x ＃" keeps the space before its sign.
    void tagInput_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("tag");
        QTest::newRow("signs and spaces around") << "  #営業＃  " << "営業";
        QTest::newRow("full-width space and tab trimmed") << "\u3000\t＃b" << "b";
        QTest::newRow("space after the sign stays") << "# x" << " x";
        QTest::newRow("space before the sign after trimming stays") << "x ＃" << "x ";
        QTest::newRow("signs only") << " ##＃ " << "";
        QTest::newRow("empty") << "" << "";
        QTest::newRow("inner sign stays") << "C#言語" << "C#言語";
        QTest::newRow("several signs at both ends") << "##＃tag#＃" << "tag";
        QTest::newRow("line break is not white space here") << "a\n" << "a\n";
    }
    void tagInput()
    {
        QFETCH(QString, input);
        QFETCH(QString, tag);
        QCOMPARE(tagFromInput(input), tag);
    }
};

// Needs only a QCoreApplication, so it runs without a display. The moc file is included because
// the Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(TestDetailParsers)
#include "tst_detailparsers.moc"
