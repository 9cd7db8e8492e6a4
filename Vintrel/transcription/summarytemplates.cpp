#include "summarytemplates.h"

#include "Vintrel/shared/files.h"

#include "Vintrel/recording/recording.h"
#include "Vintrel/shared/text.h"

#include <QFileInfo>

namespace vintrel {

namespace {
QString lines(std::initializer_list<const char *> list)
{
    QStringList out;
    for (const char *line : list)
        out << QString::fromUtf8(line);
    return out.join(u'\n');
}

// Names match after canonical equivalence.
QString canonical(const QString &text)
{
    return text.normalized(QString::NormalizationForm_C);
}
} // namespace

const QList<SummaryTemplate> &summaryTemplates()
{
    static const QList<SummaryTemplate> table = {
        {QStringLiteral("録音メモ"),
         lines({"録った本人の会議か通話です。次の見出しで、短く具体的に書いてください。",
                "該当する内容がない見出しは「なし」と1行だけ書く。",
                "# 録音メモ",
                "## 要点（3〜5行）",
                "## 頼まれたこと（1件ずつ、誰から・何を・いつまでに）",
                "## 決まったこと",
                "## 自分のやること（チェックボックス、期限があれば書く）",
                "## ほかの人のやること（誰が・何を）",
                "## 確認が必要なこと（聞き取れない・曖昧な部分。憶測で埋めない）"})},
        {QStringLiteral("議事録"),
         lines({"録った本人の会議です。社外にも出せる正式な議事録として、次の見出しで書いてください。",
                "該当する内容がない見出しは「なし」と1行だけ書く。",
                "# 議事録 ",
                "## 日時・参加者（文字起こしから分かる範囲。分からなければ「不明」）",
                "## 議題",
                "## 話し合ったこと（議題ごとに要点を箇条書き）",
                "## 決まったこと",
                "## 宿題（担当・内容・期限）",
                "## 次回の予定",
                "## 確認が必要なこと（聞き取れない・曖昧な部分。憶測で埋めない）"})},
        {QStringLiteral("やることだけ"),
         lines({"録った本人の会議か通話です。やることだけを抜き出してください。説明や要約は書かない。",
                "# やること ",
                "## 自分のやること（チェックボックス。1行に「何を・誰から頼まれたか・いつまでに」）",
                "## ほかの人のやること（誰が・何を・いつまでに）",
                "## 確認が必要なこと（聞き取れない・曖昧な部分。憶測で埋めない。なければ「なし」）"})},
        {QStringLiteral("3行まとめ"),
         lines({"録った本人の会議か通話です。LINEでそのまま人に送れる短いまとめを作ってください。",
                "# 3行まとめ ",
                "## まとめ（ちょうど3行。1行40字以内。何の話か・決まったこと・次にやること）"})},
        {QStringLiteral("考えの整理"),
         lines({"録った本人がひとりで話した考えごとやアイデアの録音です。話の順番どおりではなく、中身を整理してください。",
                "言っていないことを足さない。",
                "# 考えの整理 ",
                "## 一番言いたいこと（1〜2行）",
                "## 出てきたアイデア（箇条書き）",
                "## 迷っていること・決めきれていないこと",
                "## 次の一歩（チェックボックス）"})},
    };
    return table;
}

QStringList summaryTemplateNames()
{
    QStringList names;
    for (const SummaryTemplate &t : summaryTemplates())
        names << t.name;
    return names;
}

QString templateBody(const QString &name)
{
    const QString wanted = canonical(name);
    for (const SummaryTemplate &t : summaryTemplates()) {
        if (canonical(t.name) == wanted)
            return t.body;
    }
    return summaryTemplates().first().body;
}

QString summaryPrompt(const QString &templateName, const QString &transcript, const QString &extra)
{
    return QStringLiteral("次の録音の文字起こしを、下の形でまとめてください。日本語で、絵文字は使わず、"
                          "聞き取れない部分は推測で埋めないでください。文字起こしは音声認識なので聞き違いがあります。"
                          "前後から明らかな言い間違い・聞き違いは直して読んでください。"
                          "見出しは、カッコの中の説明を書かずに言葉だけにしてください（例：「## 要点」）。"
                          "いちばん上の「# 」の見出しは書かないでください。")
        + extra + QStringLiteral("\n\n") + templateBody(templateName) + QStringLiteral("\n\n---\n文字起こし：\n")
        + transcript;
}

QString cleanSummary(const QString &summary, const QString &templateName)
{
    const QString body = templateBody(templateName);
    QStringList lines = summary.split(u'\n');
    const QString title = QStringLiteral("# ") + templateName;
    while (!lines.isEmpty()) {
        const QString first = trimBlanks(lines.first());
        if (first.isEmpty()) {
            lines.removeFirst();
            continue;
        }
        if (first == title)
            lines.removeFirst();
        break;
    }
    for (QString &line : lines) {
        const QString t = trimBlanks(line);
        const qsizetype bracket = t.indexOf(u'（');
        if (t.startsWith(QStringLiteral("## ")) && bracket >= 0 && body.contains(t))
            line = t.left(bracket);
    }
    return lines.join(u'\n');
}

QStringList savedSummaryNames(const Recording &recording)
{
    QStringList names;
    for (const SummaryTemplate &t : summaryTemplates()) {
        const QString path = recording.filePath(QStringLiteral("summary_") + t.name + QStringLiteral(".md"));
        if (!path.isEmpty() && isPlainFile(path))
            names << t.name;
    }
    return names;
}

} // namespace vintrel
