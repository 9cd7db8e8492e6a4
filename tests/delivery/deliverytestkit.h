#pragma once
// Small helpers shared by the delivery tests: waiting for a future while the
// event loop runs, and stand-ins for `claude` and `xdg-open` that record how
// they were called.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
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

// A python `claude` in $HOME/.local/bin that records argv, environment and
// standard input of every call and answers from a script, one answer per call
// (the last one repeats).
class ClaudeStandIn {
public:
    explicit ClaudeStandIn(const QString &home) : m_home(home) {}

    bool install() const
    {
        QDir().mkpath(m_home + QStringLiteral("/.local/bin"));
        QFile f(path());
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        f.write(R"PY(#!/usr/bin/python3
import json, os, sys
home = os.environ.get("HOME", "")
calls = os.path.join(home, "claude-calls")
os.makedirs(calls, exist_ok=True)
n = len(os.listdir(calls))
data = sys.stdin.buffer.read().decode("utf-8")
with open(os.path.join(calls, "%04d.json" % n), "w", encoding="utf-8") as f:
    json.dump({"argv": sys.argv[1:], "env": dict(os.environ), "stdin": data}, f, ensure_ascii=False)
with open(os.path.join(home, "claude-script.json"), encoding="utf-8") as f:
    answers = json.load(f)
a = answers[min(n, len(answers) - 1)]
sys.stdout.write(a["out"]); sys.stdout.flush()
sys.stderr.write(a["err"]); sys.stderr.flush()
sys.exit(a["code"])
)PY");
        f.close();
        return f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    void uninstall() const { QFile::remove(path()); }
    QString path() const { return m_home + QStringLiteral("/.local/bin/claude"); }

    // New script; earlier calls are forgotten.
    void script(const QList<ToolAnswer> &answers) const
    {
        QDir(m_home + QStringLiteral("/claude-calls")).removeRecursively();
        QJsonArray array;
        for (const ToolAnswer &a : answers)
            array.append(QJsonObject{{"out", a.out}, {"err", a.err}, {"code", a.code}});
        QFile f(m_home + QStringLiteral("/claude-script.json"));
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            f.write(QJsonDocument(array).toJson());
    }

    QList<ToolCall> calls() const
    {
        QList<ToolCall> out;
        QDir dir(m_home + QStringLiteral("/claude-calls"));
        for (const QString &name : dir.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name)) {
            QFile f(dir.filePath(name));
            if (!f.open(QIODevice::ReadOnly))
                continue;
            const QJsonObject o = QJsonDocument::fromJson(f.readAll()).object();
            ToolCall c;
            for (const QJsonValue &v : o.value("argv").toArray())
                c.argv << v.toString();
            c.env = o.value("env").toObject();
            c.stdinText = o.value("stdin").toString();
            out << c;
        }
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
