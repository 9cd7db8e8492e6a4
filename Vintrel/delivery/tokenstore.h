#pragma once
// Tokens of the deliveries (the Notion integration token, the Slack webhook
// URL) in the user's secret store under the service "TamselWard".
// keychainRead/keychainWrite wait for the store: call them off the UI thread;
// views use the Async forms.
#include "Vintrel/shared/error.h"

#include <QFuture>
#include <QString>
#include <optional>

namespace vintrel {

inline const QString kNotionTokenAccount = QStringLiteral("notionToken");
inline const QString kSlackWebhookAccount = QStringLiteral("slackWebhook");

// The stored value, absent when none is stored or the store cannot be reached.
std::optional<QString> keychainRead(const QString &account);
// The stored value or absent; an error when the store cannot be read.
Result<std::optional<QString>> keychainReadChecked(const QString &account);
// Replaces the stored value; an empty or absent value removes it. Failures are
// not reported (read back when it matters).
void keychainWrite(const QString &account, const std::optional<QString> &value);

QFuture<std::optional<QString>> keychainReadAsync(const QString &account);
QFuture<void> keychainWriteAsync(const QString &account, const std::optional<QString> &value);

} // namespace vintrel
