#include "slackchannel.h"

#include "Vintrel/shared/text.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace vintrel {

size_t qHash(const SlackChannel &channel, size_t seed)
{
    return qHashMulti(seed, channel.id, channel.name);
}

QByteArray encodeSlackChannels(const QList<SlackChannel> &channels)
{
    QJsonArray array;
    for (const SlackChannel &c : channels)
        array.append(QJsonObject{{QStringLiteral("id"), c.id}, {QStringLiteral("name"), c.name}});
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

std::optional<QList<SlackChannel>> decodeSlackChannels(const QByteArray &json)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray())
        return std::nullopt;
    QList<SlackChannel> out;
    for (const QJsonValue &v : doc.array()) {
        if (!v.isObject())
            return std::nullopt;
        const QJsonObject o = v.toObject();
        const QJsonValue id = o.value(QStringLiteral("id"));
        const QJsonValue name = o.value(QStringLiteral("name"));
        if (!id.isString() || !name.isString())
            return std::nullopt;
        out.append(SlackChannel{id.toString(), name.toString()});
    }
    return out;
}

QList<SlackChannel> parseSlackChannelListing(const QString &answer)
{
    QList<SlackChannel> out;
    for (const QString &line : answer.split(u'\n', Qt::SkipEmptyParts)) {
        QStringList fields = line.split(u'\t', Qt::SkipEmptyParts);
        for (QString &f : fields)
            f = trimBlanks(f);
        if (fields.size() < 2)
            continue;
        if (fields.at(0) == QStringLiteral("SELF")) {
            const QString workspace = fields.size() >= 3 ? fields.at(2) + QStringLiteral("・") : QString();
            out.prepend(SlackChannel{fields.at(1), workspace + QStringLiteral("自分へのDM（見えるのは自分だけ）")});
        } else if (fields.at(0) == QStringLiteral("CH") && fields.size() >= 3) {
            QString name = fields.at(2);
            qsizetype start = 0;
            qsizetype end = name.size();
            while (start < end && name.at(start) == u'#')
                ++start;
            while (end > start && name.at(end - 1) == u'#')
                --end;
            out.append(SlackChannel{fields.at(1), u'#' + name.mid(start, end - start)});
        }
    }
    return out;
}

} // namespace vintrel
