#include "httpsserver.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QMutex>
#include <QPointer>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <mutex>
#include <optional>

namespace vintrel::test {

namespace {

struct Certificates {
    bool ok = false;
    QString folder;
    QSslCertificate ca;
    QSslCertificate leaf;
    QSslKey key;
};

bool runOpenssl(const QString &folder, const QStringList &args)
{
    QProcess p;
    p.setWorkingDirectory(folder);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("openssl"), args);
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        qWarning("openssl %s failed: %s", qPrintable(args.join(u' ')), p.readAll().constData());
        return false;
    }
    return true;
}

const Certificates &certificates()
{
    static Certificates certs;
    static std::once_flag once;
    std::call_once(once, [] {
        static QTemporaryDir dir;
        if (!dir.isValid())
            return;
        const QString f = dir.path();
        QFile ext(f + QStringLiteral("/leaf.ext"));
        if (!ext.open(QIODevice::WriteOnly))
            return;
        ext.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                  "basicConstraints=CA:FALSE\n"
                  "keyUsage=critical,digitalSignature\n"
                  "extendedKeyUsage=serverAuth\n");
        ext.close();
        const QStringList ec{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                             QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
        if (!runOpenssl(f, QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ec
                               + QStringList{QStringLiteral("-keyout"), QStringLiteral("ca.key"),
                                             QStringLiteral("-out"), QStringLiteral("ca.crt"),
                                             QStringLiteral("-days"), QStringLiteral("30"),
                                             QStringLiteral("-subj"), QStringLiteral("/CN=Vintrel Test CA"),
                                             QStringLiteral("-addext"),
                                             QStringLiteral("basicConstraints=critical,CA:TRUE"),
                                             QStringLiteral("-addext"),
                                             QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")}))
            return;
        if (!runOpenssl(f, QStringList{QStringLiteral("req")} + ec
                               + QStringList{QStringLiteral("-keyout"), QStringLiteral("leaf.key"),
                                             QStringLiteral("-out"), QStringLiteral("leaf.csr"),
                                             QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1")}))
            return;
        if (!runOpenssl(f, {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                            QStringLiteral("leaf.csr"), QStringLiteral("-CA"), QStringLiteral("ca.crt"),
                            QStringLiteral("-CAkey"), QStringLiteral("ca.key"),
                            QStringLiteral("-CAcreateserial"), QStringLiteral("-out"),
                            QStringLiteral("leaf.crt"), QStringLiteral("-days"), QStringLiteral("30"),
                            QStringLiteral("-extfile"), QStringLiteral("leaf.ext")}))
            return;
        const auto cas = QSslCertificate::fromPath(f + QStringLiteral("/ca.crt"));
        const auto leaves = QSslCertificate::fromPath(f + QStringLiteral("/leaf.crt"));
        QFile keyFile(f + QStringLiteral("/leaf.key"));
        if (cas.isEmpty() || leaves.isEmpty() || !keyFile.open(QIODevice::ReadOnly))
            return;
        certs.key = QSslKey(keyFile.readAll(), QSsl::Ec);
        if (certs.key.isNull())
            return;
        certs.folder = f;
        certs.ca = cas.first();
        certs.leaf = leaves.first();
        certs.ok = true;
    });
    return certs;
}

QByteArray reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

const QByteArray &pattern()
{
    static const QByteArray bytes = [] {
        QByteArray b(256 * 1024 + 26, Qt::Uninitialized);
        for (qsizetype i = 0; i < b.size(); ++i)
            b[i] = streamedByte(i);
        return b;
    }();
    return bytes;
}

} // namespace

char streamedByte(qint64 position)
{
    return char('a' + position % 26);
}

QByteArray HttpsRequest::header(const QByteArray &name) const
{
    for (const auto &h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    return QByteArray();
}

struct HttpsServer::Private {
    QThread thread;
    QObject *context = nullptr;   // lives on `thread`; calls into it go through this
    QSslServer *server = nullptr; // lives on `thread`
    quint16 port = 0;
    mutable QMutex mutex;
    QList<HttpsReply> script;
    std::optional<HttpsReply> last;
    std::function<HttpsReply(const HttpsRequest &)> handler;
    QList<HttpsRequest> requests;
    int open = 0;

    HttpsReply replyFor(const HttpsRequest &request)
    {
        std::function<HttpsReply(const HttpsRequest &)> h;
        {
            QMutexLocker lock(&mutex);
            requests.append(request);
            if (!script.isEmpty()) {
                last = script.takeFirst();
                return *last;
            }
            h = handler;
            if (!h) {
                if (last)
                    return *last;
                HttpsReply notFound;
                notFound.status = 404;
                notFound.body = "not found";
                return notFound;
            }
        }
        return h(request);
    }
};

namespace {

// One client connection: reads one request, answers it, hangs up.
class Connection : public QObject {
public:
    Connection(QSslSocket *socket, HttpsServer::Private *server, QObject *parent)
        : QObject(parent), m_socket(socket), m_server(server)
    {
        socket->setParent(this);
        {
            QMutexLocker lock(&server->mutex);
            ++server->open;
        }
        connect(socket, &QSslSocket::readyRead, this, [this] { onRead(); });
        connect(socket, &QSslSocket::bytesWritten, this, [this] { pump(); });
        connect(socket, &QSslSocket::encryptedBytesWritten, this, [this] { pump(); });
        connect(socket, &QSslSocket::disconnected, this, [this] { deleteLater(); });
        connect(socket, &QSslSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
            if (m_socket->state() == QAbstractSocket::UnconnectedState)
                deleteLater();
        });
        if (socket->bytesAvailable() > 0)
            QTimer::singleShot(0, this, [this] { onRead(); });
    }
    ~Connection() override
    {
        QMutexLocker lock(&m_server->mutex);
        --m_server->open;
    }

private:
    void onRead()
    {
        if (m_answered)
            return;
        m_buffer += m_socket->readAll();
        if (m_headerEnd < 0) {
            m_headerEnd = m_buffer.indexOf("\r\n\r\n");
            if (m_headerEnd < 0)
                return;
            const QList<QByteArray> lines = m_buffer.left(m_headerEnd).split('\n');
            const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
            m_request.method = first.value(0);
            m_request.path = first.value(1);
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const QByteArray line = lines[i].trimmed();
                const qsizetype colon = line.indexOf(':');
                if (colon > 0)
                    m_request.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
            }
            m_bodyLength = m_request.header("Content-Length").toLongLong();
        }
        const qint64 have = m_buffer.size() - (m_headerEnd + 4);
        if (have < m_bodyLength)
            return;
        m_request.body = m_buffer.mid(m_headerEnd + 4, m_bodyLength);
        m_answered = true;
        m_reply = m_server->replyFor(m_request);
        if (m_reply.delayMs > 0)
            QTimer::singleShot(m_reply.delayMs, this, [this] { answer(); });
        else
            answer();
    }

    void answer()
    {
        if (m_reply.closeWithoutAnswer) {
            m_socket->abort();
            deleteLater();
            return;
        }
        const bool streamed = m_reply.streamBytes >= 0;
        m_total = streamed ? m_reply.streamBytes : m_reply.body.size();
        QByteArray head = "HTTP/1.1 " + QByteArray::number(m_reply.status) + ' ' + reason(m_reply.status) + "\r\n";
        bool hasLength = false;
        bool hasConnection = false;
        for (const auto &h : m_reply.headers) {
            head += h.first + ": " + h.second + "\r\n";
            hasLength |= h.first.compare("Content-Length", Qt::CaseInsensitive) == 0;
            hasConnection |= h.first.compare("Connection", Qt::CaseInsensitive) == 0;
        }
        if (m_reply.announceLength && !hasLength)
            head += "Content-Length: " + QByteArray::number(m_total) + "\r\n";
        if (!hasConnection)
            head += "Connection: close\r\n";
        head += "\r\n";
        m_socket->write(head);
        m_limit = m_total;
        if (m_reply.stallAfterBytes >= 0)
            m_limit = qMin(m_limit, m_reply.stallAfterBytes);
        if (m_reply.closeAfterBytes >= 0)
            m_limit = qMin(m_limit, m_reply.closeAfterBytes);
        m_sending = true;
        pump();
    }

    void pump()
    {
        if (!m_sending)
            return;
        constexpr qint64 window = 2 * 1024 * 1024;
        while (m_sent < m_limit && m_socket->bytesToWrite() + m_socket->encryptedBytesToWrite() < window) {
            qint64 n = qMin<qint64>(256 * 1024, m_limit - m_sent);
            if (m_reply.streamBytes >= 0 && m_sent < m_reply.streamPrefix.size()) {
                n = qMin<qint64>(n, m_reply.streamPrefix.size() - m_sent);
                m_socket->write(m_reply.streamPrefix.constData() + m_sent, n);
            } else if (m_reply.streamBytes >= 0)
                m_socket->write(pattern().constData() + m_sent % 26, n);
            else
                m_socket->write(m_reply.body.constData() + m_sent, n);
            m_sent += n;
        }
        if (m_sent < m_limit)
            return;
        const bool stall = m_reply.stallAfterBytes >= 0 && m_sent == m_reply.stallAfterBytes
                           && (m_reply.closeAfterBytes < 0 || m_reply.closeAfterBytes > m_sent);
        m_sending = false;
        if (!stall)
            m_socket->disconnectFromHost(); // after what is queued has gone out
    }

    QSslSocket *m_socket;
    HttpsServer::Private *m_server;
    QByteArray m_buffer;
    qsizetype m_headerEnd = -1;
    qint64 m_bodyLength = 0;
    bool m_answered = false;
    bool m_sending = false;
    HttpsRequest m_request;
    HttpsReply m_reply;
    qint64 m_total = 0;
    qint64 m_limit = 0;
    qint64 m_sent = 0;
};

} // namespace

HttpsServer::HttpsServer() : d(std::make_unique<Private>()) {}

HttpsServer::~HttpsServer()
{
    if (d->thread.isRunning()) {
        QMetaObject::invokeMethod(
            d->context, [this] { delete d->server; d->server = nullptr; }, Qt::BlockingQueuedConnection);
        d->thread.quit();
        d->thread.wait();
    }
    delete d->context;
}

bool HttpsServer::start()
{
    const Certificates &certs = certificates();
    if (!certs.ok)
        return false;
    if (d->thread.isRunning())
        return d->server && d->server->isListening();
    d->thread.setObjectName(QStringLiteral("https-test-server"));
    d->context = new QObject;
    d->context->moveToThread(&d->thread);
    d->thread.start();
    bool listening = false;
    QMetaObject::invokeMethod(
        d->context,
        [this, &listening, &certs] {
            auto *server = new QSslServer;
            QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
            conf.setLocalCertificate(certs.leaf);
            conf.setPrivateKey(certs.key);
            conf.setPeerVerifyMode(QSslSocket::VerifyNone);
            server->setSslConfiguration(conf);
            QObject::connect(server, &QSslServer::pendingConnectionAvailable, server, [this, server] {
                while (server->hasPendingConnections()) {
                    auto *socket = qobject_cast<QSslSocket *>(server->nextPendingConnection());
                    if (socket)
                        new Connection(socket, d.get(), server);
                }
            });
            listening = server->listen(QHostAddress::LocalHost, 0);
            d->port = server->serverPort();
            d->server = server;
        },
        Qt::BlockingQueuedConnection);
    if (!listening)
        qWarning("https test server: cannot listen on 127.0.0.1");
    return listening;
}

quint16 HttpsServer::port() const
{
    return d->port;
}

QUrl HttpsServer::url(const QString &path) const
{
    return QUrl(QStringLiteral("https://127.0.0.1:%1%2").arg(d->port).arg(path));
}

void HttpsServer::enqueue(const HttpsReply &reply)
{
    QMutexLocker lock(&d->mutex);
    d->script.append(reply);
}

void HttpsServer::setHandler(std::function<HttpsReply(const HttpsRequest &)> handler)
{
    QMutexLocker lock(&d->mutex);
    d->handler = std::move(handler);
}

QList<HttpsRequest> HttpsServer::requests() const
{
    QMutexLocker lock(&d->mutex);
    return d->requests;
}

int HttpsServer::requestCount() const
{
    QMutexLocker lock(&d->mutex);
    return d->requests.size();
}

bool HttpsServer::waitForRequests(int n, int timeoutMs) const
{
    QDeadlineTimer deadline(timeoutMs);
    while (requestCount() < n) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

int HttpsServer::openConnections() const
{
    QMutexLocker lock(&d->mutex);
    return d->open;
}

QSslCertificate HttpsServer::caCertificate() const
{
    return certificates().ca;
}

QString HttpsServer::caCertificatePath() const
{
    return certificates().ok ? certificates().folder + QStringLiteral("/ca.crt") : QString();
}

void installTestCa(const QSslCertificate &ca)
{
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    auto cas = conf.caCertificates();
    if (!cas.contains(ca)) {
        cas.append(ca);
        conf.setCaCertificates(cas);
        QSslConfiguration::setDefaultConfiguration(conf);
    }
}

void installTestCa(const HttpsServer &server)
{
    installTestCa(server.caCertificate());
}

} // namespace vintrel::test
