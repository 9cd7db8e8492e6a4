#include "askhistory.h"

#include "Vintrel/shared/dates.h"
#include "Vintrel/shared/settings.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>

namespace vintrel {

namespace {
const QString kHistoryKey = QStringLiteral("askHistory");
}

QList<AskQA> decodeAskHistory(const QByteArray &json)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray())
        return {};
    QList<AskQA> history;
    for (const QJsonValue &value : doc.array()) {
        const QJsonObject entry = value.toObject();
        const QJsonValue q = entry.value(u"q"), a = entry.value(u"a"), at = entry.value(u"at");
        // One entry the decoder cannot take makes the whole value unreadable.
        if (!value.isObject() || !q.isString() || !a.isString() || !at.isDouble() || !std::isfinite(at.toDouble()))
            return {};
        history.append({q.toString(), a.toString(), dateFromReferenceSeconds(at.toDouble())});
    }
    return history;
}

QByteArray encodeAskHistory(const QList<AskQA> &history)
{
    QJsonArray array;
    for (const AskQA &entry : history)
        array.append(QJsonObject{{QStringLiteral("q"), entry.q},
                                 {QStringLiteral("a"), entry.a},
                                 {QStringLiteral("at"), referenceSecondsFromDate(entry.at)}});
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

QList<AskQA> prependAskHistory(const QList<AskQA> &history, const AskQA &entry)
{
    QList<AskQA> list{entry};
    list.append(history.mid(0, kAskHistoryKept - 1));
    return list;
}

QList<AskQA> storedAskHistory()
{
    const QVariant value = Settings::value(kHistoryKey);
    return decodeAskHistory(value.typeId() == QMetaType::QByteArray ? value.toByteArray()
                                                                    : value.toString().toUtf8());
}

void recordAskAnswer(const QString &question, const QString &answer, const QDateTime &at)
{
    Settings::setValue(kHistoryKey, encodeAskHistory(prependAskHistory(storedAskHistory(), {question, answer, at})));
}

QString resolvedAskEngine(bool claudeFound, bool codexFound, const QString &stored)
{
    if (!claudeFound)
        return QStringLiteral("codex");
    if (!codexFound)
        return QStringLiteral("claude");
    return stored;
}

} // namespace vintrel
