#pragma once
// Carries out one automation rule for one recording: each destination in turn,
// one result line each; a failing destination never stops the later ones.
#include "automationrule.h"

#include <QFuture>
#include <QStringList>

namespace vintrel {

// Lines in the order Slack (settings), Slack channel, webhook, Notion; a
// failure is the destination's prefix and the error's message. Never fails.
QFuture<QStringList> runAutomationRule(const AutomationRule &rule, const Recording &recording,
                                       const QString &summary);

} // namespace vintrel
