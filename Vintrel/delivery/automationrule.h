#pragma once
// An automation rule: conditions on a recording and the destinations its
// summary is sent to without the user opening the send menu.
#include "Vintrel/recording/recording.h"

#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <optional>

namespace vintrel {

struct AutomationRule {
    QUuid id = QUuid::createUuid();
    QString name = QStringLiteral("新しいルール");
    bool enabled = true;
    QString folder;
    QString tag;
    QString titleContains;
    QString domain;
    bool toSlackWebhook = false;
    QString slackChannelID;
    QString webhookURL;
    bool toNotion = false;
    bool confirm = true;

    bool operator==(const AutomationRule &) const = default;

    // Exactly the twelve keys; the id as upper-case canonical UUID text.
    QJsonObject toJson() const;
    // Absent unless every key is there with its own JSON type.
    static std::optional<AutomationRule> fromJson(const QJsonObject &object);

    bool matches(const Recording &recording) const;
    // One short text per destination that is on, in the fixed sending order.
    QStringList destinationLabels() const;
};

size_t qHash(const AutomationRule &rule, size_t seed = 0);

// The stored list (setting "automationRules"); empty when absent or damaged.
QList<AutomationRule> loadAutomationRules();
void saveAutomationRules(const QList<AutomationRule> &rules);
// The enabled rules that match the recording and have a destination, in stored order.
QList<AutomationRule> matchingAutomationRules(const Recording &recording);

// The stored list as far as it reads, for the editor: the rules whose entries
// read whole, whether any part could not be read, and the stored text.
struct StoredAutomationRules {
    QList<AutomationRule> rules;
    bool damaged = false;
    QString storedText;
};
StoredAutomationRules readStoredAutomationRules();
// Where the editor keeps a damaged stored list before it first replaces it.
inline const QString kAutomationRulesBackupKey = QStringLiteral("automationRulesBackup");

QByteArray encodeAutomationRules(const QList<AutomationRule> &rules);
std::optional<QList<AutomationRule>> decodeAutomationRules(const QByteArray &json);

} // namespace vintrel

Q_DECLARE_METATYPE(vintrel::AutomationRule)
