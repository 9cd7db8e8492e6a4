/*
 * Converts automation rules to and from the JSON kept in the settings and tests them against
 * recordings. Stored rules are read in two ways: loadAutomationRules() is all or nothing, so one
 * bad entry leaves no rules to act on, while readStoredAutomationRules() keeps the good entries
 * and flags the damage for the editor. matchingAutomationRules() loads the strict list afresh on
 * each call, so saved edits count from the next recording tested.
 */
#include "automationrule.h"

#include "mail.h"
#include "Vintrel/shared/settings.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QUrl>

namespace vintrel {

namespace {
const QString kRulesKey = QStringLiteral("automationRules");

// A missing key and a value of another type fail alike, with no conversion, and `out` is then left
// as it was.
bool readString(const QJsonObject &o, const char *key, QString &out)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isString())
        return false;
    out = v.toString();
    return true;
}

bool readBool(const QJsonObject &o, const char *key, bool &out)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isBool())
        return false;
    out = v.toBool();
    return true;
}
} // namespace

QJsonObject AutomationRule::toJson() const
{
    return QJsonObject{
        {QStringLiteral("id"), id.toString(QUuid::WithoutBraces).toUpper()},
        {QStringLiteral("name"), name},
        {QStringLiteral("enabled"), enabled},
        {QStringLiteral("folder"), folder},
        {QStringLiteral("tag"), tag},
        {QStringLiteral("titleContains"), titleContains},
        {QStringLiteral("domain"), domain},
        {QStringLiteral("toSlackWebhook"), toSlackWebhook},
        {QStringLiteral("slackChannelID"), slackChannelID},
        {QStringLiteral("webhookURL"), webhookURL},
        {QStringLiteral("toNotion"), toNotion},
        {QStringLiteral("confirm"), confirm},
    };
}

std::optional<AutomationRule> AutomationRule::fromJson(const QJsonObject &o)
{
    // Checked before QUuid::fromString(), which also takes other forms such as braces. Either
    // letter case is accepted, though toJson() writes upper case.
    static const QRegularExpression uuidText(QStringLiteral(
        "^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$"));
    AutomationRule r;
    QString id;
    if (!readString(o, "id", id) || !uuidText.match(id).hasMatch())
        return std::nullopt;
    r.id = QUuid::fromString(id);
    // The first key that fails drops the whole rule, so a default from the struct never stands in
    // for a missing value. Extra keys are ignored.
    if (!readString(o, "name", r.name) || !readBool(o, "enabled", r.enabled) || !readString(o, "folder", r.folder)
        || !readString(o, "tag", r.tag) || !readString(o, "titleContains", r.titleContains)
        || !readString(o, "domain", r.domain) || !readBool(o, "toSlackWebhook", r.toSlackWebhook)
        || !readString(o, "slackChannelID", r.slackChannelID) || !readString(o, "webhookURL", r.webhookURL)
        || !readBool(o, "toNotion", r.toNotion) || !readBool(o, "confirm", r.confirm))
        return std::nullopt;
    return r;
}

// All conditions that are filled in must hold; an empty one is skipped, so an enabled rule with no
// conditions matches every recording. The folder must be equal, while tag and title need only
// contain the text, in the same letter case.
bool AutomationRule::matches(const Recording &recording) const
{
    if (!enabled)
        return false;
    if (!folder.isEmpty() && (!recording.group || *recording.group != folder))
        return false;
    if (!tag.isEmpty()) {
        // A recording without tags becomes an empty list, which fails the condition.
        const QStringList tags = recording.tags.value_or(QStringList());
        if (std::none_of(tags.begin(), tags.end(), [this](const QString &t) { return t.contains(tag); }))
            return false;
    }
    if (!titleContains.isEmpty() && !recording.title.contains(titleContains))
        return false;
    if (!domain.isEmpty()) {
        const QString d = domain.toLower();
        const QStringList emails = participantEmails(recording);
        const bool any = std::any_of(emails.begin(), emails.end(), [&d](const QString &email) {
            const QString e = email.toLower();
            // The character before the domain must be "@" or ".": for example.com,
            // mail.example.com matches too, but notexample.com does not.
            return e.endsWith(u'@' + d) || e.endsWith(u'.' + d);
        });
        if (!any)
            return false;
    }
    return true;
}

// An empty result means the rule sends nowhere, which matchingAutomationRules() relies on.
QStringList AutomationRule::destinationLabels() const
{
    QStringList out;
    if (toSlackWebhook)
        out << QStringLiteral("Slack（設定の Webhook）");
    if (!slackChannelID.isEmpty())
        out << QStringLiteral("Slack のチャンネル ") + slackChannelID;
    if (!webhookURL.isEmpty()) {
        const QUrl url(webhookURL, QUrl::StrictMode);
        // The label shows just the host, without path or query; text that gives no host is shown
        // as typed.
        const QString host = url.isValid() ? url.host() : QString();
        out << QStringLiteral("Webhook（") + (host.isEmpty() ? webhookURL : host) + QStringLiteral("）");
    }
    if (toNotion)
        out << QStringLiteral("Notion");
    return out;
}

// Takes in the same twelve fields that the defaulted operator== compares, so equal rules hash
// alike.
size_t qHash(const AutomationRule &r, size_t seed)
{
    return qHashMulti(seed, r.id, r.name, r.enabled, r.folder, r.tag, r.titleContains, r.domain, r.toSlackWebhook,
                      r.slackChannelID, r.webhookURL, r.toNotion, r.confirm);
}

QByteArray encodeAutomationRules(const QList<AutomationRule> &rules)
{
    QJsonArray array;
    for (const AutomationRule &r : rules)
        array.append(r.toJson());
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

// An empty array is a valid, empty list; absent means the text is not an array or an entry is not
// a whole rule.
std::optional<QList<AutomationRule>> decodeAutomationRules(const QByteArray &json)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray())
        return std::nullopt;
    QList<AutomationRule> out;
    for (const QJsonValue &v : doc.array()) {
        if (!v.isObject())
            return std::nullopt;
        auto rule = AutomationRule::fromJson(v.toObject());
        if (!rule)
            return std::nullopt;
        out << *rule;
    }
    return out;
}

// Callers cannot tell a damaged list from an absent one here; readStoredAutomationRules() can.
QList<AutomationRule> loadAutomationRules()
{
    if (!Settings::contains(kRulesKey))
        return {};
    return decodeAutomationRules(Settings::value(kRulesKey).toByteArray()).value_or(QList<AutomationRule>());
}

// Replaces the whole stored value, including entries that could not be read.
void saveAutomationRules(const QList<AutomationRule> &rules)
{
    Settings::setValue(kRulesKey, QString::fromUtf8(encodeAutomationRules(rules)));
}

StoredAutomationRules readStoredAutomationRules()
{
    StoredAutomationRules out;
    if (!Settings::contains(kRulesKey))
        return out;
    // Kept before parsing, so the editor has the original text even when nothing in it reads.
    out.storedText = Settings::value(kRulesKey).toString();
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(out.storedText.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray()) {
        out.damaged = true;
        return out;
    }
    for (const QJsonValue &v : doc.array()) {
        // Entries are judged one by one: with three stored and the second broken, two rules come
        // back and `damaged` is set.
        const auto rule = v.isObject() ? AutomationRule::fromJson(v.toObject()) : std::nullopt;
        if (rule)
            out.rules << *rule;
        else
            out.damaged = true;
    }
    return out;
}

QList<AutomationRule> matchingAutomationRules(const Recording &recording)
{
    QList<AutomationRule> out;
    for (const AutomationRule &r : loadAutomationRules()) {
        // matches() already turns away disabled rules; the second test drops those without a
        // destination.
        if (r.matches(recording) && !r.destinationLabels().isEmpty())
            out << r;
    }
    return out;
}

} // namespace vintrel
