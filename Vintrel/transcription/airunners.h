#pragma once
// The user's own AI command-line tools, Claude Code and Codex, run as child
// processes. Runs are asynchronous: the blocking body runs on a worker thread.
#include "Vintrel/shared/error.h"

#include <QFuture>
#include <QString>
#include <QStringList>
#include <optional>

namespace vintrel {

// Domain "Outbound", code 1: deliveries and AI tool runs.
Error outboundError(const QString &message);

std::optional<QString> findClaude();
std::optional<QString> findCodex();

// The tool's answer, trimmed and never empty, or an Outbound error.
QFuture<Result<QString>> runClaude(const QString &prompt, const QStringList &allowedTools,
                                   const QString &model,
                                   const std::optional<QString> &mcpConfig = std::nullopt);
QFuture<Result<QString>> runCodex(const QString &prompt, bool withRecorder);

// Ends every tool still running (and what it started), removes the runs'
// files and lets those runs fail. Called when the program quits (also hooked
// to QCoreApplication::aboutToQuit); later runs start as usual.
void stopAiToolRuns();

// Removes the files and folders that runs of processes which died (a crash,
// SIGKILL) left behind. Blocking (reads folders): run it off the UI thread.
void removeLeftAiToolFiles();

// The text as a TOML basic string, quotes included.
QString tomlBasicString(const QString &text);

} // namespace vintrel
