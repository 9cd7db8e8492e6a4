#include "qtkeychainstore.h"

#include <QFuture>
#include <QPromise>
#include <QThread>
#include <functional>
#include <memory>
#include <qt6keychain/keychain.h>

namespace vintrel {

namespace {
struct JobOutcome {
    QKeychain::Error error = QKeychain::NoError;
    QString message;
    QString text;
};

Error keychainError(const JobOutcome &outcome)
{
    return Error{QStringLiteral("SecretStore"), int(outcome.error),
                 QStringLiteral("キーリングを使えませんでした：") + outcome.message};
}

// Starts the job on the store's thread and blocks the caller until it ends.
JobOutcome runJob(QThread *thread, std::function<QKeychain::Job *()> make)
{
    if (QThread::currentThread() == thread)
        return {QKeychain::OtherError, QStringLiteral("re-entered"), {}};
    auto promise = std::make_shared<QPromise<JobOutcome>>();
    QFuture<JobOutcome> future = promise->future();
    promise->start();
    QObject *anchor = new QObject;
    anchor->moveToThread(thread);
    QMetaObject::invokeMethod(anchor, [anchor, make, promise] {
        QKeychain::Job *job = make();
        job->setAutoDelete(true);
        job->setInsecureFallback(false);
        QObject::connect(job, &QKeychain::Job::finished, anchor, [anchor, promise](QKeychain::Job *done) {
            JobOutcome outcome{done->error(), done->errorString(), {}};
            if (auto *read = qobject_cast<QKeychain::ReadPasswordJob *>(done); read && done->error() == QKeychain::NoError)
                outcome.text = read->textData();
            promise->addResult(outcome);
            promise->finish();
            anchor->deleteLater();
        });
        job->start();
    }, Qt::QueuedConnection);
    future.waitForFinished();
    return future.result();
}
} // namespace

QtKeychainStore::QtKeychainStore() : m_thread(new QThread)
{
    m_thread->setObjectName(QStringLiteral("secret-store"));
    m_thread->start();
}

QtKeychainStore::~QtKeychainStore()
{
    m_thread->quit();
    m_thread->wait();
    delete m_thread;
}

std::optional<QString> QtKeychainStore::read(const QString &service, const QString &account)
{
    return readChecked(service, account).valueOr(std::nullopt);
}

Result<std::optional<QString>> QtKeychainStore::readChecked(const QString &service, const QString &account)
{
    const JobOutcome outcome = runJob(m_thread, [service, account] {
        auto *job = new QKeychain::ReadPasswordJob(service);
        job->setKey(account);
        return job;
    });
    if (outcome.error == QKeychain::EntryNotFound)
        return std::optional<QString>();
    if (outcome.error != QKeychain::NoError)
        return keychainError(outcome);
    return std::optional<QString>(outcome.text);
}

Result<void> QtKeychainStore::write(const QString &service, const QString &account, const QString &value)
{
    const JobOutcome outcome = runJob(m_thread, [service, account, value] {
        auto *job = new QKeychain::WritePasswordJob(service);
        job->setKey(account);
        job->setTextData(value);
        return job;
    });
    if (outcome.error != QKeychain::NoError)
        return keychainError(outcome);
    return {};
}

Result<void> QtKeychainStore::remove(const QString &service, const QString &account)
{
    const JobOutcome outcome = runJob(m_thread, [service, account] {
        auto *job = new QKeychain::DeletePasswordJob(service);
        job->setKey(account);
        return job;
    });
    if (outcome.error != QKeychain::NoError && outcome.error != QKeychain::EntryNotFound)
        return keychainError(outcome);
    return {};
}

} // namespace vintrel
