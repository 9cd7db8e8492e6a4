// tamsel-mcp: the read-only MCP server "tamsel-ward" over the recordings
// folder, speaking JSON-RPC on standard input and output, one message a line.
#include "mcpserver.h"

#include <QCoreApplication>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

// No real message comes near this; a longer line is answered with an error
// and skipped without being kept, so one line cannot eat the memory.
constexpr qsizetype kLineLimit = 4 * 1024 * 1024;

void writeReply(const QByteArray &reply)
{
    std::fwrite(reply.constData(), 1, size_t(reply.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void handle(tamsel::McpServer &server, QByteArray &line)
{
    if (line.endsWith('\r'))
        line.chop(1);
    if (line.trimmed().isEmpty())
        return;
    if (const std::optional<QByteArray> reply = server.handleLine(line))
        writeReply(*reply);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tamsel-mcp"));

    tamsel::McpServer server{tamsel::RecordingStore(tamsel::defaultRecordingsRoot())};
    QByteArray line;
    bool overlong = false;
    static char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        const char *at = buffer;
        const char *const end = buffer + n;
        while (at < end) {
            const char *newline = static_cast<const char *>(std::memchr(at, '\n', size_t(end - at)));
            const char *stop = newline ? newline : end;
            if (!overlong) {
                if (line.size() + (stop - at) > kLineLimit) {
                    overlong = true;
                    line = QByteArray();
                } else {
                    line.append(at, stop - at);
                }
            }
            if (!newline)
                break;
            if (overlong)
                writeReply(tamsel::McpServer::tooLongReply());
            else
                handle(server, line);
            line.clear();
            overlong = false;
            at = newline + 1;
        }
    }
    if (overlong)
        writeReply(tamsel::McpServer::tooLongReply());
    else
        handle(server, line);
    return 0;
}
