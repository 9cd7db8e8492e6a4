#pragma once
// Writes one account of the secret store as the user types: one write at a
// time, and only the newest text is written after the running one, so the
// stored value is always the last text typed. Main thread.
#include <QFuture>
#include <QObject>
#include <QString>
#include <optional>

namespace vintrel {

class SerialSecretWriter : public QObject {
    Q_OBJECT
public:
    explicit SerialSecretWriter(const QString &account, QObject *parent = nullptr);
    // A text still waiting is written after the running write, even when the
    // window that typed it is gone.
    ~SerialSecretWriter() override;

    void write(const QString &text);
    // The write of this account started last by any writer, for a reader that
    // must see it (a window opened again while a closed one still writes).
    static QFuture<void> lastWrite(const QString &account);
    bool idle() const { return !m_running && !m_pending; }

signals:
    // Every text handed over so far is stored (or its write has failed).
    void settled();

private:
    void startNext();

    QString m_account;
    bool m_running = false;
    QFuture<void> m_current;
    std::optional<QString> m_pending;
};

} // namespace vintrel
