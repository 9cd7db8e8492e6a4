#pragma once
// Posting to Slack: through the incoming webhook the user configured, or as
// the user through Claude Code's Slack tools; and the user's channel list,
// kept for an hour.
#include "slackchannel.h"

#include "Vintrel/shared/error.h"

#include <QFuture>
#include <QList>
#include <QString>
#include <QUrl>
#include <optional>

namespace vintrel {

// The user's channels (the self-DM entry first), never empty on success.
// Without refresh a list stored less than an hour ago is used as it is.
QFuture<Result<QList<SlackChannel>>> slackChannels(bool refresh);

// With a channel: through Claude Code to it. Without: the configured webhook,
// else the default channel of the settings through Claude Code.
QFuture<Result<QString>> sendToSlack(const QString &text, const std::optional<SlackChannel> &channel = std::nullopt);
QFuture<Result<QString>> sendSlackViaClaude(const QString &text, const QString &channelID);

// The webhook URL from the secret store ("" when none). An URL still in the
// old setting is moved into the store first. Waits for the store: not on the UI thread.
QString slackWebhookURL();
// "Slack（Webhook）", the default channel's label, or absent. Waits for the store.
std::optional<QString> slackDestinationLabel();
QFuture<std::optional<QString>> slackDestinationLabelAsync();
// Whether sendToSlack without a channel would post to the settings' webhook.
QFuture<bool> slackWebhookConfiguredAsync();

// The webhook URL to post to: https on Slack's webhook host, no user info,
// beginning with the webhook prefix; absent otherwise.
std::optional<QUrl> usableSlackWebhook(const QString &text);

// The same operations for callers already on a worker thread.
Result<QList<SlackChannel>> slackChannelsBlocking(bool refresh);
Result<QString> sendToSlackBlocking(const QString &text, const std::optional<SlackChannel> &channel);
Result<QString> sendSlackViaClaudeBlocking(const QString &text, const QString &channelID);

} // namespace vintrel
