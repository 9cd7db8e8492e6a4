#include "notion.h"

#include "deliverynet.h"
#include "serviceendpoints.h"
#include "tokenstore.h"
#include "Vintrel/shared/settings.h"
#include "Vintrel/shared/text.h"
#include "Vintrel/transcription/airunners.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QtConcurrent>

namespace vintrel {

namespace {
const QByteArray kNotionVersion = QByteArrayLiteral("2022-06-28");

QString unreadableDatabase()
{
    return QStringLiteral("Notion のデータベースを読めませんでした（共有の設定とIDを確かめてください）");
}

QNetworkRequest notionRequest(const QString &path, const QString &token)
{
    QUrl url = serviceEndpoints().notionApi;
    url.setPath(path, QUrl::StrictMode);
    QNetworkRequest request(url);
    request.setRawHeader(QByteArrayLiteral("Authorization"), "Bearer " + token.toUtf8());
    request.setRawHeader(QByteArrayLiteral("Notion-Version"), kNotionVersion);
    return request;
}

QJsonArray richText(const QString &content)
{
    return QJsonArray{QJsonObject{{QStringLiteral("text"), QJsonObject{{QStringLiteral("content"), content}}}}};
}

// Valid UTF-8 as text; nothing for anything else.
QString utf8OrNothing(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder(bytes);
    return decoder.hasError() ? QString() : text;
}
} // namespace

std::optional<QString> notionDatabaseId(const QString &typed)
{
    // Only what an id can be goes into the request path.
    static const QRegularExpression hex32(QStringLiteral("^[0-9A-Fa-f]{32}$"));
    QString id = typed;
    id.remove(u'-');
    if (!hex32.match(id).hasMatch())
        return std::nullopt;
    return id;
}

QJsonObject notionBlock(const QString &line)
{
    const QString text = graphemePrefix(line, 1900);
    QString type = QStringLiteral("paragraph");
    QString content = text;
    if (text.startsWith(QStringLiteral("## "))) {
        type = QStringLiteral("heading_3");
        content = text.mid(3);
    } else if (text.startsWith(QStringLiteral("# "))) {
        type = QStringLiteral("heading_2");
        content = text.mid(2);
    } else if (text.startsWith(QStringLiteral("- "))) {
        type = QStringLiteral("bulleted_list_item");
        content = text.mid(2);
    }
    return QJsonObject{{QStringLiteral("object"), QStringLiteral("block")},
                       {QStringLiteral("type"), type},
                       {type, QJsonObject{{QStringLiteral("rich_text"), richText(content)}}}};
}

Result<QString> createNotionPageBlocking(const Recording &recording, const QString &summary)
{
    const std::optional<QString> token = keychainRead(kNotionTokenAccount);
    if (!token || token->isEmpty())
        return outboundError(QStringLiteral("Notion のトークンが未設定です（設定で入れてください）"));
    const QString typed = Settings::stringValue(QStringLiteral("notionDatabase"));
    const std::optional<QString> id = notionDatabaseId(typed);
    if (!id && trimBlanksAndNewlines(QString(typed).remove(u'-')).isEmpty())
        return outboundError(QStringLiteral("Notion のデータベースIDが未設定です"));
    if (!id)
        return outboundError(QStringLiteral("Notion のデータベースIDの形が違います（32桁の0〜9とa〜fで入れてください）"));

    const net::HttpReply read =
        net::send(notionRequest(QStringLiteral("/v1/databases/") + *id, *token), QByteArrayLiteral("GET"), {},
                  qint64(4) << 20);
    if (read.error)
        return *read.error;
    if (read.status != 200 || read.bodyCut)
        return outboundError(unreadableDatabase());
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(read.body, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return net::jsonError(parseError.errorString());
    if (!doc.isObject() || doc.object().isEmpty() || !doc.object().value(QStringLiteral("properties")).isObject())
        return outboundError(unreadableDatabase());
    const QJsonObject properties = doc.object().value(QStringLiteral("properties")).toObject();
    QString titleName, dateName, tagsName;
    bool haveTitle = false, haveDate = false, haveTags = false;
    for (auto it = properties.begin(); it != properties.end(); ++it) {
        if (!it.value().isObject())
            return outboundError(unreadableDatabase());
        const QJsonValue type = it.value().toObject().value(QStringLiteral("type"));
        if (!type.isString())
            continue;
        if (!haveTitle && type.toString() == QStringLiteral("title")) {
            titleName = it.key();
            haveTitle = true;
        } else if (!haveDate && type.toString() == QStringLiteral("date")) {
            dateName = it.key();
            haveDate = true;
        } else if (!haveTags && type.toString() == QStringLiteral("multi_select")) {
            tagsName = it.key();
            haveTags = true;
        }
    }
    if (!haveTitle)
        return outboundError(unreadableDatabase());

    QJsonObject pageProperties;
    pageProperties.insert(titleName, QJsonObject{{QStringLiteral("title"), richText(recording.title)}});
    if (haveDate)
        pageProperties.insert(dateName, QJsonObject{{QStringLiteral("date"),
                                                     QJsonObject{{QStringLiteral("start"), net::isoDate(recording.date)}}}});
    if (haveTags && recording.tags && !recording.tags->isEmpty()) {
        QJsonArray names;
        for (const QString &tag : *recording.tags)
            names.append(QJsonObject{{QStringLiteral("name"), tag}});
        pageProperties.insert(tagsName, QJsonObject{{QStringLiteral("multi_select"), names}});
    }
    QJsonArray children;
    for (const QString &line : summary.split(u'\n')) {
        if (trimBlanks(line).isEmpty())
            continue;
        children.append(notionBlock(line));
        if (children.size() == 100)
            break;
    }
    const QJsonObject page{{QStringLiteral("parent"), QJsonObject{{QStringLiteral("database_id"), *id}}},
                           {QStringLiteral("properties"), pageProperties},
                           {QStringLiteral("children"), children}};

    QNetworkRequest post = notionRequest(QStringLiteral("/v1/pages"), *token);
    post.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    const net::HttpReply created =
        net::send(post, QByteArrayLiteral("POST"), QJsonDocument(page).toJson(QJsonDocument::Compact));
    if (created.error)
        return *created.error;
    if (created.status == 200)
        return QStringLiteral("Notion にページを作りました");
    return outboundError(QStringLiteral("Notion にページを作れませんでした：")
                         + graphemePrefix(utf8OrNothing(created.body), 160));
}

QFuture<Result<QString>> createNotionPage(const Recording &recording, const QString &summary)
{
    return QtConcurrent::run(net::deliveryPool(),
                             [recording, summary] { return createNotionPageBlocking(recording, summary); });
}

} // namespace vintrel
