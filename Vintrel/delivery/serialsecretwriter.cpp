#include "serialsecretwriter.h"

#include "tokenstore.h"

#include "deliverynet.h"

#include <QFutureWatcher>
#include <QHash>
#include <QtConcurrent>

namespace vintrel {

namespace {
// Per account, the write started last (main thread only).
QHash<QString, QFuture<void>> &lastWrites()
{
    static QHash<QString, QFuture<void>> writes;
    return writes;
}
} // namespace

QFuture<void> SerialSecretWriter::lastWrite(const QString &account)
{
    return lastWrites().value(account);
}

SerialSecretWriter::SerialSecretWriter(const QString &account, QObject *parent) : QObject(parent), m_account(account)
{
}

SerialSecretWriter::~SerialSecretWriter()
{
    if (!m_pending)
        return;
    QFuture<void> running = m_current;
    lastWrites()[m_account] =
        QtConcurrent::run(net::deliveryPool(), [running, account = m_account, text = *m_pending]() mutable {
            running.waitForFinished();
            keychainWrite(account, text);
        });
}

void SerialSecretWriter::write(const QString &text)
{
    m_pending = text;
    if (!m_running)
        startNext();
}

void SerialSecretWriter::startNext()
{
    if (!m_pending) {
        emit settled();
        return;
    }
    const QString text = *m_pending;
    m_pending.reset();
    m_running = true;
    auto *watcher = new QFutureWatcher<void>(this);
    connect(watcher, &QFutureWatcher<void>::finished, this, [this, watcher] {
        watcher->deleteLater();
        m_running = false;
        startNext();
    });
    m_current = keychainWriteAsync(m_account, text);
    lastWrites()[m_account] = m_current;
    watcher->setFuture(m_current);
}

} // namespace vintrel
