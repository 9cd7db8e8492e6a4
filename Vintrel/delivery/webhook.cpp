#include "webhook.h"

#include "deliverynet.h"
#include "Vintrel/transcription/airunners.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtConcurrent>
#include <cmath>

namespace vintrel {

namespace {
qint64 wholeSeconds(double duration)
{
    // Truncated toward zero; what no 64-bit integer holds is sent as 0.
    if (!std::isfinite(duration) || std::fabs(duration) >= 9.2e18)
        return 0;
    return qint64(std::trunc(duration));
}
} // namespace

QJsonObject webhookBody(const Recording &recording, const QString &summary)
{
    return QJsonObject{
        {QStringLiteral("id"), recording.id},
        {QStringLiteral("title"), recording.title},
        {QStringLiteral("date"), net::isoDate(recording.date)},
        {QStringLiteral("duration_sec"), wholeSeconds(recording.duration)},
        {QStringLiteral("folder"), recording.group.value_or(QString())},
        {QStringLiteral("tags"), QJsonArray::fromStringList(recording.tags.value_or(QStringList()))},
        {QStringLiteral("attendees"), QJsonArray::fromStringList(recording.attendees.value_or(QStringList()))},
        {QStringLiteral("summary"), summary},
        {QStringLiteral("memo"), recording.memoText().value_or(QString())},
        {QStringLiteral("transcript"), recording.transcriptText().value_or(QString())},
    };
}

Result<QString> postRecordingToWebhookBlocking(const QString &urlText, const Recording &recording,
                                               const QString &summary)
{
    // The scheme as typed: "HTTPS://" or "http://" are refused, not normalised.
    const QUrl url(urlText, QUrl::StrictMode);
    if (!urlText.startsWith(QStringLiteral("https:")) || !url.isValid())
        return outboundError(QStringLiteral("Webhook の URL は https で始めてください"));
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    const QByteArray body = QJsonDocument(webhookBody(recording, summary)).toJson(QJsonDocument::Compact);
    const net::HttpReply reply = net::send(request, QByteArrayLiteral("POST"), body);
    if (reply.error)
        return *reply.error;
    const int status = reply.status.value_or(0);
    if (status >= 200 && status <= 299)
        return QStringLiteral("Webhook に送りました（") + url.host() + QStringLiteral("）");
    return outboundError(QStringLiteral("送れませんでした（") + QString::number(status) + QStringLiteral("）"));
}

QFuture<Result<QString>> postRecordingToWebhook(const QString &urlText, const Recording &recording,
                                                const QString &summary)
{
    return QtConcurrent::run(net::deliveryPool(), [urlText, recording, summary] {
        return postRecordingToWebhookBlocking(urlText, recording, summary);
    });
}

} // namespace vintrel
