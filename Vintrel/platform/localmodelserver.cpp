/*
 * Checks whether a model server on this machine offers the configured model, and puts prompts to
 * it. A check learns both the availability and which of two HTTP APIs the server speaks; both are
 * cached under m_mutex, and respond() picks its path and reply format from the cached API.
 * availability() answers at once from the cache and starts a pool job when it is old, whereas
 * checkAvailability() and respond() block the calling thread on the network. A settings change
 * raises m_generation, so a check begun before it cannot fill the cache.
 */
#include "localmodelserver.h"

#include "Vintrel/shared/httprequest.h"
#include "Vintrel/shared/settings.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThreadPool>

namespace vintrel {

namespace {

// Applies to each request; probe() may send two, so one check can wait about twice this long.
constexpr int kProbeTimeoutMs = 3000;
// A long piece on a slow machine can take minutes before the first byte.
constexpr int kAnswerTimeoutMs = 15 * 60 * 1000;
// Past this age availability() still returns the cached value, but starts a new check.
constexpr qint64 kCacheMs = 10000;

Error modelError(const QString &message)
{
    return Error{QStringLiteral("TamselWard"), 1, message};
}

struct ModelReply {
    int status = 0; // 0: no HTTP answer at all
    QByteArray body;
    QString errorString;
};

// One blocking request on the calling (worker) thread, never through a proxy.
ModelReply httpRequest(const QUrl &url, const std::optional<QByteArray> &postBody, int timeoutMs)
{
    QNetworkRequest request(url);
    // The presence of a body, not its content, selects POST: an empty body would still be posted.
    if (postBody)
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    const HttpReply reply = sendBlocking(request, postBody ? QByteArrayLiteral("POST") : QByteArrayLiteral("GET"),
                                         postBody.value_or(QByteArray()), timeoutMs, true);
    ModelReply out;
    out.status = reply.status.value_or(0);
    out.body = reply.body;
    if (reply.error)
        out.errorString = reply.error->message;
    return out;
}

// Appends to the base's own path, so ".../llm" plus "/v1/models" gives ".../llm/v1/models". The
// base must not end in a slash, which loopbackBase() ensures.
QUrl withPath(QUrl base, const QString &path)
{
    base.setPath(base.path() + path);
    return base;
}

// Anything but a JSON object becomes an empty one, so callers can chain lookups and test only the
// type of the last value.
QJsonObject jsonObject(const QByteArray &body)
{
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    return doc.isObject() ? doc.object() : QJsonObject();
}

// The server's own words for a failure, when it gave any.
QString serverErrorText(const ModelReply &reply)
{
    // Two shapes are understood: {"error": "text"} and {"error": {"message": "text"}}. Otherwise
    // the result is empty and respond() shows the HTTP status instead.
    const QJsonValue error = jsonObject(reply.body).value(QLatin1String("error"));
    if (error.isString())
        return error.toString();
    if (error.isObject())
        return error.toObject().value(QLatin1String("message")).toString();
    return QString();
}

bool sameModel(const QString &listed, const QString &wanted)
{
    // Ollama lists "name:latest" for a model asked for as "name".
    return listed == wanted || (!wanted.contains(u':') && listed == wanted + QStringLiteral(":latest"));
}

} // namespace

LocalModel &defaultLocalModel()
{
    // Built once by whichever thread asks first and never deleted, so pool jobs that captured it
    // stay valid. It is moved to the application's thread because the first caller may be a
    // worker, and the settings handler should run there.
    static LocalModelServer *model = [] {
        auto *m = new LocalModelServer;
        if (QCoreApplication *app = QCoreApplication::instance())
            m->moveToThread(app->thread());
        return m;
    }();
    return *model;
}

LocalModelServer::LocalModelServer(QObject *parent) : QObject(parent)
{
    connect(&Settings::instance(), &Settings::changed, this, [this](const QString &key) {
        if (!key.startsWith(QStringLiteral("localModel")))
            return;
        {
            // The inner block releases the mutex before refreshInBackground(), which locks it
            // again; QMutex is not recursive, so holding it would deadlock. m_cached is kept, so
            // availability() returns the old value until the new check ends.
            QMutexLocker lock(&m_mutex);
            m_checked = false;
            ++m_generation;
        }
        refreshInBackground();
    });
}

QUrl LocalModelServer::loopbackBase(const QString &endpoint)
{
    QUrl url(endpoint.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || (url.scheme() != u"http" && url.scheme() != u"https") || !url.userInfo().isEmpty())
        return QUrl();
    const QString host = url.host();
    if (host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0) {
        // Asked for by name, reached by address: no resolver can send it elsewhere.
        url.setHost(QStringLiteral("127.0.0.1"));
    } else {
        // QHostAddress only parses literal addresses and resolves nothing, so any host name other
        // than localhost is null here and refused.
        const QHostAddress address(host);
        if (address.isNull() || !address.isLoopback())
            return QUrl();
    }
    QString path = url.path();
    while (path.endsWith(u'/'))
        path.chop(1);
    if (path.endsWith(QStringLiteral("/v1")))
        path.chop(3);
    url.setPath(path);
    url.setQuery(QString());
    url.setFragment(QString());
    return url;
}

LocalModel::Availability LocalModelServer::probe(Api *api)
{
    *api = Api::Unknown;
    if (!Settings::boolValue(QStringLiteral("localModelEnabled")))
        return Availability::NotEnabled;
    // An endpoint off this machine is never used.
    const QUrl base = loopbackBase(Settings::stringValue(QStringLiteral("localModelEndpoint")));
    if (base.isEmpty())
        return Availability::Unavailable;
    const QString model = Settings::stringValue(QStringLiteral("localModelName"));

    // The Ollama list is asked for first because Ollama also serves /v1/models and would otherwise
    // be taken for an OpenAI-style server.
    const ModelReply tags = httpRequest(withPath(base, QStringLiteral("/api/tags")), std::nullopt, kProbeTimeoutMs);
    if (tags.status == 0)
        return Availability::NotEligible; // nothing answers there: no server runs
    // A server still loading its model says so (llama.cpp's server does).
    if (tags.status == 503)
        return Availability::NotReady;
    const QJsonObject tagsObject = jsonObject(tags.body);
    if (tags.status == 200 && tagsObject.value(QLatin1String("models")).isArray()) {
        *api = Api::Ollama;
        for (const QJsonValue &entry : tagsObject.value(QLatin1String("models")).toArray()) {
            const QJsonObject o = entry.toObject();
            if (sameModel(o.value(QLatin1String("name")).toString(), model)
                || sameModel(o.value(QLatin1String("model")).toString(), model))
                return Availability::Available;
        }
        return Availability::Unavailable; // the model was never pulled: waiting will not bring it
    }
    const ModelReply models = httpRequest(withPath(base, QStringLiteral("/v1/models")), std::nullopt, kProbeTimeoutMs);
    if (models.status == 503)
        return Availability::NotReady;
    const QJsonObject modelsObject = jsonObject(models.body);
    if (models.status == 200 && modelsObject.value(QLatin1String("data")).isArray()) {
        *api = Api::OpenAI;
        for (const QJsonValue &entry : modelsObject.value(QLatin1String("data")).toArray()) {
            if (entry.toObject().value(QLatin1String("id")).toString() == model)
                return Availability::Available;
        }
        return Availability::Unavailable;
    }
    // Something answered the first request, but neither list was recognised; *api stays Unknown.
    return Availability::Unavailable;
}

LocalModel::Availability LocalModelServer::checkAvailability()
{
    quint64 generation = 0;
    {
        QMutexLocker lock(&m_mutex);
        // Taken before probe() reads the settings. The lock is not held during the requests, so
        // availability() never waits for the network.
        generation = m_generation;
    }
    Api api = Api::Unknown;
    const Availability result = probe(&api);
    bool changed = false;
    {
        QMutexLocker lock(&m_mutex);
        // If the count was 4 at the start and is 5 now, the result goes to this caller only.
        if (generation != m_generation)
            return result; // the settings changed meanwhile: not an answer for the cache
        // The first check after a settings change counts as a change even when the result is the
        // same, so listeners learn that it is now known.
        changed = !m_checked || m_cached != result;
        m_cached = result;
        m_api = api;
        m_checked = true;
        m_checkedAt.start();
    }
    // Emitted after the lock is released: a directly connected slot that calls availability()
    // would otherwise deadlock.
    if (changed)
        emit availabilityChanged();
    return result;
}

void LocalModelServer::refreshInBackground()
{
    {
        QMutexLocker lock(&m_mutex);
        // At most one job runs. Requests that arrive meanwhile merge into one further round, so
        // five settings changes during a check cause one more check, not five.
        if (m_refreshing) {
            m_refreshAgain = true;
            return;
        }
        m_refreshing = true;
    }
    networkPool()->start([this] {
        for (;;) {
            checkAvailability();
            // Testing m_refreshAgain and clearing m_refreshing happen under one lock, so a request
            // cannot slip in between and be lost. The lock ends with each round, before the next
            // check takes it.
            QMutexLocker lock(&m_mutex);
            if (!m_refreshAgain) {
                m_refreshing = false;
                return;
            }
            m_refreshAgain = false;
        }
    });
}

bool LocalModelServer::availabilityKnown()
{
    QMutexLocker lock(&m_mutex);
    return m_checked;
}

LocalModel::Availability LocalModelServer::availability()
{
    bool stale = false;
    Availability cached;
    {
        QMutexLocker lock(&m_mutex);
        // m_checked is tested first, so the timer is not read before it was ever started.
        stale = !m_checked || m_checkedAt.elapsed() > kCacheMs;
        cached = m_cached;
    }
    if (stale)
        refreshInBackground();
    return cached;
}

Result<QString> LocalModelServer::respond(const QString &instructions, const QString &prompt)
{
    const QUrl base = loopbackBase(Settings::stringValue(QStringLiteral("localModelEndpoint")));
    if (base.isEmpty())
        return modelError(QStringLiteral("ローカルのAIの接続先は、このマシンの中（127.0.0.1・::1・localhost）にしてください"));
    Api api = Api::Unknown;
    {
        QMutexLocker lock(&m_mutex);
        api = m_api;
    }
    // Only the API matters here, so the availability returned is ignored: a model missing from the
    // list is still asked for, and the server's own error is reported.
    if (api == Api::Unknown) {
        checkAvailability();
        QMutexLocker lock(&m_mutex);
        api = m_api;
    }
    if (api == Api::Unknown)
        return modelError(QStringLiteral("ローカルのAIに接続できませんでした"));

    const QString model = Settings::stringValue(QStringLiteral("localModelName"));
    const QJsonArray messages{
        QJsonObject{{QStringLiteral("role"), QStringLiteral("system")}, {QStringLiteral("content"), instructions}},
        QJsonObject{{QStringLiteral("role"), QStringLiteral("user")}, {QStringLiteral("content"), prompt}}};
    // Without streaming the answer comes as one JSON document, which jsonObject() needs.
    QJsonObject body{{QStringLiteral("model"), model}, {QStringLiteral("messages"), messages},
                     {QStringLiteral("stream"), false}};
    const QString path = api == Api::Ollama ? QStringLiteral("/api/chat") : QStringLiteral("/v1/chat/completions");
    const ModelReply reply = httpRequest(withPath(base, path), QJsonDocument(body).toJson(QJsonDocument::Compact),
                                        kAnswerTimeoutMs);
    if (reply.status == 0)
        return modelError(QStringLiteral("ローカルのAIに接続できませんでした：") + reply.errorString);
    if (reply.status < 200 || reply.status >= 300) {
        const QString text = serverErrorText(reply);
        return modelError(QStringLiteral("ローカルのAIがエラーを返しました：")
                          + (text.isEmpty() ? QStringLiteral("HTTP %1").arg(reply.status) : text));
    }
    const QJsonObject answer = jsonObject(reply.body);
    // Ollama puts the text in message.content, the other API in choices[0].message.content. A
    // missing key or an empty choices array gives a non-string value, caught below; an empty
    // string counts as an answer.
    QJsonValue content;
    if (api == Api::Ollama)
        content = answer.value(QLatin1String("message")).toObject().value(QLatin1String("content"));
    else
        content = answer.value(QLatin1String("choices")).toArray().at(0).toObject().value(QLatin1String("message"))
                      .toObject().value(QLatin1String("content"));
    if (!content.isString())
        return modelError(QStringLiteral("ローカルのAIの答えを読めませんでした"));
    return content.toString();
}

} // namespace vintrel
