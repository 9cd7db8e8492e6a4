#pragma once
// One Slack destination offered for sending through Claude Code: a channel,
// or the user's own direct-message space.
#include "Vintrel/shared/error.h"

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QString>

namespace vintrel {

struct SlackChannel {
    QString id;   // channel ID, or the user's own user ID for the self-DM entry
    QString name; // "#" + channel name, or the self-DM text

    bool operator==(const SlackChannel &) const = default;
};

size_t qHash(const SlackChannel &channel, size_t seed = 0);

// Compact JSON array of {"id","name"} objects.
QByteArray encodeSlackChannels(const QList<SlackChannel> &channels);
// Absent when the data is not such an array (every element needs both keys).
std::optional<QList<SlackChannel>> decodeSlackChannels(const QByteArray &json);

// Reads Claude Code's tab-separated listing ("SELF"/"CH" lines); the self
// entry comes first. May be empty.
QList<SlackChannel> parseSlackChannelListing(const QString &answer);

} // namespace vintrel

Q_DECLARE_METATYPE(vintrel::SlackChannel)
