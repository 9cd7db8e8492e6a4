#pragma once
// The on-device model served by a local model server on this machine: an
// Ollama-style (/api/tags, /api/chat) or OpenAI-compatible (/v1/models,
// /v1/chat/completions) HTTP API on a loopback address. Transcripts never
// leave the machine: any other host is refused, redirects are not followed
// and no proxy is used.
#include "localmodel.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QObject>
#include <QUrl>
#include <optional>

namespace vintrel {

class LocalModelServer : public QObject, public LocalModel {
    Q_OBJECT
public:
    // Endpoint, model name and the on/off switch come from the settings
    // "localModelEndpoint", "localModelName" and "localModelEnabled".
    explicit LocalModelServer(QObject *parent = nullptr);

    Availability availability() override;
    bool availabilityKnown() override;
    Availability checkAvailability() override;
    Result<QString> respond(const QString &instructions, const QString &prompt) override;

    // The endpoint as a base URL when it names a loopback host; empty otherwise.
    static QUrl loopbackBase(const QString &endpoint);

signals:
    // The cached availability changed, or was checked for the first time
    // since the settings changed (emitted from a worker thread).
    void availabilityChanged();

private:
    enum class Api { Unknown, Ollama, OpenAI };
    void refreshInBackground();
    Availability probe(Api *api);

    QMutex m_mutex;
    Availability m_cached = Availability::NotReady;
    Api m_api = Api::Unknown;
    bool m_checked = false;
    bool m_refreshing = false;
    bool m_refreshAgain = false;
    quint64 m_generation = 0; // counts settings changes, so a late answer for old settings is dropped
    QElapsedTimer m_checkedAt;
};

} // namespace vintrel
