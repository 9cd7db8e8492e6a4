#pragma once
// Stand-ins for the user's `claude` and `codex`: small python3 scripts written
// into the test home's search folders. Each run records its argv, its initial
// environment, working folder, standard input and where its streams point,
// then answers as the scenario file says (its "answers" list, when it has one,
// gives the n-th run the n-th answer, the last one repeating). With "spawn" it
// starts a grandchild (recorded as "spawned") that would outlive it; with
// "peek" it tries to read that file (another run's input) and lists the
// inputs lying around its working folder; with "together" it waits until
// that many runs have started.
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QTest>

namespace standin {

// The literal opens directly with #!, since the system looks for it in the first two bytes. Input
// is read to its end first, so a caller that leaves the pipe open blocks the run before anything
// is recorded. The record is saved at the start and again with "ended", so a run killed midway
// still leaves one. The n-th entry of "answers" is picked by counting earlier records: with three
// answers, the fifth run finds 4 records and takes index min(4, 2) = 2. For output, a "big" key
// wins over a "Hex" key, and that over plain text.
inline const char *kScript = R"PY(#!/usr/bin/python3
import json, os, sys, time, subprocess
base = os.path.join(os.environ.get("HOME", ""), "stand-in")
with open(os.path.join(base, "scenario.json"), encoding="utf-8") as f:
    sc = json.load(f)
data = sys.stdin.buffer.read()
# The environment as exec'd, before the interpreter adds anything of its own.
with open("/proc/self/environ", "rb") as f:
    env = dict(e.decode("utf-8").split("=", 1) for e in f.read().split(b"\0") if e)
def link(fd):
    try:
        return os.readlink("/proc/self/fd/%d" % fd)
    except OSError:
        return ""
# The descriptors it was started with (the listing's own is left out).
fds = {}
for name in os.listdir("/proc/self/fd"):
    target = link(int(name))
    if target and not target.startswith("/proc/"):
        fds[name] = target
rec = {"tool": os.path.basename(sys.argv[0]), "argv": sys.argv[1:], "env": env, "cwd": os.getcwd(),
       "cwdEntries": sorted(os.listdir(".")), "fds": fds, "ppid": os.getppid(),
       "cwdMode": os.stat(".").st_mode & 0o7777, "stdin": data.decode("utf-8", "replace"),
       "stdinPath": link(0), "stdinMode": os.fstat(0).st_mode & 0o7777,
       "stdoutPath": link(1), "stderrPath": link(2), "stderrMode": os.fstat(2).st_mode & 0o7777}
if sc.get("mcp"):
    rec["mcp"] = None
    argv = sys.argv[1:]
    if rec["tool"] == "codex":
        # Codex hands its MCP servers only a few variables of its own
        # environment, plus those its server table names.
        penv = {k: env[k] for k in ("HOME", "LOGNAME", "PATH", "SHELL", "USER", "LANG", "LC_ALL", "TERM", "TMPDIR", "TZ")
                if k in env}
        server = None
        for i, a in enumerate(argv[:-1]):
            if a != "-c":
                continue
            key, value = argv[i + 1].split("=", 1)
            if key == "mcp_servers.tamsel-ward.command":
                server = json.loads(value)
            elif key == "mcp_servers.tamsel-ward.env":
                for item in value.strip()[1:-1].split(","):
                    k, v = item.split("=", 1)
                    penv[k.strip()] = json.loads(v.strip())
    else:
        # Claude Code starts its servers with its own environment.
        penv = dict(env)
        config = json.loads(argv[argv.index("--mcp-config") + 1])
        server = config["mcpServers"]["tamsel-ward"]["command"]
    p = subprocess.Popen([server], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=penv)
    def call(i, method, params=None):
        msg = {"jsonrpc": "2.0", "id": i, "method": method}
        if params is not None:
            msg["params"] = params
        p.stdin.write((json.dumps(msg) + "\n").encode()); p.stdin.flush()
        return json.loads(p.stdout.readline())
    init = call(1, "initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                  "clientInfo": {"name": "stand-in", "version": "1"}})
    p.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n'); p.stdin.flush()
    tools = [t["name"] for t in call(2, "tools/list")["result"]["tools"]]
    listed = json.loads(call(3, "tools/call", {"name": "list_recordings", "arguments": {}})["result"]["content"][0]["text"])
    found = json.loads(call(4, "tools/call", {"name": "search_recordings", "arguments": {"query": sc["mcp"]}})["result"]["content"][0]["text"])
    p.stdin.close(); p.wait()
    answer = "server=%s tools=%s titles=%s found=%s" % (init["result"]["serverInfo"]["name"], ",".join(tools),
        ",".join(r["title"] + "（" + r["dateText"] + "）" for r in listed["recordings"]),
        ",".join(r["id"] for r in found["recordings"]))
    sc["stdout"] = answer
    sc["out"] = answer
rec["pid"] = os.getpid()
rec["pgid"] = os.getpgid(0)
if sc.get("peek"):
    # Another run's input, as this run could come across it: by the name it
    # had, and among what lies around this run's working folder.
    try:
        with open(sc["peek"], "rb") as f:
            rec["peeked"] = f.read().decode("utf-8", "replace")
    except OSError as e:
        rec["peeked"] = None
        rec["peekError"] = e.errno
    found = []
    for folder in ("..", "../.."):
        try:
            found += [os.path.join(folder, n) for n in os.listdir(folder) if n.endswith(".in")]
        except OSError:
            pass
    rec["inputsAround"] = sorted(os.path.basename(n) for n in found)
if sc.get("spawn") and (not sc.get("hangIf") or sc["hangIf"] in rec["stdin"]):
    # A grandchild, as a real tool starts MCP servers and shells.
    rec["spawned"] = subprocess.Popen(["sleep", "600"]).pid
os.makedirs(os.path.join(base, "calls"), exist_ok=True)
# Named in the order the runs came, so calls() lists them so.
n = len([c for c in os.listdir(os.path.join(base, "calls")) if c.endswith(".json")])
if sc.get("answers"):
    sc.update(sc["answers"][min(n, len(sc["answers"]) - 1)])
def save():
    # Whole or not at all: the test reads the record while the run goes on.
    path = os.path.join(base, "calls", "%06d-%d.json" % (n, os.getpid()))
    with open(path + ".part", "w", encoding="utf-8") as f:
        json.dump(rec, f)
    os.replace(path + ".part", path)
rec["started"] = time.time()
save()
if sc.get("together"):
    # Runs that must be alive at once wait for each other (at most a minute).
    limit = time.time() + 60
    while time.time() < limit and len([c for c in os.listdir(os.path.join(base, "calls")) if c.endswith(".json")]) < sc["together"]:
        time.sleep(0.02)
time.sleep(sc.get("sleep", 0))
if sc.get("hangIf") and sc["hangIf"] in rec["stdin"]:
    time.sleep(600)
rec["ended"] = time.time()
save()
def raw(key):
    if "big" + key in sc:
        return b"a" * sc["big" + key] + sc.get(key, "").encode("utf-8")
    if key + "Hex" in sc:
        return bytes.fromhex(sc[key + "Hex"])
    text = sc.get(key, "")
    if sc.get("echo") and key in ("stdout", "out"):
        text = "ECHO:" + rec["stdin"]
    return text.encode("utf-8")
if rec["tool"] == "codex":
    argv = sys.argv[1:]
    if "-o" in argv and sc.get("writeOut", True):
        with open(argv[argv.index("-o") + 1], "wb") as f:
            f.write(raw("out"))
    sys.stdout.buffer.write(raw("stdout")); sys.stdout.flush()
    sys.stderr.buffer.write(raw("stderr")); sys.stderr.flush()
else:
    sys.stdout.buffer.write(raw("stdout")); sys.stdout.flush()
    sys.stderr.buffer.write(raw("stderr"))
sys.exit(sc.get("exit", 0))
)PY";

// The stand-in's answer to one run.
struct Answer {
    QString stdoutText;
    QString stderrText;
    int exit = 0;
};

// Has to match the path the script builds from HOME, or the two sides would use different folders.
inline QString base()
{
    return QDir::homePath() + QStringLiteral("/stand-in");
}

// Writes the stand-in to `path` (an executable file).
inline void install(const QString &path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    // QVERIFY returns from this helper alone; the calling test records the failure but carries on.
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(kScript);
    // Closed before it is run, because the system may refuse to execute a file still open for
    // writing.
    f.close();
    // Reading is needed besides executing, since the interpreter opens the script itself.
    QVERIFY(f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
}

inline QString claudePath()
{
    return QDir::homePath() + QStringLiteral("/.local/bin/claude");
}

inline QString codexPath()
{
    return QDir::homePath() + QStringLiteral("/.npm-global/bin/codex");
}

// Also clears a second place for codex, where a test may have installed it by path. Missing files
// are fine, as the result of remove is not looked at.
inline void removeTools()
{
    for (const QString &path : {claudePath(), codexPath(), QDir::homePath() + QStringLiteral("/.local/bin/codex")})
        QFile::remove(path);
}

// Sets the scenario and forgets earlier calls.
inline void scenario(const QJsonObject &s)
{
    // Dropping the records also restarts the numbering, so the next run gets the first answer
    // again. No run of an earlier scenario should still be going, since it would save its record
    // into the new set.
    QDir(base() + QStringLiteral("/calls")).removeRecursively();
    QDir().mkpath(base());
    QFile f(base() + QStringLiteral("/scenario.json"));
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Flushed when f goes out of scope, so the file is complete once this function has returned.
    f.write(QJsonDocument(s).toJson());
}

// One answer per run, in order; the last one repeats.
inline void answers(const QList<Answer> &list)
{
    QJsonArray array;
    for (const Answer &a : list)
        array.append(QJsonObject{{"stdout", a.stdoutText}, {"stderr", a.stderrText}, {"exit", a.exit}});
    scenario({{"answers", array}});
}

// The recorded runs since the last scenario.
inline QList<QJsonObject> calls()
{
    QList<QJsonObject> out;
    const QDir dir(base() + QStringLiteral("/calls"));
    // Names start with a six-digit number, so sorting by name puts 000002 before 000010. The
    // filter leaves out .part files, which may be half written.
    for (const QString &name : dir.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name)) {
        QFile f(dir.filePath(name));
        // A run still going is listed too, without "ended"; waiting for a run to finish means
        // polling for that key.
        if (f.open(QIODevice::ReadOnly))
            out << QJsonDocument::fromJson(f.readAll()).object();
    }
    return out;
}

// Where a run's standard input was (a file removed while the run went on
// still has its path, marked as deleted).
inline QString inputPath(const QJsonObject &call)
{
    QString path = call.value(QStringLiteral("stdinPath")).toString();
    if (path.endsWith(QStringLiteral(" (deleted)")))
        path.chop(10);
    return path;
}

// For recorded lists such as argv. Anything but an array gives an empty list, and an element that
// is not a string becomes an empty one, so positions are kept.
inline QStringList strings(const QJsonValue &array)
{
    QStringList out;
    for (const QJsonValue &v : array.toArray())
        out << v.toString();
    return out;
}

} // namespace standin
