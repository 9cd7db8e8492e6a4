#pragma once
// The pieces of a recording's summary that do not depend on who shows it:
// the meeting's context block, the engine of automatic summaries and the
// Claude Code summary that also reads the participants' mail.
#include "Vintrel/recording/recording.h"
#include "Vintrel/recording/slide.h"
#include "Vintrel/shared/error.h"

#include <QFuture>
#include <QList>
#include <QString>
#include <QStringList>

namespace vintrel {

// The context block for every summary prompt; "" when there is nothing to
// say. `memo` is the memo as being edited (an unsaved edit counts).
QString summaryContext(const Recording &recording, const QString &memo, const QList<Slide> &slides);

// "claude", "codex", "mac" or "" (none), from the setting "sumEngine" and
// what is installed at this call.
QString effectiveSummaryEngine();

// The Claude Code prompt that first reads the mail with these addresses.
QString gmailContextPrompt(const QString &summaryPrompt, const QStringList &emails);
// Claude Code's summary with the participants' recent Gmail threads as
// background; the runner's failures pass through.
QFuture<Result<QString>> summarizeWithGmailContext(const QString &summaryPrompt, const QStringList &emails);

} // namespace vintrel
