#pragma once
// A finished recording posted as one JSON object to an HTTPS endpoint the user names.
#include "Vintrel/recording/recording.h"
#include "Vintrel/shared/error.h"

#include <QFuture>
#include <QJsonObject>
#include <QString>

namespace vintrel {

// "Webhook に送りました（host）", or an error whose message is shown to the user.
QFuture<Result<QString>> postRecordingToWebhook(const QString &urlText, const Recording &recording,
                                                const QString &summary);
Result<QString> postRecordingToWebhookBlocking(const QString &urlText, const Recording &recording,
                                               const QString &summary);

// The ten members sent; memo and transcript are read from the recording folder now.
QJsonObject webhookBody(const Recording &recording, const QString &summary);

} // namespace vintrel
