#include "automationrunner.h"

#include "deliverynet.h"
#include "notion.h"
#include "slackdelivery.h"
#include "slackminutes.h"
#include "webhook.h"
#include "webhooksecret.h"

#include <QtConcurrent>

namespace vintrel {

namespace {
QString line(const Result<QString> &result, const QString &prefix)
{
    return result ? *result : prefix + result.error().message;
}
} // namespace

QFuture<QStringList> runAutomationRule(const AutomationRule &rule, const Recording &recording,
                                       const QString &summary)
{
    return QtConcurrent::run(net::deliveryPool(), [rule, recording, summary] {
        const QString text = slackMinutesText(recording, summary);
        QStringList lines;
        if (rule.toSlackWebhook)
            lines << line(sendToSlackBlocking(text, std::nullopt), QStringLiteral("Slack（Webhook）："));
        if (!rule.slackChannelID.isEmpty())
            lines << line(sendSlackViaClaudeBlocking(text, rule.slackChannelID), QStringLiteral("Slack（チャンネル）："));
        if (!rule.webhookURL.isEmpty()) {
            const Result<QString> url = ruleWebhookURLBlocking(rule);
            lines << line(url ? postRecordingToWebhookBlocking(*url, recording, summary) : Result<QString>(url.error()),
                          QStringLiteral("Webhook："));
        }
        if (rule.toNotion)
            lines << line(createNotionPageBlocking(recording, summary), QStringLiteral("Notion："));
        return lines;
    });
}

} // namespace vintrel
