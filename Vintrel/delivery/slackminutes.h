#pragma once
// Summaries are Markdown; Slack shows its own mrkdwn. These turn a summary
// into the minutes message posted to Slack.
#include "Vintrel/recording/recording.h"

#include <QString>

namespace vintrel {

// Line-by-line Markdown to Slack mrkdwn: the title line goes, headings become
// bold, bullets and task boxes become •, □ and ■.
QString slackMarkdown(const QString &text);

// "*【議事録】<date>｜<title>*" and a notice, then the converted summary without
// its full-transcript section; at most 3900 characters.
QString slackMinutesText(const Recording &recording, const QString &summary);

} // namespace vintrel
