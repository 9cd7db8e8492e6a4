#include "settings.h"

#include <QHash>
#include <QSettings>

namespace vintrel {

namespace {
const QHash<QString, QVariant> &defaults()
{
    static const QHash<QString, QVariant> table = {
        {QStringLiteral("setupDone"), false},
        {QStringLiteral("captureScreen"), false},
        {QStringLiteral("autoSummarize"), true},
        {QStringLiteral("sumEngine"), QStringLiteral("auto")},
        {QStringLiteral("tpl"), QStringLiteral("録音メモ")},
        {QStringLiteral("sttMethod"), QStringLiteral("apple")},
        {QStringLiteral("useMail"), false},
        {QStringLiteral("askEngine"), QStringLiteral("claude")},
        {QStringLiteral("askHistory"), QString()},
        {QStringLiteral("askPrefill"), QString()},
        // Only read to move an old value into the secret store.
        {QStringLiteral("slackWebhook"), QString()},
        {QStringLiteral("slackChannel"), QString()},
        {QStringLiteral("slackLastChannel"), QString()},
        {QStringLiteral("slackChannelsCache"), QString()},
        {QStringLiteral("slackChannelsAt"), 0.0},
        {QStringLiteral("notionDatabase"), QString()},
        {QStringLiteral("automationRules"), QString()},
        // The stored rules as they were when the editor first replaced a damaged list.
        {QStringLiteral("automationRulesBackup"), QString()},
        // The user's own calendar addresses (list, or text split by commas or blanks),
        // left out of a recording's attendees.
        {QStringLiteral("calendarOwnAddresses"), QString()},
        // The on-device model: a local model server on a loopback address.
        {QStringLiteral("localModelEnabled"), true},
        {QStringLiteral("localModelEndpoint"), QStringLiteral("http://127.0.0.1:11434")},
        {QStringLiteral("localModelName"), QStringLiteral("qwen2.5:7b")},
    };
    return table;
}

QSettings store()
{
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("TamselWard"),
                     QStringLiteral("Vintrel"));
}
} // namespace

Settings &Settings::instance()
{
    static Settings *settings = new Settings;
    return *settings;
}

QVariant Settings::defaultValue(const QString &key)
{
    return defaults().value(key);
}

QVariant Settings::value(const QString &key)
{
    return store().value(key, defaultValue(key));
}

bool Settings::contains(const QString &key)
{
    return store().contains(key);
}

void Settings::setValue(const QString &key, const QVariant &value)
{
    {
        QSettings s = store();
        s.setValue(key, value);
        s.sync();
    }
    emit instance().changed(key);
}

void Settings::remove(const QString &key)
{
    {
        QSettings s = store();
        s.remove(key);
        s.sync();
    }
    emit instance().changed(key);
}

} // namespace vintrel
