#include "mcphookup.h"

namespace vintrel {

QString jsonStringContent(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
        case u'"': out += QStringLiteral("\\\""); break;
        case u'\\': out += QStringLiteral("\\\\"); break;
        case u'\n': out += QStringLiteral("\\n"); break;
        case u'\r': out += QStringLiteral("\\r"); break;
        case u'\t': out += QStringLiteral("\\t"); break;
        case u'\b': out += QStringLiteral("\\b"); break;
        case u'\f': out += QStringLiteral("\\f"); break;
        default:
            if (c.unicode() < 0x20)
                out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
            else
                out += c;
        }
    }
    return out;
}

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

QString claudeDesktopConfig(const QString &serverPath)
{
    return QStringLiteral("{\n  \"mcpServers\": {\n    \"tamsel-ward\": {\n      \"command\": \"")
        + jsonStringContent(serverPath) + QStringLiteral("\"\n    }\n  }\n}");
}

QString claudeCodeCommand(const QString &serverPath)
{
    return QStringLiteral("claude mcp add --scope user tamsel-ward -- \"") + shellDoubleQuotedContent(serverPath)
        + QStringLiteral("\"");
}

} // namespace vintrel
