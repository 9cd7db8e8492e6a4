#pragma once
// Small helpers shared by the delivery tests: waiting for a future while the
// event loop runs, and stand-ins for `claude` and `xdg-open` that record how
// they were called.
#include "support/aitoolstandin.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QTest>

namespace vintrel::test {

// The future's result; ends the test run when it does not come in time.
template <class T>
T awaitFuture(QFuture<T> future, int timeoutMs = 60000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!future.isFinished() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (!future.isFinished())
        qFatal("a delivery did not finish within %d ms", timeoutMs);
    return future.result();
}

inline void awaitFuture(QFuture<void> future, int timeoutMs = 60000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!future.isFinished() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (!future.isFinished())
        qFatal("a delivery did not finish within %d ms", timeoutMs);
}

struct ToolCall {
    QStringList argv;
    QJsonObject env;
    QString stdinText;
};

struct ToolAnswer {
    QString out;
    QString err;
    int code = 0;
};

// The shared `claude` stand-in in $HOME/.local/bin, answering from a script,
// one answer per call (the last one repeats).
class ClaudeStandIn {
public:
    explicit ClaudeStandIn(const QString &home) : m_home(home) {}

    bool install() const
    {
        standin::install(path());
        return QFileInfo(path()).isExecutable();
    }
    void uninstall() const { QFile::remove(path()); }
    QString path() const { return m_home + QStringLiteral("/.local/bin/claude"); }

    // New script; earlier calls are forgotten.
    void script(const QList<ToolAnswer> &answers) const
    {
        QList<standin::Answer> list;
        for (const ToolAnswer &a : answers)
            list << standin::Answer{a.out, a.err, a.code};
        standin::answers(list);
    }

    QList<ToolCall> calls() const
    {
        QList<ToolCall> out;
        for (const QJsonObject &o : standin::calls())
            out << ToolCall{standin::strings(o.value("argv")), o.value("env").toObject(), o.value("stdin").toString()};
        return out;
    }

private:
    QString m_home;
};

// A shell `xdg-open` in a folder put first on PATH; each call appends its
// argument count and arguments (one per line) to the log.
inline QString installFakeXdgOpen(const QString &home)
{
    const QString bin = home + QStringLiteral("/fakebin");
    QDir().mkpath(bin);
    QFile f(bin + QStringLiteral("/xdg-open"));
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        f.write("#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } >> \"$(dirname \"$0\")/xdg-open.log\"\n");
        f.close();
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    qputenv("PATH", QFile::encodeName(bin) + ':' + qgetenv("PATH"));
    return bin + QStringLiteral("/xdg-open.log");
}

} // namespace vintrel::test
