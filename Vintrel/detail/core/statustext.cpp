#include "statustext.h"

#include <QStringList>

namespace vintrel {

bool isFailureText(const QString &text)
{
    // A delivery that worked says where it went ("Webhook に送りました…");
    // one that failed is its destination followed by the reason.
    static const QStringList failedDelivery {QStringLiteral("Slack（Webhook）："), QStringLiteral("Slack（チャンネル）："),
                                             QStringLiteral("Webhook："), QStringLiteral("Notion：")};
    static const QStringList failedStep {QStringLiteral("ませんでした"), QStringLiteral("できません"),
                                         QStringLiteral("られません"), QStringLiteral("使えません"),
                                         QStringLiteral("見つかりません"), QStringLiteral("失敗")};
    for (const QString &line : text.split(u'／')) {
        for (const QString &prefix : failedDelivery) {
            if (line.startsWith(prefix))
                return true;
        }
        // "送りませんでした" is a choice the user made, not a failure.
        QString rest = line;
        rest.remove(QStringLiteral("送りませんでした"));
        for (const QString &phrase : failedStep) {
            if (rest.contains(phrase))
                return true;
        }
    }
    return false;
}

} // namespace vintrel
