#pragma once
// A question over all recordings, answered by Claude Code or Codex with the
// recordings MCP server at hand.
#include "Vintrel/shared/error.h"

#include <QFuture>
#include <QString>
#include <QStringList>

namespace vintrel {

// engine "codex" asks Codex; anything else asks Claude Code (Codex when Claude
// Code is not installed). The answer is trimmed and never empty.
QFuture<Result<QString>> askRecordings(const QString &question, const QString &engine);

// The pieces of the run, shown to the tools and the hook-up texts.
QString askMcpConfig();
QStringList askAllowedTools();
QString askPrompt(const QString &question);

} // namespace vintrel
