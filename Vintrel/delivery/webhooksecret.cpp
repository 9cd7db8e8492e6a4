#include "webhooksecret.h"

#include "deliverynet.h"
#include "tokenstore.h"

#include <QCoreApplication>
#include <QUrl>
#include <QtConcurrent>

namespace vintrel {

namespace {
const QString kMask = QStringLiteral("/…");
} // namespace

QString webhookAccount(const QUuid &rule)
{
    return QStringLiteral("webhook-") + rule.toString(QUuid::WithoutBraces);
}

QString maskedWebhookURL(const QString &url)
{
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid() || parsed.host().isEmpty())
        return QStringLiteral("…");
    QString out = parsed.scheme() + QStringLiteral("://") + parsed.host(QUrl::FullyEncoded);
    if (parsed.port() >= 0)
        out += u':' + QString::number(parsed.port());
    return out + kMask;
}

bool isMaskedWebhookURL(const QString &url)
{
    return url.endsWith(QStringLiteral("…"));
}

Result<QString> ruleWebhookURLBlocking(const AutomationRule &rule)
{
    if (!isMaskedWebhookURL(rule.webhookURL))
        return rule.webhookURL;
    const std::optional<QString> stored = keychainRead(webhookAccount(rule.id));
    if (!stored || stored->isEmpty())
        return Error{QStringLiteral("Webhook"), 1,
                     QStringLiteral("Webhook の URL を読めませんでした（自動化のルールで入れ直してください）")};
    return *stored;
}

QFuture<void> moveWebhookURLsToSecretStore()
{
    QList<std::pair<QUuid, QString>> plain;
    for (const AutomationRule &rule : readStoredAutomationRules().rules) {
        if (!rule.webhookURL.isEmpty() && !isMaskedWebhookURL(rule.webhookURL))
            plain.append({rule.id, rule.webhookURL});
    }
    if (plain.isEmpty())
        return QtFuture::makeReadyFuture();
    // One move after the other, so the store ends with the newest URL.
    static QFuture<void> last;
    last = QtConcurrent::run(net::deliveryPool(), [plain, previous = last]() mutable {
               previous.waitForFinished();
               QList<std::pair<QUuid, QString>> moved;
               for (const auto &[id, url] : plain) {
                   keychainWrite(webhookAccount(id), url);
                   // The settings let go of it only once the store really holds it.
                   if (keychainRead(webhookAccount(id)) == url)
                       moved.append({id, url});
               }
               return moved;
           })
        .then(qApp, [](const QList<std::pair<QUuid, QString>> &moved) {
            const StoredAutomationRules stored = readStoredAutomationRules();
            if (stored.damaged || moved.isEmpty())
                return;
            QList<AutomationRule> rules = stored.rules;
            bool changed = false;
            for (AutomationRule &rule : rules) {
                for (const auto &[id, url] : moved) {
                    if (rule.id == id && rule.webhookURL == url) {
                        rule.webhookURL = maskedWebhookURL(url);
                        changed = true;
                    }
                }
            }
            if (changed)
                saveAutomationRules(rules);
        });
    return last;
}

} // namespace vintrel
