#pragma once
// The texts that connect the user's own AI tools to tamsel-mcp: the terminal
// commands for Claude Code and Codex. Each can be run again, after the app
// moved, and leaves one entry pointing at the new place.
#include <QString>

namespace vintrel {

// The path inside a double-quoted shell word: '"', '\', '$' and '`' escaped,
// '!' set in single quotes (an interactive bash would expand it).
QString shellDoubleQuotedContent(const QString &text);

// `claude mcp add` refuses a name it already has: the old entry is removed first.
QString claudeCodeCommand(const QString &serverPath);
// `codex mcp add` replaces an entry of the same name.
QString codexCommand(const QString &serverPath);

} // namespace vintrel
