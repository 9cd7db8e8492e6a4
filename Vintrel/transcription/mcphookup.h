#pragma once
// The texts that connect the user's own AI applications to tamsel-mcp: the
// Claude desktop configuration and the `claude mcp add` command.
#include <QString>

namespace vintrel {

// The path as a JSON string's content: '"', '\' and control characters escaped.
QString jsonStringContent(const QString &text);
// The path inside a double-quoted shell word: '"', '\', '$' and '`' escaped,
// '!' set in single quotes (an interactive bash would expand it).
QString shellDoubleQuotedContent(const QString &text);

QString claudeDesktopConfig(const QString &serverPath);
QString claudeCodeCommand(const QString &serverPath);

} // namespace vintrel
