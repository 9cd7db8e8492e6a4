#pragma once
// A local model server on 127.0.0.1 for tests, speaking just enough HTTP:
// the model list and stateless chat calls, Ollama-style or OpenAI-compatible.
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <utility>

namespace vintrel::test {

class ChatServer : public QObject {
public:
    struct Request {
        QString method;
        QString path;
        QJsonObject body;
    };
    bool openAI = false;
    QStringList models{"qwen2.5:7b"};
    QStringList replies;     // chat answers in order; "" after they run out
    int failAt = -1;         // this chat call (0-based) answers 500
    QList<Request> requests; // every request seen
    // While true, model-list requests wait for release() (a slow first check).
    bool holdLists = false;

    ChatServer()
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        if (!m_server.listen(QHostAddress::LocalHost))
            qFatal("the local model stand-in cannot listen");
    }
    QString endpoint() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }
    void release()
    {
        holdLists = false;
        const auto held = std::exchange(m_held, {});
        for (const auto &[socket, request] : held) {
            if (socket)
                respond(socket, request);
        }
    }
    QList<Request> chats() const
    {
        QList<Request> out;
        for (const Request &r : requests) {
            if (r.method == u"POST")
                out << r;
        }
        return out;
    }

private:
    void read(QTcpSocket *socket)
    {
        QByteArray &buffer = m_buffers[socket];
        buffer += socket->readAll();
        const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
        if (headEnd < 0)
            return;
        const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
        qsizetype length = 0;
        for (const QByteArray &line : lines) {
            if (line.toLower().startsWith("content-length:"))
                length = line.mid(15).trimmed().toLongLong();
        }
        if (buffer.size() < headEnd + 4 + length)
            return;
        const QList<QByteArray> first = lines.first().trimmed().split(' ');
        Request request{QString::fromLatin1(first.value(0)), QString::fromLatin1(first.value(1)),
                        QJsonDocument::fromJson(buffer.mid(headEnd + 4, length)).object()};
        m_buffers.remove(socket);
        requests << request;
        if (holdLists && request.method == u"GET") {
            m_held.append({QPointer<QTcpSocket>(socket), request});
            return;
        }
        respond(socket, request);
    }

    void respond(QTcpSocket *socket, const Request &request)
    {
        int status = 200;
        QJsonObject body;
        if (request.method == u"GET" && request.path == u"/api/tags" && !openAI) {
            QJsonArray list;
            for (const QString &m : models)
                list.append(QJsonObject{{"name", m}, {"model", m}});
            body = {{"models", list}};
        } else if (request.method == u"GET" && request.path == u"/v1/models" && openAI) {
            QJsonArray list;
            for (const QString &m : models)
                list.append(QJsonObject{{"id", m}, {"object", "model"}});
            body = {{"object", "list"}, {"data", list}};
        } else if (request.method == u"POST"
                   && request.path == (openAI ? QStringLiteral("/v1/chat/completions") : QStringLiteral("/api/chat"))) {
            const int index = chats().size() - 1;
            const QString content = replies.value(index);
            if (index == failAt) {
                status = 500;
                body = {{"error", "context window exceeded"}};
            } else if (openAI) {
                body = {{"choices", QJsonArray{QJsonObject{
                                        {"index", 0},
                                        {"message", QJsonObject{{"role", "assistant"}, {"content", content}}}}}}};
            } else {
                body = {{"model", models.value(0)},
                        {"message", QJsonObject{{"role", "assistant"}, {"content", content}}},
                        {"done", true}};
            }
        } else {
            status = 404;
            body = {{"error", "not found"}};
        }
        const QByteArray data = QJsonDocument(body).toJson(QJsonDocument::Compact);
        socket->write("HTTP/1.1 " + QByteArray::number(status) + (status == 200 ? " OK" : " Error")
                      + "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(data.size())
                      + "\r\nConnection: close\r\n\r\n" + data);
        socket->disconnectFromHost();
    }

    QTcpServer m_server;
    QHash<QTcpSocket *, QByteArray> m_buffers;
    QList<std::pair<QPointer<QTcpSocket>, Request>> m_held;
};

} // namespace vintrel::test
