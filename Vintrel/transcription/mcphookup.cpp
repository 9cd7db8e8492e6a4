#include "mcphookup.h"

namespace vintrel {

QString shellDoubleQuotedContent(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        // An interactive bash expands "!" even between double quotes, and a
        // backslash would stay in the word: leave the quotes around it.
        if (c == u'!') {
            out += QStringLiteral("\"'!'\"");
            continue;
        }
        if (c == u'"' || c == u'\\' || c == u'$' || c == u'`')
            out += u'\\';
        out += c;
    }
    return out;
}

QString claudeCodeCommand(const QString &serverPath)
{
    return QStringLiteral("claude mcp remove --scope user tamsel-ward >/dev/null 2>&1; "
                          "claude mcp add --scope user tamsel-ward -- \"")
        + shellDoubleQuotedContent(serverPath) + QStringLiteral("\"");
}

QString codexCommand(const QString &serverPath)
{
    return QStringLiteral("codex mcp add tamsel-ward -- \"") + shellDoubleQuotedContent(serverPath)
        + QStringLiteral("\"");
}

} // namespace vintrel
