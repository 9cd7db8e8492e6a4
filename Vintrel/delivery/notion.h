#pragma once
// A summary as a new page in the user's Notion database, one block per line.
#include "Vintrel/recording/recording.h"
#include "Vintrel/shared/error.h"

#include <QFuture>
#include <QJsonObject>
#include <QString>
#include <optional>

namespace vintrel {

// "Notion にページを作りました", or an error whose message is shown to the user.
QFuture<Result<QString>> createNotionPage(const Recording &recording, const QString &summary);
Result<QString> createNotionPageBlocking(const Recording &recording, const QString &summary);

// One summary line as a block: "## " → heading_3, "# " → heading_2,
// "- " → bulleted_list_item, else paragraph; at most 1900 characters.
QJsonObject notionBlock(const QString &line);

// The database id as typed (dashes allowed) reduced to its 32 hex digits;
// absent for anything else.
std::optional<QString> notionDatabaseId(const QString &typed);

} // namespace vintrel
