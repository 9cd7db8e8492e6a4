// tamsel-mcp: the read-only MCP server "tamsel-ward" over the recordings
// folder, speaking JSON-RPC on standard input and output, one message a line.
#include "mcpserver.h"

#include <QCoreApplication>
#include <cstdio>
#include <iostream>
#include <string>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tamsel-mcp"));
    std::ios::sync_with_stdio(false);

    tamsel::McpServer server{tamsel::RecordingStore(tamsel::defaultRecordingsRoot())};
    std::string line;
    while (std::getline(std::cin, line)) {
        QByteArray bytes = QByteArray::fromStdString(line);
        if (bytes.endsWith('\r'))
            bytes.chop(1);
        if (bytes.trimmed().isEmpty())
            continue;
        if (const std::optional<QByteArray> reply = server.handleLine(bytes)) {
            std::fwrite(reply->constData(), 1, size_t(reply->size()), stdout);
            std::fputc('\n', stdout);
            std::fflush(stdout);
        }
    }
    return 0;
}
