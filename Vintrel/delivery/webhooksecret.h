#pragma once
// A rule's webhook URL usually carries a secret (a token in its path or
// query): like the Slack URL it is kept in the secret store, one account per
// rule, and the rules in the settings hold only its masked form, which is what
// the editor shows. A URL still in the settings (typed just now, or stored by
// an earlier version) is moved once the store really holds it.
#include "automationrule.h"

#include "Vintrel/shared/error.h"

#include <QFuture>
#include <QString>
#include <QUuid>

namespace vintrel {

// The secret store's account of a rule's webhook URL.
QString webhookAccount(const QUuid &rule);
// "https://example.com/…": scheme, host and port, the rest cut.
QString maskedWebhookURL(const QString &url);
bool isMaskedWebhookURL(const QString &url);

// The URL a rule posts to: from the secret store when the settings hold the
// masked form. Blocking (reads the store): off the UI thread.
Result<QString> ruleWebhookURLBlocking(const AutomationRule &rule);

// Moves every URL the stored rules hold in plain into the secret store and
// puts its masked form in their place, once the store reads it back; a rule
// edited meanwhile is left as it is. Main thread; the future ends when done.
QFuture<void> moveWebhookURLsToSecretStore();

} // namespace vintrel
