#include "askhistory.h"

#include "Vintrel/shared/dates.h"
#include "Vintrel/shared/files.h"
#include "Vintrel/shared/paths.h"
#include "Vintrel/shared/settings.h"
#include "Vintrel/shared/workpools.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QPointer>
#include <QtConcurrent>
#include <cmath>

namespace vintrel {

namespace {

// Fifty answers, each as long as a tool may answer.
constexpr qint64 kHistoryFileLimit = qint64(1) << 30;
const QString kHistoryKey = QStringLiteral("askHistory");
}

QList<AskQA> decodeAskHistory(const QByteArray &json)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray())
        return {};
    QList<AskQA> history;
    for (const QJsonValue &value : doc.array()) {
        const QJsonObject entry = value.toObject();
        const QJsonValue q = entry.value(u"q"), a = entry.value(u"a"), at = entry.value(u"at");
        // One entry the decoder cannot take makes the whole value unreadable.
        if (!value.isObject() || !q.isString() || !a.isString() || !at.isDouble() || !std::isfinite(at.toDouble()))
            return {};
        history.append({q.toString(), a.toString(), dateFromReferenceSeconds(at.toDouble())});
    }
    return history;
}

QByteArray encodeAskHistory(const QList<AskQA> &history)
{
    QJsonArray array;
    for (const AskQA &entry : history)
        array.append(QJsonObject{{QStringLiteral("q"), entry.q},
                                 {QStringLiteral("a"), entry.a},
                                 {QStringLiteral("at"), referenceSecondsFromDate(entry.at)}});
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

QList<AskQA> prependAskHistory(const QList<AskQA> &history, const AskQA &entry)
{
    QList<AskQA> list{entry};
    list.append(history.mid(0, kAskHistoryKept - 1));
    return list;
}

// The file's writer, shared with the pool task so the task never needs the store.
struct AskHistoryStore::Writer {
    QString path;
    QMutex mutex;
    QList<AskQA> latest;
    quint64 version = 0;
    quint64 written = 0;
    bool running = false;
    QFuture<void> task;
};

AskHistoryStore &AskHistoryStore::shared()
{
    static AskHistoryStore *store =
        new AskHistoryStore(appDataFolder() + QStringLiteral("/askhistory.json"), true);
    return *store;
}

AskHistoryStore::AskHistoryStore(const QString &path, bool moveFromSettings, QObject *parent)
    : QObject(parent), m_path(path), m_writer(std::make_shared<Writer>())
{
    m_writer->path = path;
    QByteArray legacy;
    if (moveFromSettings && Settings::contains(kHistoryKey)) {
        const QVariant value = Settings::value(kHistoryKey);
        legacy = value.typeId() == QMetaType::QByteArray ? value.toByteArray() : value.toString().toUtf8();
    }
    const bool hasLegacy = moveFromSettings && Settings::contains(kHistoryKey);
    QPointer<AskHistoryStore> self(this);
    QThreadPool *pool = pools::files();
    pool->start([self, path, legacy, hasLegacy] {
        QList<AskQA> history;
        bool moved = false;
        if (QFileInfo::exists(path)) {
            // Our own file, not the library's: a history of long answers may be far
            // larger than a transcript, and a cut read would lose it at the next write.
            if (const std::optional<QString> text = readUtf8File(path, kHistoryFileLimit))
                history = decodeAskHistory(text->toUtf8());
            moved = hasLegacy; // the file was written before; the setting is left over
        } else if (hasLegacy) {
            history = decodeAskHistory(legacy);
            moved = bool(writeFileAtomically(path, encodeAskHistory(history)));
        }
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, history, moved] {
                if (self)
                    self->loadedFromDisk(history, moved);
            },
            Qt::QueuedConnection);
    });
    // An answer that came just before quitting still reaches the disk.
    if (QCoreApplication *app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &AskHistoryStore::waitForWrites);
}

AskHistoryStore::~AskHistoryStore()
{
    waitForWrites();
}

void AskHistoryStore::loadedFromDisk(const QList<AskQA> &history, bool moved)
{
    if (moved)
        Settings::remove(kHistoryKey);
    QList<AskQA> current = history;
    for (const auto &change : std::as_const(m_early))
        current = change(current);
    const bool changedSince = !m_early.isEmpty();
    m_early.clear();
    m_loaded = true;
    m_history = current;
    if (changedSince)
        save();
    emit changed();
}

void AskHistoryStore::apply(const std::function<QList<AskQA>(const QList<AskQA> &)> &change)
{
    m_history = change(m_history);
    if (m_loaded)
        save();
    else
        m_early.append(change);
    emit changed();
}

void AskHistoryStore::record(const AskQA &entry)
{
    apply([entry](const QList<AskQA> &history) { return prependAskHistory(history, entry); });
}

void AskHistoryStore::replace(const QList<AskQA> &history)
{
    const QList<AskQA> kept = history.mid(0, kAskHistoryKept);
    apply([kept](const QList<AskQA> &) { return kept; });
}

void AskHistoryStore::save()
{
    const std::shared_ptr<Writer> writer = m_writer;
    QMutexLocker lock(&writer->mutex);
    writer->latest = m_history;
    ++writer->version;
    if (writer->running)
        return; // the running task writes this version next
    writer->running = true;
    writer->task = QtConcurrent::run(pools::files(), [writer] {
        for (;;) {
            QList<AskQA> history;
            quint64 version = 0;
            {
                QMutexLocker lock(&writer->mutex);
                if (writer->written == writer->version) {
                    writer->running = false;
                    return;
                }
                history = writer->latest;
                version = writer->version;
            }
            // A failed write leaves the older file; the next change tries again.
            writeFileAtomically(writer->path, encodeAskHistory(history));
            QMutexLocker lock(&writer->mutex);
            writer->written = version;
        }
    });
}

void AskHistoryStore::waitForWrites()
{
    QFuture<void> task;
    {
        QMutexLocker lock(&m_writer->mutex);
        task = m_writer->task;
    }
    task.waitForFinished();
}

QList<AskQA> storedAskHistory()
{
    return AskHistoryStore::shared().history();
}

void recordAskAnswer(const QString &question, const QString &answer, const QDateTime &at)
{
    AskHistoryStore::shared().record({question, answer, at});
}

QString resolvedAskEngine(bool claudeFound, bool codexFound, const QString &stored)
{
    if (!claudeFound)
        return QStringLiteral("codex");
    if (!codexFound)
        return QStringLiteral("claude");
    return stored;
}

} // namespace vintrel
