#include "Vintrel/recording/recording.h"
#include "Vintrel/shared/paths.h"
#include "Vintrel/shared/text.h"
#include "Vintrel/transcription/summarytemplates.h"
#include "support/testenv.h"

#include <QDir>
#include <QFile>
#include <QTest>

using namespace vintrel;

class TestSummaryTemplates : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { test::useFreshHome(); }

    void table()
    {
        QCOMPARE(summaryTemplateNames(), (QStringList{"録音メモ", "議事録", "やることだけ", "3行まとめ", "考えの整理"}));
        const QList<int> lengths{203, 211, 163, 93, 152};
        for (int i = 0; i < 5; ++i) {
            const QString &body = summaryTemplates().at(i).body;
            QCOMPARE(graphemeCount(body), lengths.at(i));
            QVERIFY(!body.endsWith(u'\n'));
        }
        // Title lines: the first without, the others with a trailing space.
        QVERIFY(templateBody("録音メモ").contains("\n# 録音メモ\n"));
        QVERIFY(templateBody("議事録").contains("\n# 議事録 \n"));
        QVERIFY(templateBody("やることだけ").contains("\n# やること \n"));
        QVERIFY(templateBody("3行まとめ").contains("\n# 3行まとめ \n"));
        QVERIFY(templateBody("考えの整理").contains("\n# 考えの整理 \n"));
    }

    void bodyLookup_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        QTest::newRow("議事録") << "議事録" << "議事録";
        QTest::newRow("outside the table") << "会議メモ" << "録音メモ";
        QTest::newRow("empty") << "" << "録音メモ";
        QTest::newRow("no trimming") << " 議事録" << "録音メモ";
        // "だ" as "た" + a combining voiced mark is the same name.
        QTest::newRow("canonically equal") << QStringLiteral("やることだけ").normalized(QString::NormalizationForm_D)
                                           << "やることだけ";
    }
    void bodyLookup()
    {
        QFETCH(QString, name);
        QFETCH(QString, expected);
        for (const SummaryTemplate &t : summaryTemplates()) {
            if (t.name == expected)
                QCOMPARE(templateBody(name), t.body);
        }
        if (name == u"議事録")
            QVERIFY(templateBody(name).startsWith("録った本人の会議です。"));
    }

    void prompt()
    {
        const QString instruction = QStringLiteral(
            "次の録音の文字起こしを、下の形でまとめてください。日本語で、絵文字は使わず、聞き取れない部分は推測で埋めないでください。"
            "文字起こしは音声認識なので聞き違いがあります。前後から明らかな言い間違い・聞き違いは直して読んでください。"
            "見出しは、カッコの中の説明を書かずに言葉だけにしてください（例：「## 要点」）。いちばん上の「# 」の見出しは書かないでください。");
        QCOMPARE(graphemeCount(instruction), 179);
        QCOMPARE(summaryPrompt("議事録", "[00:01] 自分：はい", ""),
                 instruction + "\n\n" + templateBody("議事録") + "\n\n---\n文字起こし：\n[00:01] 自分：はい");
        QCOMPARE(summaryPrompt("不明", "t", "\n\n予定：定例"),
                 instruction + "\n\n予定：定例\n\n" + templateBody("録音メモ") + "\n\n---\n文字起こし：\nt");
    }

    void clean_data()
    {
        QTest::addColumn<QString>("summary");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        QTest::newRow("blank lines, title, copied heading")
            << "\n\n# 録音メモ\n## 要点（3〜5行）\n- a" << "録音メモ" << "## 要点\n- a";
        QTest::newRow("title by template name") << "# やることだけ\n- x" << "やることだけ" << "- x";
        QTest::newRow("body's own title stays") << "# やること\n- x" << "やることだけ" << "# やること\n- x";
        QTest::newRow("own words keep the bracket") << "## 要点（まとめ）\n- a" << "録音メモ" << "## 要点（まとめ）\n- a";
        QTest::newRow("only blank lines") << "\n \n\t\n" << "録音メモ" << "";
        QTest::newRow("empty") << "" << "録音メモ" << "";
        QTest::newRow("leading spaces before heading")
            << "  ## 決まったこと\n  ## 頼まれたこと（1件ずつ、誰から・何を・いつまでに）" << "録音メモ"
            << "  ## 決まったこと\n## 頼まれたこと";
        QTest::newRow("one title at most") << "# 議事録\n# 議事録\n本文" << "議事録" << "# 議事録\n本文";
        QTest::newRow("title only after blank lines") << "前置き\n# 議事録" << "議事録" << "前置き\n# 議事録";
        QTest::newRow("bracket in text stays") << "- 会議（定例）\n## 宿題（担当・内容・期限）" << "議事録"
                                               << "- 会議（定例）\n## 宿題";
        QTest::newRow("unknown name uses 録音メモ body") << "# 不明\n## 要点（3〜5行）" << "不明" << "## 要点";
        QTest::newRow("trailing blanks on copied heading") << "## 議題（x）\n## 次回の予定　" << "議事録"
                                                          << "## 議題（x）\n## 次回の予定　";
    }
    void clean()
    {
        QFETCH(QString, summary);
        QFETCH(QString, name);
        QFETCH(QString, expected);
        QCOMPARE(cleanSummary(summary, name), expected);
    }

    void savedNames()
    {
        Recording r;
        r.id = QStringLiteral("2025-06-03_140509");
        QVERIFY(QDir().mkpath(r.folderPath()));
        QCOMPARE(savedSummaryNames(r), QStringList());
        for (const char *name : {"summary_3行まとめ.md", "summary_議事録.md", "summary_その他.md"}) {
            QFile f(r.filePath(QString::fromUtf8(name)));
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        QVERIFY(QDir().mkpath(r.filePath("summary_録音メモ.md"))); // a folder is no summary
        QCOMPARE(savedSummaryNames(r), (QStringList{"議事録", "3行まとめ"}));
    }
};

QTEST_GUILESS_MAIN(TestSummaryTemplates)
#include "tst_summarytemplates.moc"
