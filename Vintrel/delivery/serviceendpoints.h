#pragma once
// The addresses of the outside services that deliveries talk to. They are
// fixed here on purpose (not settings, not environment variables), so a token
// or a transcript can only ever go to the real service.
#include <QString>
#include <QUrl>

namespace vintrel {

struct ServiceEndpoints {
    // A usable incoming-webhook URL starts with this text.
    QString slackWebhookPrefix = QStringLiteral("https://hooks.slack.com/");
    // Claude Code's answer after a channel post must hold a message link
    // (https://<workspace>.<domain>/archives/<channel>/p<time>) of this domain.
    QString slackMessageLinkDomain = QStringLiteral("slack.com");
    // Base of the Notion REST API (scheme, host and port only).
    QUrl notionApi = QUrl(QStringLiteral("https://api.notion.com"));
};

ServiceEndpoints serviceEndpoints();

} // namespace vintrel
