/*
 * Checks the widget that shows a small Markdown subset, through its rows, labels and parsed lines
 * rather than through pixels. Each test builds its own view and hands it text; one row and one
 * label entry per source line come back, and the entry is null where a row has no text. The link
 * test sends addresses through the label's signal and reads what a fake xdg-open logged, so that
 * fake has to be in place before the first link opens.
 */
#include "Vintrel/detail/Components/markdowntext.h"
#include "delivery/deliverytestkit.h"
#include "detail/detailtestkit.h"
#include "support/testenv.h"

#include <QFile>
#include <QLabel>
#include <QLayout>
#include <QTest>

using namespace vintrel;

namespace {
QString readAll(const QString &path)
{
    // A file that can't be opened reads as empty text, so a poll for the log simply goes on until
    // the fake opener has written it.
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}
} // namespace

class TestMarkdownText : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { m_log = test::installFakeXdgOpen(test::useFreshHome()); }

    void rowsFollowTheLines()
    {
        MarkdownText view;
        // Eleven source lines, the empty one included, so index 8 is the divider, 9 the empty
        // line, 10 the paragraph, and 6 the nested bullet with two leading spaces.
        view.setText(QStringLiteral("# 題\n## 決めたこと\n### 小\n- [ ] a\n- [x] b\n- c\n  ・d\n10. e\n---\n\n段落 **太字**"));
        QCOMPARE(view.rows().size(), 11);
        QCOMPARE(view.textLabels().size(), 11);
        QCOMPARE(view.textLabels().at(0)->font().pixelSize(), 19);
        QCOMPARE(view.textLabels().at(1)->font().pixelSize(), 16);
        QCOMPARE(view.textLabels().at(2)->font().pixelSize(), 14);
        QVERIFY(view.textLabels().at(1)->font().bold());
        QCOMPARE(view.textLabels().at(8), nullptr); // divider
        QCOMPARE(view.textLabels().at(9), nullptr); // spacer
        QCOMPARE(view.rows().at(9)->height(), 2);
        QVERIFY(view.textLabels().at(10)->text().contains(QStringLiteral("<b>太字</b>")));
        // The bullet's indent: two spaces give 16 + 2.
        QCOMPARE(view.rows().at(6)->layout()->contentsMargins().left(), 18);
    }

    void htmlInTheTextIsShownAsText()
    {
        MarkdownText view;
        // The label is rich text, so a raw tag would be interpreted; the checks below look for tag
        // openings that survived unescaped.
        view.setText(QStringLiteral("<img src=x onerror=alert(1)> <a href=\"file:///etc/passwd\">x</a>"));
        QLabel *label = view.textLabels().at(0);
        QCOMPARE(label->textFormat(), Qt::RichText);
        QVERIFY(!label->text().contains(QStringLiteral("<img")));
        QVERIFY(!label->text().contains(QStringLiteral("<a ")));
        QVERIFY(!label->openExternalLinks());
    }

    void onlyWebLinksOpen()
    {
        MarkdownText view;
        view.setText(QStringLiteral("[file](file:///etc/passwd) [js](javascript:alert(1)) [web](https://example.com/a?b=1)"));
        QLabel *label = view.textLabels().at(0);
        // A link the label would report, whatever its kind, goes through the filter.
        emit label->linkActivated(QStringLiteral("file:///etc/passwd"));
        emit label->linkActivated(QStringLiteral("javascript:alert(1)"));
        QVERIFY(!MarkdownText::activateLink(QStringLiteral("mailto:a@example.com")));
        emit label->linkActivated(QStringLiteral("https://example.com/a?b=1"));
        // The log is written by another process, so the test polls for the web address before it
        // reads the log for addresses that must be absent.
        QTRY_VERIFY(readAll(m_log).contains(QStringLiteral("https://example.com/a?b=1")));
        const QString log = readAll(m_log);
        QVERIFY(!log.contains(QStringLiteral("passwd")));
        QVERIFY(!log.contains(QStringLiteral("javascript")));
        QCOMPARE(log.count(QLatin1Char('\n')), 2); // one call, one argument
    }

    void carriageReturnsAddNoEmptyLines()
    {
        // Text with "\r\n" line ends: the "\r" stays in the line (so "---\r"
        // is a paragraph), but no row grows by a line for it.
        MarkdownText crlf;
        crlf.setText(QStringLiteral("段落\r\n- 項目\r\n---\r"));
        MarkdownText lf;
        // The extra x keeps the third line a paragraph here too; a bare divider line has no label,
        // and there would be no height to compare.
        lf.setText(QStringLiteral("段落\n- 項目\n---x"));
        QCOMPARE(crlf.lines().at(2).kind, MarkdownLineKind::Paragraph);
        for (int i = 0; i < 3; ++i) {
            QLabel *a = crlf.textLabels().at(i);
            QLabel *b = lf.textLabels().at(i);
            QVERIFY(a && b);
            QCOMPARE(a->heightForWidth(400), b->heightForWidth(400));
        }
    }

    void renderedSummary()
    {
        MarkdownText view;
        view.setText(QStringLiteral(
            "## 概要\n新しい料金プランの案を確認し、**来月から試す**ことにした。詳しくは[資料](https://example.com/plan)を参照。\n"
            "\n## 決めたこと\n- 料金は月額 `1,200円` で始める\n- 無料期間は 14 日\n  - 学生は 30 日\n"
            "\n## やること\n- [ ] 山田：見積もりを送る（金曜まで）\n- [x] 佐藤：資料を共有\n1. 社内で確認\n2) 顧客に連絡\n---\n"
            "#### 見出しではない\n+ 箇条書きではない\n> 引用ではない\n<b>タグはそのまま</b> ~~取り消し~~ *斜体*"));
        view.resize(640, 10);
        view.resize(640, view.sizeHint().height());
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        // heightForWidth() is -1 for a widget whose height doesn't depend on its width, so the
        // size hint steps in for that case.
        view.resize(640, view.heightForWidth(640) > 0 ? view.heightForWidth(640) : view.sizeHint().height());
        QCoreApplication::processEvents();
        test::saveScreenshot(view, QStringLiteral("markdown-summary"));
    }

private:
    QString m_log;
};

QTEST_MAIN(TestMarkdownText)
#include "tst_markdowntext.moc"
