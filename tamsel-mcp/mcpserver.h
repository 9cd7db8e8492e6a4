#pragma once
// The MCP server "tamsel-ward": JSON-RPC 2.0 messages in, replies out. Offers
// four read-only tools over the recordings folder.
#include "recordingstore.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <optional>

namespace tamsel {

class McpServer {
public:
    explicit McpServer(RecordingStore store);

    // One line of input (a message or a batch); the reply line, if any.
    std::optional<QByteArray> handleLine(const QByteArray &line);
    // The answer to a line too long to be read.
    static QByteArray tooLongReply();

private:
    // The reply as a line, or an error in its place when it is too long.
    static QByteArray bounded(const QJsonValue &reply);
    std::optional<QJsonValue> handleMessage(const QJsonValue &message);
    QJsonObject initialize(const QJsonObject &params) const;
    QJsonObject toolsList() const;
    struct Reply {
        QJsonObject result;
        int errorCode = 0; // a JSON-RPC error instead of the result when not 0
        QString errorMessage;
    };
    Reply toolsCall(const QJsonObject &params) const;

    QJsonObject listRecordings(const QJsonObject &args) const;
    QJsonObject searchRecordings(const QJsonObject &args) const;
    QJsonObject getSummary(const QJsonObject &args) const;
    QJsonObject getTranscript(const QJsonObject &args) const;

    RecordingStore m_store;
};

} // namespace tamsel
